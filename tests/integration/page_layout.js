'use strict';
// Where the page puts its controls, measured in headless Chromium from the same page file,
// with a picture of it, so a test can find them in the real web view (see locate.py).
// usage: node page_layout.js PAGE_FILE WIDTH HEIGHT SCREENSHOT
// Prints "name x y" lines in view pixels: key60 (middle C, low on the white key),
// db10at6 (the upper 4' drawbar's level-6 position), kbMode (the play-mode button).
const { chromium } = require('playwright-core');
const [file, width, height, shot] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]), process.argv[5]];

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.goto('file://' + file);
    await page.waitForFunction(() => typeof scale === 'number' && document.querySelector('[data-n="60"]'));
    const s = await page.evaluate(() => scale);
    await page.screenshot({ path: shot });
    const key = await page.locator('[data-n="60"]').boundingBox();
    const db = await page.locator('#db10').boundingBox();
    const mode = await page.locator('#kbMode').boundingBox();
    const r = v => Math.round(v);
    console.log(`key60 ${r(key.x + key.width / 2)} ${r(key.y + key.height * 0.85)}`);
    // A press y page pixels below the drawbar's top sets round((y - 35) / 22).
    console.log(`db10at6 ${r(db.x + db.width / 2)} ${r(db.y + (35 + 6 * 22) * s)}`);
    console.log(`kbMode ${r(mode.x + mode.width / 2)} ${r(mode.y + mode.height / 2)}`);
  } finally {
    await browser.close();
  }
})().catch(e => { console.error(e); process.exit(1); });
