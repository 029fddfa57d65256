'use strict';
// organ-headless with its page in headless Chromium, both real: a key pressed on the
// on-screen keyboard sounds on JACK and comes back drawn pressed from the engine; a drawbar
// moved on the page changes the engine's parameter, which the saved state keeps; after a
// restart the engine's value moves the page's control without the page sending it back.
// Without --port it serves on the editor's fixed ports, and as it has no folder dialog the
// settings page takes a typed folder path, which the engine checks before loading it.
// usage: node headless_page.js ORGAN_HEADLESS PROBE ARTIFACTS PIDFILE   (HOME must be private)
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { chromium } = require('playwright-core');
const { juceBase64Decode } = require('./saved_state');

const [headlessBin, probeBin, artifacts, pidFile] = process.argv.slice(2);
fs.mkdirSync(artifacts, { recursive: true });
const STORAGE_KEY = 'maltrey-analog-organ-v8';
// The organ's default sample folder, which the test scripts move to a folder of their own.
const DEFAULT_FOLDER = process.env.ORGAN_DEFAULT_SAMPLES || '/opt/VELDRA/Maltrey Vodivu Organ/Samples';
const children = new Set();

const jackPorts = () => {
  try { return new Set(execFileSync('jack_lsp', { encoding: 'utf8' }).split('\n').filter(Boolean)); } catch (e) { return new Set(); }
};

async function until(what, fn, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 100));
  }
}

// Starts organ-headless; resolves with its page address and its JACK output ports.
async function startOrgan(port) {
  const before = jackPorts();
  const args = port ? ['--port', String(port)] : [];
  const child = spawn(headlessBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  fs.appendFileSync(pidFile, child.pid + '\n');
  let out = '', err = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { err += d; });
  child.on('exit', () => children.delete(child));
  const address = await until('the page address', () => (out.match(/^(http:\/\/127\.0\.0\.1:\d+\/\S*)$/m) || [])[1]);
  const outputs = await until('the JACK ports of organ-headless', () => {
    const fresh = [...jackPorts()].filter(p => !before.has(p));
    return fresh.length >= 2 ? fresh : null;
  });
  return { child, address, outputs, log: () => err };
}

async function stopOrgan(organ) {
  const exited = new Promise(r => organ.child.once('exit', (code, signal) => r({ code, signal })));
  organ.child.kill('SIGTERM');
  const result = await Promise.race([exited, new Promise(r => setTimeout(() => r(null), 10000))]);
  assert.ok(result, 'organ-headless still running 10 s after SIGTERM');
  assert.equal(result.code, 0, 'organ-headless exit status after SIGTERM');
}

// Records the organ's output while fn runs; returns the loudest 100 ms window in dBFS.
function recordLevel(outputs, seconds) {
  const text = execFileSync(probeBin, ['-n', 'organ-probe-page', '-c', outputs[0], '-c', outputs[1], '-s', String(seconds), '-w', '100'],
    { encoding: 'utf8' });
  return Math.max(...text.trim().split('\n').map(l => Number(l.split(' ')[1])));
}

// The bridge traffic of one page, as parsed objects: sent ("ui") and received ("engine").
function watchBridge(page) {
  const traffic = { sent: [], received: [] };
  page.on('websocket', ws => {
    const parse = (list, f) => { try { const m = JSON.parse(f.payload); if (m && m.data) list.push(m.data); } catch (e) { /* binary */ } };
    ws.on('framesent', f => parse(traffic.sent, f));
    ws.on('framereceived', f => parse(traffic.received, f));
  });
  return traffic;
}

async function openPage(browser, address, stored) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 1010 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e));
  if (stored) await page.addInitScript(([k, v]) => localStorage.setItem(k, v), [STORAGE_KEY, JSON.stringify(stored)]);
  const traffic = watchBridge(page);
  await page.goto(address);
  await until('"init" from the engine', () => traffic.received.some(e => e.t === 'init'));
  return { context, page, traffic, errors };
}

