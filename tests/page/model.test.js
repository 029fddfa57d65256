'use strict';
// Page model: stored settings, migrations, the parameter ids the page speaks,
// and the exchange of "params"/"cfg" with the engine without echoes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); assert.deepEqual(browser.errors.map(String), []); });

// The engine's parameter list in its registration order, as the engine itself prints it
// (organ-render --print-params; ctest passes the tool's path in ORGAN_RENDER). Without the
// tool, a copy of the documented list stands in.
const DOCUMENTED_PARAM_IDS = [
  'db0', 'db1', 'db2', 'db3', 'db4', 'db5', 'db6', 'db7', 'db8', 'db9', 'db10', 'db11', 'db12', 'db13', 'db14', 'db15',
  'db16', 'db17', 'db18', 'db19', 'db20', 'db21', 'vol', 'rev', 'chorus', 'drive', 'tone', 'deep', 'vibDelay', 'vibRate',
  'vibDepth', 'eqLow', 'eqMid', 'eqHigh', 'tune', 'clickLevel', 'release', 'vib', 'click', 'rotary', 'octave', 'lesSlow',
  'lesFast',
];

function engineParamIds() {
  const tool = process.env.ORGAN_RENDER;
  if (!tool) return DOCUMENTED_PARAM_IDS;
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { execFileSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'organ-ids-'));
  try {
    const out = execFileSync(tool, ['--samples', dir, '--seconds', '0', '--out', path.join(dir, 'x.wav'), '--print-params'],
      { encoding: 'utf8', timeout: 60000 });
    return Object.keys(JSON.parse(out));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
const ENGINE_PARAM_IDS = engineParamIds();

test('the page speaks exactly the engine\'s 43 parameter ids', async () => {
  const page = await browser.open();
  const { table, built } = await page.evaluate(() => ({ table: PARAM_IDS, built: Object.keys(paramsFromState()) }));
  assert.equal(ENGINE_PARAM_IDS.length, 43);
  assert.deepEqual(table, ENGINE_PARAM_IDS);
  assert.deepEqual([...built].sort(), [...ENGINE_PARAM_IDS].sort());
  await page.close();
});

test('empty storage gives the documented defaults', async () => {
  const page = await browser.open();
  const m = await page.evaluate(() => ({ levels: state.levels, split: state.split, mode: state.mode, dawCC: state.dawCC, presets, ccMap,
    cfg: cfgFromState() }));
  assert.deepEqual(m.levels, [8, 8, 0, 0, 0, 0, 0, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5]);
  assert.equal(m.split, 60);
  assert.equal(m.mode, 'split');
  assert.equal(m.dawCC, true);
  assert.equal(m.presets[0], '8800000880000000008005');
  assert.equal(m.presets[9], '8880000888888888880005');
  assert.deepEqual(m.ccMap, {});
  // The engine parses this text; key order is part of the contract.
  assert.deepEqual(Object.keys(JSON.parse(m.cfg)), ['mode', 'split', 'upperCh', 'lowerCh', 'chOn', 'dawCC', 'presets', 'ccMap', 'sysMap']);
  await page.close();
});

test('stored records: reserved controllers dropped, preset lists, migrations, damage', async () => {
  const six = ['1111111111111111111111', '2222222222222222222222', '', '3333333333333333333333', '4444444444444444444444', '5555555555555555555555'];
  const cases = [
    { name: 'ccMap loses controller 64, keeps 20', stored: { ccMap: { 64: 3, 20: 5 } }, check: m => assert.deepEqual(m.ccMap, { 20: 5 }) },
    { name: 'six presets keep theirs, empty entry and P7-P10 take defaults', stored: { presets: six }, check: m => {
      assert.equal(m.presets[0], six[0]);
      assert.equal(m.presets[2], '8808000888888888880005');
      assert.equal(m.presets[5], six[5]);
      assert.equal(m.presets[6], '8600000888000000000084');
      assert.equal(m.presets[9], '8880000888888888880005');
    } },
    { name: 'five presets are ignored', stored: { presets: six.slice(0, 5) }, check: m => assert.equal(m.presets[0], '8800000880000000008005') },
    { name: 'channels mode without the migration mark starts in split', stored: { state: { mode: 'channels', split: 48, splitC3: 1 } },
      check: m => { assert.equal(m.mode, 'split'); assert.equal(m.split, 48); } },
    { name: 'channels mode after the migration is kept; split without mark resets to 60', stored: { state: { mode: 'channels', splitMode2: 1, split: 48 } },
      check: m => { assert.equal(m.mode, 'channels'); assert.equal(m.split, 60); } },
    { name: 'short levels are padded with zeros', stored: { state: { levels: [1, 2, 3] } },
      check: m => assert.deepEqual(m.levels, [1, 2, 3, ...new Array(19).fill(0)]) },
    { name: 'text that is not JSON gives defaults', stored: '{not json', check: m => assert.equal(m.levels[21], 5) },
  ];
  for (const c of cases) {
    const page = await browser.open({ stored: c.stored });
    const m = await page.evaluate(() => ({ ccMap, presets, mode: state.mode, split: state.split, levels: state.levels }));
    try { c.check(m); } catch (e) { e.message = c.name + ': ' + e.message; throw e; }
    await page.close();
  }
});

test('changes persist in local storage and survive a reload', async () => {
  const page = await browser.open();
  await page.evaluate(() => { setLevel(12, 6); knobs.rev.set(0.5); });
  const rec = await page.evaluate(() => JSON.parse(localStorage.getItem('maltrey-analog-organ-v8')));
  assert.equal(rec.state.levels[12], 6);
  assert.equal(rec.state.rev, 0.5);
  const again = await browser.open({ stored: rec });
  assert.equal(await again.evaluate(() => state.levels[12]), 6);
  assert.equal(await again.evaluate(() => document.getElementById('db12').getAttribute('aria-valuenow')), '6');
  await page.close();
  await again.close();
});

test('init with an empty configuration makes the page send its own once; with one, none', async () => {
  let page = await browser.open();
  await h.init(page, { cfg: '' });
  let cfgs = h.ofType(await h.sent(page), 'cfg');
  assert.equal(cfgs.length, 1);
  assert.equal(cfgs[0].json, await page.evaluate(() => cfgFromState()));
  assert.equal(h.ofType(await h.sent(page), 'params').length, 0, 'engine values are not echoed');
  await page.close();

  page = await browser.open();
  const engineCfg = JSON.stringify({ mode: 'channels', split: 50, upperCh: 3, lowerCh: 4, chOn: new Array(16).fill(1), dawCC: false,
    presets: new Array(10).fill('1234567812345678123456'), ccMap: { 21: 4 }, sysMap: [] });
  await h.init(page, { cfg: engineCfg });
  await page.waitForTimeout(150);
  assert.deepEqual(h.ofType(await h.sent(page), 'cfg'), []);
  const m = await page.evaluate(() => ({ mode: state.mode, upperCh: state.upperCh, dawCC: state.dawCC, p: presets[0], cc: ccMap,
    sel: document.getElementById('mode').value, kb: document.getElementById('kbMode').textContent, tip: document.getElementById('db4').title,
    stored: JSON.parse(localStorage.getItem('maltrey-analog-organ-v8')).state.mode }));
  assert.equal(m.mode, 'channels');
  assert.equal(m.sel, 'channels');
  assert.equal(m.upperCh, 3);
  assert.equal(m.dawCC, false);
  assert.equal(m.p, '1234567812345678123456');
  assert.equal(m.kb, 'MIDI CH · Upper 3 / Lower 4');
  assert.equal(m.tip, 'MIDI CC 21 assigned · right-click: clear mapping');
  assert.equal(m.stored, 'channels', 'an applied configuration is written to local storage');
  // Invalid text from the engine changes nothing at all.
  await page.evaluate(() => applyCfg('{broken'));
  assert.equal(await page.evaluate(() => state.mode), 'channels');
  await page.close();
});

test('a control change sends only what changed, and nothing when nothing changed', async () => {
  const page = await browser.open();
  await h.init(page);
  await h.clearSent(page);
  await page.evaluate(() => knobs.rev.set(0.21));
  assert.deepEqual(await h.sent(page), [{ t: 'params', v: { rev: 0.21 } }]);
  await h.clearSent(page);
  await page.evaluate(() => { knobs.rev.set(0.21); knobs.rev.set(0.2104); save(); });
  assert.deepEqual(await h.sent(page), []);
  await page.close();
});

test('engine values are drawn without being sent back', async () => {
  const page = await browser.open();
  await h.init(page);
  await h.clearSent(page);
  await h.deliver(page, { t: 'p', v: { rotary: 1, db3: 3.4, vibRate: 9, vib: 1, lesFast: 362, release: 0.25, nosuch: 4 } });
  const m = await page.evaluate(() => ({ rotary: state.rotary, lever: document.querySelector('#rotsw .lever').style.left,
    lamp: document.getElementById('rotorBtn').classList.contains('on'), db3: state.levels[3], rate: state.vibRate,
    vib: document.getElementById('vibBtn').classList.contains('on'), fast: state.lesFast, relV: document.getElementById('relV').textContent }));
  assert.equal(m.rotary, 'stop');
  assert.equal(m.lever, '79px');
  assert.equal(m.lamp, false, 'ROTOR lamp is dark at STOP');
  assert.equal(m.db3, 3);
  assert.equal(m.rate, 8, 'knob clamps to its range');
  assert.equal(m.vib, true);
  assert.equal(m.fast, 362);
  assert.equal(m.relV, '250 ms');
  await page.waitForTimeout(150);
  assert.deepEqual(await h.sent(page), []);

  // An applied octave change still stops the notes, but its value is not echoed.
  await h.deliver(page, { t: 'p', v: { octave: 2 } });
  assert.deepEqual(await h.sent(page), [{ t: 'panic' }]);
  // A later page change sends only itself, not the engine's earlier values.
  await h.clearSent(page);
  await page.evaluate(() => setLevel(5, 4));
  assert.deepEqual(await h.sent(page), [{ t: 'params', v: { db5: 4 } }]);
  await page.close();
});

test('a bad value inside an applied parameter object does not stop the rest', async () => {
  const page = await browser.open();
  await h.init(page);
  await h.deliver(page, { t: 'p', v: { db0: 'x', db1: 2, vol: null, tone: 0.5 } });
  const m = await page.evaluate(() => ({ db0: state.levels[0], db1: state.levels[1], vol: state.vol, tone: state.tone }));
  assert.deepEqual(m, { db0: 8, db1: 2, vol: 0.8, tone: 0.5 });
  await page.close();
});
