'use strict';
// Settings page: MIDI learn of controllers and SysEx, the channel grid, the
// implementation chart and clearing of mappings.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); assert.deepEqual(browser.errors.map(String), []); });

async function connected(opts) {
  const page = await browser.open(opts);
  await h.init(page);
  await h.clearSent(page);
  return page;
}
const statusText = page => page.locator('#status').textContent();
const midiIn = (page, b) => h.deliver(page, { t: 'midiIn', b });
const lastCfg = async page => { const c = h.ofType(await h.sent(page), 'cfg'); return c.length ? JSON.parse(c[c.length - 1].json) : null; };

test('controller learn: reserved controller refused, then assigned, then moved to another drawbar', async () => {
  const page = await connected();
  await page.click('#db7', { button: 'right' });
  assert.equal(await statusText(page), 'Move a knob/slider on your MIDI controller → it will be assigned to the 16 drawbar. Right-click again to cancel.');
  assert.equal(await page.locator('#db7').evaluate(e => e.classList.contains('learn')), true);
  await page.waitForFunction(() => window.__sent.some(e => e.obj.t === 'learn' && e.obj.on === true));

  await midiIn(page, [0xB0, 64, 127]);
  assert.equal(await statusText(page), 'CC 64 is reserved (sustain) and cannot be assigned to a drawbar. Move another knob.');
  assert.equal(await page.evaluate(() => learn), 7, 'still waiting');

  await midiIn(page, [0xB0, 20, 99]);
  assert.equal(await statusText(page), 'Drawbar 16 → CC 20 assigned.');
  assert.equal(await page.locator('#db7').getAttribute('title'), 'MIDI CC 20 assigned · right-click: clear mapping');
  assert.deepEqual((await lastCfg(page)).ccMap, { 20: 7 });
  assert.equal(await page.evaluate(() => state.levels[7]), 8, 'the learning message does not move the drawbar');
  await page.waitForFunction(() => window.__sent.some(e => e.obj.t === 'learn' && e.obj.on === false));

  // Forwarded messages outside learn are ignored.
  await h.clearSent(page);
  await midiIn(page, [0xB0, 21, 99]);
  assert.deepEqual(await h.sent(page), []);

  await page.click('#db8', { button: 'right' });
  await midiIn(page, [0xB0, 20, 5]);
  assert.deepEqual((await lastCfg(page)).ccMap, { 20: 8 });
  assert.equal(await page.locator('#db7').getAttribute('title'), 'Right-click: learn MIDI knob');

  // Right-click on a mapped drawbar clears its mapping.
  await page.click('#db8', { button: 'right' });
  assert.equal(await statusText(page), 'MIDI mapping (CC 20) removed from the 8 drawbar.');
  assert.deepEqual((await lastCfg(page)).ccMap, {});
  // A second right-click on the waiting drawbar cancels.
  await page.click('#db3', { button: 'right' });
  await page.click('#db3', { button: 'right' });
  assert.equal(await statusText(page), 'Learn cancelled.');
  assert.equal(await page.evaluate(() => learn), null);
  await page.close();
});

test('the engine hears of every start and end of learn in the same task that caused it', async () => {
  const page = await connected();
  // Each step runs and is checked inside one task, so a report sent later by a timer cannot pass.
  const steps = [
    ['right-click 16 starts learn', "document.querySelector('#db7').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))", [true]],
    ['right-click again cancels', "document.querySelector('#db7').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))", [false]],
    ['learn again', "document.querySelector('#db8').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))", [true]],
    ['a reserved controller keeps it waiting', "window.__deliver({ t: 'midiIn', b: [0xB0, 64, 127] })", []],
    ['a controller assigns and ends it', "window.__deliver({ t: 'midiIn', b: [0xB0, 20, 99] })", [false]],
    ['learn once more', "document.querySelector('#db9').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))", [true]],
    ['clearing the mappings ends it', "document.querySelector('#ccClear').click()", [false]],
    ['clearing again sends nothing', "document.querySelector('#ccClear').click()", []],
  ];
  for (const [what, action, expected] of steps) {
    const got = await page.evaluate(code => {
      window.__sent.length = 0;
      (0, eval)(code);
      return window.__sent.filter(e => e.obj.t === 'learn').map(e => e.obj.on);
    }, action);
    assert.deepEqual(got, expected, what);
  }
  await page.close();
});

