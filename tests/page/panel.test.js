'use strict';
// Organ panel: drawbars, presets, knobs, the KEY CLICK button and the rotor window.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); assert.deepEqual(browser.errors.map(String), []); });

async function connected() {
  const page = await browser.open();
  await h.init(page);
  await h.clearSent(page);
  return page;
}
const box = (page, sel) => page.locator(sel).boundingBox();
const scaleOf = page => page.evaluate(() => scale);

test('dragging a drawbar: the handle centre follows the pointer', async () => {
  const page = await connected();
  const s = await scaleOf(page);
  const b = await box(page, '#db10');
  const x = b.x + b.width / 2;
  // 100 page pixels below the top: round((100 - 35) / 22) = 3.
  await page.mouse.move(x, b.y + 100 * s);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => state.levels[10]), 3);
  await page.mouse.move(x, b.y - 40 * s);
  assert.equal(await page.evaluate(() => state.levels[10]), 0, 'above the top');
  await page.mouse.move(x, b.y + 600 * s);
  assert.equal(await page.evaluate(() => state.levels[10]), 8, 'far below, outside the drawbar');
  await page.mouse.up();
  await page.mouse.move(x, b.y + 100 * s);
  assert.equal(await page.evaluate(() => state.levels[10]), 8, 'a move after release does not drag');
  assert.deepEqual(h.ofType(await h.sent(page), 'params').map(e => e.v), [{ db10: 3 }, { db10: 0 }, { db10: 8 }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'db10');
  assert.equal(await page.locator('#db10 .tab').evaluate(e => e.style.top), '176px');
  await page.close();
});

test('the right button never drags a drawbar', async () => {
  const page = await connected();
  const b = await box(page, '#db10');
  await page.mouse.move(b.x + 16, b.y + 200);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  assert.equal(await page.evaluate(() => state.levels[10]), 0);
  await page.close();
});

test('arrow keys on a focused drawbar step it and stop at the ends', async () => {
  const page = await connected();
  await page.focus('#db0');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await h.sent(page), [], 'Arrow Down at 8 sends nothing');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => state.levels[0]), 7);
  await page.focus('#db2');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => state.levels[2]), 2);
  assert.deepEqual(h.ofType(await h.sent(page), 'params').map(e => e.v), [{ db0: 7 }, { db2: 1 }, { db2: 2 }]);
  assert.equal(await page.locator('#db2').getAttribute('aria-valuenow'), '2');
  await page.close();
});

test('preset buttons: short press recalls, long press and right click store', async () => {
  const page = await connected();
  const p3 = '8808000888888888880005';
  await page.evaluate(() => setLevel(4, 7));
  const before = await page.evaluate(() => state.levels.join(''));
  await h.clearSent(page);

  const b = await box(page, '#pbtn2');
  await page.mouse.move(b.x + 25, b.y + 40);
  await page.mouse.down();
  await page.waitForTimeout(500);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => state.levels.join('')), p3);
  const ev = await h.sent(page);
  assert.deepEqual(h.ofType(ev, 'preset'), [{ t: 'preset', i: 2 }]);
  assert.ok(h.ofType(ev, 'params').length >= 1);
  assert.equal(await page.locator('#pbtn2').evaluate(e => e.classList.contains('on')), true, 'recalled preset is lit');
  assert.equal(await page.locator('#pbtn2 .pst').textContent(), 'ON');

  // Moving any drawbar of it turns the light off.
  await page.evaluate(() => setLevel(0, 3));
  assert.equal(await page.locator('#pbtn2 .pst').textContent(), 'OFF');
  const now = await page.evaluate(() => state.levels.join(''));
  assert.notEqual(now, before);

  await h.clearSent(page);
  await page.mouse.down();
  await page.waitForTimeout(1200);
  await page.mouse.up();
  const m = await page.evaluate(() => ({ p: presets[2], levels: state.levels.join(''), status: document.getElementById('status').textContent }));
  assert.equal(m.p, now, 'held press stores the current drawbars');
  assert.equal(m.levels, now, 'and does not recall');
  assert.equal(m.status, 'P3 stored.');
  const ev2 = await h.sent(page);
  assert.deepEqual(h.ofType(ev2, 'preset'), []);
  assert.equal(JSON.parse(h.ofType(ev2, 'cfg')[0].json).presets[2], now);

  await page.evaluate(() => setLevel(1, 1));
  await page.click('#pbtn6', { button: 'right' });
  assert.equal(await page.evaluate(() => presets[6] === state.levels.join('')), true);
  assert.equal(await page.locator('#status').textContent(), 'P7 stored.');
  await page.close();
});

test('dragging the Octave knob sends "panic" before each new octave', async () => {
  const page = await connected();
  const b = await box(page, '#knob-octave');
  const x = b.x + b.width / 2, y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  // 160 screen pixels sweep the whole range of 6 octaves, whatever the page scale.
  await page.mouse.move(x, y - 30);
  await page.mouse.move(x, y - 60);
  assert.match(await page.locator('.kcap', { hasText: '+2' }).first().textContent(), /^\+2$/, 'caption shows the value while dragging');
  await page.mouse.up();
  assert.deepEqual(await h.sent(page), [
    { t: 'panic' }, { t: 'params', v: { octave: 1 } },
    { t: 'panic' }, { t: 'params', v: { octave: 2 } },
  ]);
  assert.equal(await page.locator('#knob-octave').getAttribute('title'), 'Octave: +2');
  await page.close();
});