// Sets a drawbar by one press of the pointer at the level's position.
async function pressDrawbar(page, row, level) {
  const b = await page.locator('#db' + row).boundingBox();
  const s = await page.evaluate(() => scale);
  // The page maps a press at y page pixels below the top to round((y - 35) / 22).
  await page.mouse.move(b.x + b.width / 2, b.y + (35 + level * 22) * s);
  await page.mouse.down();
  await page.mouse.up();
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // --- First run: keyboard and drawbar through the page. ---
    let organ = await startOrgan(0);
    const port = Number(new URL(organ.address).port);
    assert.ok(port >= 47219 && port <= 47228, 'organ-headless serves on the fixed ports: ' + organ.address);
    const a = await openPage(browser, organ.address);
    await until('the library loaded', () => a.page.evaluate(() => /samples loaded/.test(document.getElementById('status').textContent)), 60);

    const key = a.page.locator('[data-n="60"]');
    const kb = await key.boundingBox();
    assert.equal(await key.evaluate(e => e.classList.contains('down')), false, 'middle C up before the press');
    await a.page.mouse.move(kb.x + kb.width / 2, kb.y + kb.height * 0.85);
    await a.page.mouse.down();
    await until('middle C drawn pressed', () => key.evaluate(e => e.classList.contains('down')), 5);
    const noteEvents = a.traffic.received.filter(e => e.t === 'notes');
    assert.deepEqual(noteEvents[noteEvents.length - 1].on, [60], 'the engine reports key 60 sounding');
    assert.ok(a.traffic.sent.some(e => e.t === 'note' && e.n === 60 && e.on === true), 'the page sent the note-on');
    const held = recordLevel(organ.outputs, 1.0);
    await a.page.mouse.up();
    await until('middle C released', () => key.evaluate(e => !e.classList.contains('down')), 5);
    const last = a.traffic.received.filter(e => e.t === 'notes').pop();
    assert.deepEqual(last.on, [], 'the engine reports no key sounding');
    console.log(`middle C from the on-screen keyboard: ${held.toFixed(1)} dBFS on JACK`);
    assert.ok(held > -45, `middle C too quiet on the JACK output: ${held} dBFS`);

    // Upper 4' (row 10) is in at the default registration; pull it to 6.
    assert.equal(await a.page.evaluate(() => state.levels[10]), 0);
    await pressDrawbar(a.page, 10, 6);
    assert.equal(await a.page.evaluate(() => state.levels[10]), 6);
    await until('"params" with db10 = 6 sent', () => a.traffic.sent.some(e => e.t === 'params' && e.v && e.v.db10 === 6));
    // The engine took it silently: no "p" echo of the page's own change.
    await new Promise(r => setTimeout(r, 300));
    assert.ok(!a.traffic.received.some(e => e.t === 'p' && e.v && 'db10' in e.v), 'engine echoed db10 back');
    await a.page.screenshot({ path: path.join(artifacts, 'headless-page.png') });

    // The sample folder by typed path: a relative one is refused with the reason, an existing
    // folder loads.
    await a.page.click('#pageBtn');
    assert.ok(await a.page.locator('#folderPath').isVisible(), 'the page offers the path field');
    const folderBefore = await a.page.locator('#libFolder').textContent();
    await a.page.fill('#folderPath', 'typed-samples');
    await a.page.click('#chooseFolder');
    await until('the refusal on the status line', () => a.page.evaluate(() =>
      document.getElementById('status').textContent === 'Not a full path: typed-samples (it must start with /).'), 5);
    assert.equal(await a.page.locator('#libFolder').textContent(), folderBefore, 'a refused path changes no folder');
    const typed = path.join(os.homedir(), 'typed-samples');
    fs.symlinkSync(DEFAULT_FOLDER, typed);
    await a.page.fill('#folderPath', typed);
    await a.page.press('#folderPath', 'Enter');
    await until('the typed folder loaded', () => a.page.evaluate(f => document.getElementById('libFolder').textContent === f
      && /samples loaded/.test(document.getElementById('status').textContent), typed), 60);
    await a.page.screenshot({ path: path.join(artifacts, 'headless-page-folder.png') });
    await a.page.click('#pageBtn');
    assert.deepEqual(a.errors, [], 'page errors');
    await a.context.close();
    await stopOrgan(organ);

    // The saved state carries the engine's value: the processor's binary XML (an 8-byte
    // header, then the text) in the framework's own base-64 form.
    const settings = fs.readFileSync(path.join(os.homedir(), '.config', 'Maltrey Vodivu Organ.settings'), 'utf8');
    const b64 = (settings.match(/name="filterState" val="([^"]+)"/) || [])[1];
    assert.ok(b64, 'saved state in the settings file');
    const xml = juceBase64Decode(b64).subarray(8).toString('utf8');
    const saved = (xml.match(/<PARAM id="db10" value="([^"]*)"/) || [])[1];
    assert.equal(Number(saved), 6, 'db10 in the saved state: ' + xml.slice(0, 300));

    // --- Second run: the engine restores 6; a page whose own storage says 2 shows 6 and
    // does not send it back. ---
    organ = await startOrgan(port);
    const b = await openPage(browser, organ.address,
      { state: { levels: [8, 8, 0, 0, 0, 0, 0, 8, 8, 8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5] } });
    await until('db10 drawn at 6', () => b.page.evaluate(() => state.levels[10] === 6), 5);
    const init = b.traffic.received.find(e => e.t === 'init');
    assert.equal(init.params.db10, 6, '"init" carries the restored value');
    await new Promise(r => setTimeout(r, 500));
    const echoed = b.traffic.sent.filter(e => e.t === 'params' && e.v && 'db10' in e.v);
    assert.deepEqual(echoed, [], 'the page sent the engine\'s value back');
    assert.deepEqual(b.errors, [], 'page errors');
    await b.context.close();
    await stopOrgan(organ);
    console.log('PASS');
  } finally {
    await browser.close();
    for (const c of children) c.kill('SIGKILL');
  }
}

main().catch(e => { console.error('FAIL:', e && e.stack || e); for (const c of children) c.kill('SIGKILL'); process.exit(1); });