test('learn respects the channel filter and the play mode routing', async () => {
  const page = await connected();
  await page.evaluate(() => { state.chOn[4] = 0; state.mode = 'channels'; state.upperCh = 1; state.lowerCh = 2; });
  await page.click('#db12', { button: 'right' });
  await midiIn(page, [0xB4, 30, 1]); // channel 5: switched off
  await midiIn(page, [0xB2, 31, 1]); // channel 3: neither upper nor lower
  assert.equal(await page.evaluate(() => learn), 12);
  await midiIn(page, [0xB1, 32, 1]); // channel 2: the lower manual
  assert.deepEqual(await page.evaluate(() => ccMap), { 32: 12 });
  await page.close();
});

test('SysEx learn: two moves of one slider find the value byte', async () => {
  const page = await connected();
  const first = [0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x03, 0xF7];
  const second = [0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x05, 0xF7];
  await page.click('#db10', { button: 'right' });
  await midiIn(page, first);
  assert.equal(await statusText(page), 'SysEx received (F0 43 10 4C 08 00 11 03 F7…) — move the same slider once more.');
  await midiIn(page, second);
  assert.equal(await statusText(page), 'Drawbar 4 → SysEx assigned (value byte 7).');
  const m = await page.evaluate(() => ({ sys: state.sysMap, level: state.levels[10], tip: document.getElementById('db10').title }));
  assert.deepEqual(m.sys, [{ i: 10, idx: 7, pat: second, big: false }]);
  assert.equal(m.level, 5);
  assert.equal(m.tip, 'SysEx assigned · right-click: clear mapping');
  assert.deepEqual((await lastCfg(page)).sysMap, m.sys);

  // A live message of the learned slider outside learn is not the page's business
  // (the engine applies it), but applySysex handles 0-8 and 0-127 values.
  await page.evaluate(() => applySysex([0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x08, 0xF7]));
  assert.equal(await page.evaluate(() => state.levels[10]), 8);
  await page.evaluate(() => applySysex([0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x7F, 0xF7]));
  const big = await page.evaluate(() => ({ level: state.levels[10], big: state.sysMap[0].big }));
  assert.deepEqual(big, { level: 8, big: true });
  await page.evaluate(() => applySysex([0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x08, 0xF7]));
  assert.equal(await page.evaluate(() => state.levels[10]), 1, 'once big, 8 reads as round(8 / 127 * 8)');
  await page.close();
});

test('SysEx learn: a large second value makes the mapping 0-127', async () => {
  const page = await connected();
  await page.click('#db11', { button: 'right' });
  await midiIn(page, [0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 0x03, 0xF7]);
  await midiIn(page, [0xF0, 0x43, 0x10, 0x4C, 0x08, 0x00, 0x11, 40, 0xF7]);
  const m = await page.evaluate(() => ({ big: state.sysMap[0].big, level: state.levels[11] }));
  assert.deepEqual(m, { big: true, level: 3 });
  await page.close();
});