test('knob double-click restores the default and does nothing at the default', async () => {
  const page = await connected();
  await page.dblclick('#knob-rev');
  assert.deepEqual(await h.sent(page), []);
  await page.evaluate(() => knobs.eqMid.set(3.3));
  assert.equal(await page.evaluate(() => state.eqMid), 3.5, 'rounded to the 0.5 dB step');
  await h.clearSent(page);
  await page.dblclick('#knob-eqMid');
  assert.deepEqual(await h.sent(page), [{ t: 'params', v: { eqMid: 0 } }]);
  await page.close();
});

test('KEY CLICK: a small wobble toggles, a drag adjusts the level, the wheel steps it', async () => {
  const page = await connected();
  const b = await box(page, '#kcBtn');
  const x = b.x + b.width / 2, y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 3);
  await page.mouse.up();
  assert.deepEqual(await h.sent(page), [{ t: 'params', v: { click: 0 } }]);

  await h.clearSent(page);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 10);
  assert.equal(await page.locator('#kcBtn .kcbub').evaluate(e => e.classList.contains('show')), true);
  await page.mouse.up();
  // 0.45 + 10 / 150 = 0.5167, rounded to hundredths.
  const m = await page.evaluate(() => ({ level: state.clickLevel, click: state.click, slider: document.getElementById('clickLevel').value,
    bar: document.querySelector('#kcBtn .kcfill').style.width, knob: document.getElementById('knob-clickLevel').title }));
  assert.deepEqual(m, { level: 0.52, click: false, slider: '0.52', bar: '52%', knob: 'Level: 52%' });
  const ev = await h.sent(page);
  assert.ok(ev.every(e => e.t === 'params' && !('click' in e.v)), 'a drag does not toggle');

  await h.clearSent(page);
  await page.mouse.move(x, y);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => state.clickLevel === 0.54);
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.deepEqual(await h.sent(page), [{ t: 'params', v: { clickLevel: 0.54 } }]);
  await page.close();
});

test('rotary switch, ROTOR lamp and VIBRATO button', async () => {
  const page = await connected();
  const b = await box(page, '#rotsw');
  await page.mouse.click(b.x + b.width * 0.9, b.y + b.height / 2);
  await page.mouse.click(b.x + b.width * 0.5, b.y + b.height / 2);
  assert.equal(await page.evaluate(() => document.getElementById('rotorBtn').classList.contains('on')), false);
  await page.click('#rotorBtn');
  assert.equal(await page.evaluate(() => state.rotary), 'slow');
  await page.click('#vibBtn');
  assert.deepEqual(h.ofType(await h.sent(page), 'params').map(e => e.v), [{ rotary: 2 }, { rotary: 1 }, { rotary: 0 }, { vib: 1 }]);
  await page.close();
});

test('rotor horn slows from fast to stop with a 1/3 s time constant and keeps turning', async () => {
  const page = await connected();
  const r = await page.evaluate(() => {
    setRotary('fast');
    rotor.f = 6;
    setRotary('stop');
    const a0 = rotor.angle;
    let moved = 0;
    for (let k = 0; k < 100; k++) moved += rotorStep(1 / 300);
    const afterTau = rotor.f;
    for (let k = 0; k < 500; k++) rotorStep(0.01);
    const settled = rotor.f;
    const before = rotor.angle;
    rotorStep(0.1);
    return { afterTau, settled, moved, tau: rotor.tau, turning: rotor.angle !== before, a0 };
  });
  // 0.05 + (6 - 0.05) * e^-1 = 2.239 Hz after one time constant.
  assert.ok(Math.abs(r.afterTau - 2.239) < 0.01, 'f after 1/3 s: ' + r.afterTau);
  assert.ok(Math.abs(r.settled - 0.05) < 1e-4);
  assert.ok(r.turning);
  assert.ok(Math.abs(r.tau - 1 / 3) < 1e-9);
  await page.close();
});

test('library status: notice and status line texts', async () => {
  const page = await connected();
  const cases = [
    [{ loading: true, done: 12 }, 'Loading drawbar banks… 12/?', false],
    [{ loaded: true, files: 598, banks: 9, perc: 3, click: true, folder: '/x/Samples' }, '598 samples loaded · 11 drawbars · percussion 3/3 · key click on', true],
    [{ loaded: true, files: 40, banks: 4, perc: 0, click: false }, '40 samples loaded · 4/9 sample banks · percussion 0/3 · key click off', true],
    [{ loaded: false }, 'No drawbar bank found. Open PAGE 2 → “Choose drawbar sample folder”.', false],
  ];
  for (const [lib, text, hidden] of cases) {
    await h.deliver(page, { t: 'lib', lib });
    assert.equal(await page.locator('#status').textContent(), text);
    assert.equal(await page.locator('#nobank').evaluate(e => e.classList.contains('hidden')), hidden, text);
  }
  await h.deliver(page, { t: 'progress', done: 3, total: 40 });
  assert.equal(await page.locator('#status').textContent(), 'Loading drawbar banks… 3/40');
  await h.deliver(page, { t: 'progress', done: 7, total: 36, stage: 'convert' });
  assert.equal(await page.locator('#status').textContent(), 'Converting recordings… 7 of 36');
  await h.deliver(page, { t: 'status', msg: 'Hello <b>' });
  assert.equal(await page.locator('#status').textContent(), 'Hello <b>');
  await h.deliver(page, { t: 'nonsense' });
  await h.deliver(page, { nothing: 1 });
  await page.close();
});