test('SysEx learn: pairs that do not isolate one byte restart the pair', async () => {
  const page = await connected();
  await page.click('#db12', { button: 'right' });
  const cases = [
    [[0xF0, 1, 2, 3, 0xF7], 'SysEx received (F0 01 02 03 F7…) — move the same slider once more.'],
    [[0xF0, 1, 2, 3, 4, 0xF7], 'SysEx received (F0 01 02 03 04 F7…) — move the same slider once more.'],
    [[0xF0, 1, 2, 3, 4, 0xF7], 'Same value twice — move the slider a little further.'],
    [[0xF0, 1, 9, 9, 4, 0xF7], 'Different SysEx messages — move only the one slider, a little.'],
  ];
  for (const [msg, text] of cases) {
    await midiIn(page, msg);
    assert.equal(await statusText(page), text);
  }
  assert.deepEqual(await page.evaluate(() => state.sysMap), []);
  // The last message is now the first of a new pair.
  await midiIn(page, [0xF0, 1, 9, 9, 6, 0xF7]);
  assert.deepEqual(await page.evaluate(() => state.sysMap.map(m => [m.i, m.idx])), [[12, 4]]);
  // A long message shows only the first 60 characters of its bytes.
  await page.click('#db13', { button: 'right' });
  await midiIn(page, [0xF0, ...new Array(30).fill(0x11), 0xF7]);
  assert.equal(await statusText(page), 'SysEx received (F0 ' + '11 '.repeat(19) + '…) — move the same slider once more.');
  await page.close();
});

test('channel grid: toggles, All OFF with panic, and the page button warning', async () => {
  const page = await connected();
  await page.click('#pageBtn');
  await page.locator('#msel button').nth(2).click();
  assert.equal(await page.locator('#mselSum').textContent(), '15 / 16 on');
  let ev = await h.sent(page);
  assert.deepEqual(ev.map(e => e.t), ['panic', 'cfg']);
  assert.deepEqual(JSON.parse(ev[1].json).chOn, [1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]);
  assert.equal(await page.locator('#pageBtn').getAttribute('title'), '1 MIDI channel(s) OFF — settings on page 2');

  await h.clearSent(page);
  await page.click('#allOff');
  ev = await h.sent(page);
  assert.deepEqual(ev.map(e => e.t), ['panic', 'cfg']);
  assert.deepEqual(JSON.parse(ev[1].json).chOn, new Array(16).fill(0));
  assert.equal(await page.locator('#pageBtn').getAttribute('title'), '16 MIDI channel(s) OFF — settings on page 2');
  assert.equal(await page.locator('#pageBtn').evaluate(e => e.classList.contains('warn')), true);
  assert.equal(await page.locator('#msel button').first().textContent(), 'CH1OFF');

  await h.clearSent(page);
  await page.click('#allOn');
  assert.deepEqual((await h.sent(page)).map(e => e.t), ['cfg']);
  assert.equal(await page.locator('#mselSum').textContent(), 'all 16 on');
  assert.equal(await page.locator('#pageBtn').getAttribute('title'), 'Settings: MIDI, sound banks, extra voices, release');
  await page.close();
});

test('implementation chart: 58 controller rows in two halves, OFF remark with the control map off', async () => {
  const page = await connected();
  await page.click('#pageBtn');
  await page.click('#midiImpBtn');
  const read = () => page.evaluate(() => {
    const halves = [...document.querySelectorAll('#midiImpBody .halves table')].map(t => [...t.rows].slice(1).map(r => [...r.cells].map(c => c.textContent)));
    const heads = [...document.querySelectorAll('#midiImpBody h4')].map(e => e.textContent);
    return { halves, heads, shown: document.getElementById('midiImp').classList.contains('show') };
  });
  let c = await read();
  assert.equal(c.shown, true);
  assert.deepEqual(c.heads, ['OVERVIEW', 'CHANNEL VOICE MESSAGES', 'CONTROL CHANGE', 'PROGRAM CHANGE']);
  const [left, right] = c.halves;
  assert.equal(left.length, 29);
  assert.equal(right.length, 29);
  assert.equal(left[left.length - 1][0], '77');
  assert.equal(right[0][0], '78');
  const row = cc => [...left, ...right].find(r => r[0] === String(cc));
  const expected = [
    [12, "Upper 16'", '0–127 → drawbar 0–8'],
    [26, "Lower 2'", '0–127 → drawbar 0–8'],
    [70, 'Tube Drive', '0–127 = 0% … 100%'],
    [72, 'Release', '0–127 = 10–600 ms'],
    [76, 'Vibrato Rate', '0–127 = 4.0 Hz … 8.0 Hz'],
    [77, 'Vibrato Depth', '0–127 = 0 cent … 78 cent'],
    [78, 'Vibrato Delay', '0–127 = 0.0 s … 3.0 s'],
    [85, 'EQ Low', '0–127 = -12.0 dB … +12.0 dB'],
    [89, 'Octave', '0–127 = -3 … +3'],
    [90, 'Tuning A3 (427–453 Hz)', '0–127 = 427.0 Hz … 453.0 Hz'],
    [104, "Percussion 2⅔'", '0–127 → drawbar 0–8'],
    [106, 'P2 recall', 'jump to ≥ 64 = recall'],
    [114, 'P10 recall', 'jump to ≥ 64 = recall'],
    [123, 'All Notes Off', 'any'],
  ];
  for (const [cc, control, value] of expected) assert.deepEqual(row(cc), [String(cc), control, value]);
  const pcRows = await page.evaluate(() => [...document.querySelectorAll('#midiImpBody > table')].pop().rows.length);
  assert.equal(pcRows, 12, 'header, PC 1-10 and the ignored row');

  await page.click('#midiImpClose');
  await page.click('#dawCC');
  assert.equal(await statusText(page), 'DAW control map OFF.');
  assert.equal((await lastCfg(page)).dawCC, false);
  await page.click('#midiImpBtn');
  c = await read();
  assert.equal(c.heads[2], 'CONTROL CHANGE — DAW control map is OFF (only CC 1, 2, 7, 11, 64, 120, 123 active)');
  assert.deepEqual(c.halves, [left, right], 'the table itself is unchanged');
  await page.close();
});

test('clearing mappings: counts them, and with none says so and sends nothing', async () => {
  const page = await connected();
  await page.click('#pageBtn');
  await page.click('#ccClear');
  assert.equal(await statusText(page), 'No MIDI mappings to clear.');
  assert.deepEqual(await h.sent(page), []);
  await page.evaluate(() => {
    ccMap[21] = 3; ccMap[22] = 4;
    state.sysMap.push({ i: 5, idx: 2, pat: [0xF0, 1, 2, 0xF7], big: false });
    save(); drawCC();
    learn = 9;
  });
  await h.clearSent(page);
  await page.click('#ccClear');
  assert.equal(await statusText(page), '3 MIDI mappings cleared.');
  const cfg = await lastCfg(page);
  assert.deepEqual([cfg.ccMap, cfg.sysMap], [{}, []]);
  assert.equal(await page.evaluate(() => learn), null);
  await page.close();
});

test('settings controls: play mode, split, sliders and folder buttons', async () => {
  const page = await connected();
  await page.click('#pageBtn');
  await page.selectOption('#split', '48');
  let ev = await h.sent(page);
  assert.deepEqual(ev.map(e => e.t), ['cfg', 'panic']);
  assert.equal(JSON.parse(ev[0].json).split, 48);
  assert.equal(await page.locator('#kbMode').textContent(), 'SPLIT C2');
  assert.equal(await page.locator('#split option').first().textContent(), 'C#1');
  assert.equal(await page.locator('#split option').last().textContent(), 'C#4');

  await h.clearSent(page);
  await page.selectOption('#mode', 'channels');
  assert.equal(await page.locator('#upperChL').textContent(), 'Upper');
  assert.equal(await page.locator('#splitRow').isVisible(), false);
  assert.equal(await page.locator('#lowerRow').isVisible(), true);
  assert.equal(await page.locator('#kbMode').textContent(), 'MIDI CH · Upper Omni / Lower 2');

  await h.clearSent(page);
  await page.locator('#lesFast').fill('450');
  assert.equal(await page.locator('#lesFastV').textContent(), '450 rpm · 7.50 Hz');
  assert.equal(await page.evaluate(() => rotor.target), 0.6, 'slow rotor target unchanged');
  await page.locator('#rel').fill('0.3');
  assert.equal(await page.locator('#relV').textContent(), '300 ms');
  await page.locator('#tuneR').fill('441.5');
  assert.equal(await page.locator('#tuneV').textContent(), '441.5 Hz');
  await page.click('#tune440');
  await page.click('#lesDefault');
  await page.click('#chooseFolder');
  await page.click('#defaultFolder');
  assert.deepEqual(await h.sent(page), [
    { t: 'params', v: { lesFast: 450 } }, { t: 'params', v: { release: 0.3 } }, { t: 'params', v: { tune: 441.5 } },
    { t: 'params', v: { tune: 440 } }, { t: 'params', v: { lesFast: 360 } }, { t: 'chooseFolder' }, { t: 'defaultFolder' },
  ]);
  await page.close();
});

test('MIDI input selector: shows the stored input, and learn honours the same value', async () => {
  // [stored input, value shown, a forwarded controller is learnt]
  const cases = [
    ['all', 'all', true],
    ['host', 'host', true],
    ['usb-keys-1', 'usb-keys-1', false],
  ];
  for (const [stored, shown, learns] of cases) {
    const page = await connected({ stored: { state: { inSel: stored, splitC3: 1, splitMode2: 1 } } });
    assert.equal(await page.locator('#midiIn').inputValue(), shown, stored);
    // An applied configuration redraws the settings; the choice stays.
    await h.deliver(page, { t: 'init', params: h.ENGINE_DEFAULTS, cfg: '{"mode":"split"}', lib: { loaded: false } });
    assert.equal(await page.locator('#midiIn').inputValue(), shown, stored + ' after a configuration');
    await page.click('#db7', { button: 'right' });
    await midiIn(page, [0xB0, 20, 99]);
    assert.equal(await page.evaluate(() => ccMap[20] === 7), learns, stored + ': learnt');
    await page.close();
  }

  // Choosing All from an input that is not there: learn hears the engine again, and the
  // stored choice goes, in the selector and in storage.
  const page = await connected({ stored: { state: { inSel: 'usb-keys-1', splitC3: 1, splitMode2: 1 } } });
  assert.match(await page.locator('#midiIn option:checked').textContent(), /usb-keys-1 \(not connected\)/);
  await page.click('#pageBtn');
  await page.selectOption('#midiIn', 'all');
  await page.click('#pageBtn');
  assert.deepEqual(await page.locator('#midiIn option').evaluateAll(os => os.map(o => o.value)), ['all']);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('maltrey-analog-organ-v8')).state.inSel), 'all');
  await page.click('#db7', { button: 'right' });
  await midiIn(page, [0xB0, 20, 99]);
  assert.equal(await page.evaluate(() => ccMap[20]), 7);
  await page.close();
});

test('sample folder: a typed path where the engine has no folder dialog, the dialog where it has', async () => {
  const page = await browser.open();
  await h.deliver(page, { t: 'init', params: h.ENGINE_DEFAULTS, cfg: '', lib: { loaded: false }, folderDialog: false });
  await page.click('#pageBtn');
  await h.clearSent(page);
  assert.equal(await page.locator('#folderPath').isVisible(), true);
  // Typing in the field plays no notes; the button and Enter both hand the path to the engine.
  await page.click('#folderPath');
  await page.keyboard.type(' /srv/organ/Samples ');
  await page.click('#chooseFolder');
  await page.fill('#folderPath', 'Samples');
  await page.press('#folderPath', 'Enter');
  assert.deepEqual(await h.sent(page), [{ t: 'loadFolder', path: '/srv/organ/Samples' }, { t: 'loadFolder', path: 'Samples' }]);
  // The engine's answer shows on the status line.
  await h.deliver(page, { t: 'status', msg: 'Not a full path: Samples (it must start with /).' });
  assert.equal(await statusText(page), 'Not a full path: Samples (it must start with /).');

  // An engine with a window opens its dialog: no field.
  await h.init(page);
  await h.clearSent(page);
  assert.equal(await page.locator('#folderPath').isVisible(), false);
  await page.click('#chooseFolder');
  assert.deepEqual(await h.sent(page), [{ t: 'chooseFolder' }]);
  await page.close();
});
