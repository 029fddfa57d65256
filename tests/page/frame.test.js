'use strict';
// Page frame: handshake, computer and on-screen keyboards, scaling, page
// switch, and the screenshots a person looks at.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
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
const notes = async page => h.ofType(await h.sent(page), 'note').map(e => [e.n, e.on]);

test('handshake: ready, then the container height; a late bridge is found by polling', async () => {
  const page = await browser.open();
  const ev = await h.sent(page);
  assert.deepEqual(ev.slice(0, 2), [{ t: 'ready' }, { t: 'size', h: await page.evaluate(() => Math.round(document.getElementById('app').offsetHeight)) }]);
  assert.equal(h.ofType(ev, 'size').length, 1, 'the resize observer does not repeat an unchanged height');
  // Window resizes scale the page but never change the reported height.
  await page.setViewportSize({ width: 700, height: 500 });
  await page.waitForTimeout(150);
  assert.equal(h.ofType(await h.sent(page), 'size').length, 1);
  assert.equal(await page.locator('#midiStatus').textContent(), 'MIDI: from host');
  assert.equal(await page.locator('#zoomGrp').isVisible(), false);
  await page.close();

  const late = await browser.open({ bridge: false });
  assert.equal(await late.evaluate(() => backend), null);
  await late.evaluate(() => {
    window.__sent = [];
    window.__JUCE__ = { backend: { emitEvent: (id, obj) => window.__sent.push({ id, obj }), addEventListener() {} } };
  });
  await late.waitForFunction(() => window.__sent.length >= 2);
  assert.equal(await late.evaluate(() => window.__sent[0].id + ':' + window.__sent[0].obj.t), 'ui:ready');
  await late.close();
});

test('bridge script: one socket to /bridge with the page\'s token, events in order, a dropped socket reopened, a replaced one silent', async () => {
  const page = await browser.open();
  const r = await page.evaluate(async () => {
    const first = window.__sockets[0];
    const url = new URL(first.url);
    // The page's own "ready" and "size" went out on the one socket.
    const out = { sockets: window.__sockets.length, path: url.pathname, token: url.searchParams.get('token'), host: url.host === location.host };
    // The bridge's reconnect timer (it calls its connect) is caught, so it is seen and run
    // without waiting for it; the page's own timers (the rotor's) go on as usual.
    const timers = [];
    const realSetTimeout = window.setTimeout;
    window.setTimeout = (fn, ms) => (fn.name === 'connect' ? timers.push({ fn, ms }) : realSetTimeout(fn, ms));
    // Dropped (not replaced): events emitted meanwhile wait, and half a second later a new
    // socket opens and gets them in order.
    window.__sent.length = 0;
    first.readyState = 3;
    first.onclose({ code: 1006 });
    window.__JUCE__.backend.emitEvent('ui', { t: 'a' });
    window.__JUCE__.backend.emitEvent('ui', { t: 'b' });
    out.queued = window.__sent.length;
    out.reconnectAfterMs = timers.map(t => t.ms);
    timers.splice(0).forEach(t => t.fn());
    await Promise.resolve();
    out.reopened = window.__sent.map(e => e.id + ':' + e.obj.t);
    // Engine events reach every listener of their id, and only those.
    const got = [];
    window.__JUCE__.backend.addEventListener('engine', ev => got.push(ev.t));
    window.__JUCE__.backend.addEventListener('other', ev => got.push('other:' + ev.t));
    window.__deliver({ t: 'midi' });
    out.delivered = got;
    // Taken over by a newer page: no reconnect, nothing more sent.
    const second = window.__sockets[1];
    second.readyState = 3;
    second.onclose({ code: 4001 });
    window.__sent.length = 0;
    window.__JUCE__.backend.emitEvent('ui', { t: 'c' });
    out.afterReplaced = { timers: timers.length, sockets: window.__sockets.length, sent: window.__sent.length };
    window.setTimeout = realSetTimeout;
    return out;
  });
  assert.deepEqual(r, {
    sockets: 1, path: '/bridge', token: 'page-test', host: true, queued: 0, reconnectAfterMs: [500],
    reopened: ['ui:a', 'ui:b'], delivered: ['midi'], afterReplaced: { timers: 0, sockets: 2, sent: 0 },
  });
  await page.close();
});

test('standalone init adds the audio settings button after Panic, once', async () => {
  const page = await browser.open();
  await h.init(page, { standalone: true });
  await h.init(page, { standalone: true });
  assert.equal(await page.locator('#audioSet').count(), 1);
  assert.equal(await page.evaluate(() => document.getElementById('panic').nextElementSibling.id), 'audioSet');
  await h.clearSent(page);
  await page.click('#audioSet');
  await page.click('#panic');
  assert.deepEqual(await h.sent(page), [{ t: 'audioSettings' }, { t: 'panic' }]);
  await page.close();
});

test('computer keyboard: playing keys, octave shift and its limits, auto-repeat', async () => {
  const page = await connected();
  await page.keyboard.down('a');
  await page.keyboard.down('a'); // auto-repeat
  await page.keyboard.up('a');
  await page.keyboard.press('z');
  await page.keyboard.press('z');
  await page.keyboard.press('a');
  await page.keyboard.press('z');
  await page.keyboard.press('k');
  await page.keyboard.press('x');
  await page.keyboard.press('x');
  await page.keyboard.press('x');
  await page.keyboard.press('x');
  await page.keyboard.press('x');
  await page.keyboard.press('l');
  assert.deepEqual(await notes(page), [
    [60, true], [60, false],
    [36, true], [36, false],
    [48, true], [48, false],
    [98, true], [98, false],
  ]);
  await page.close();
});

test('a key released after an octave change sends the new octave\'s note-off', async () => {
  const page = await connected();
  await page.keyboard.down('w');
  await page.keyboard.press('x');
  await page.keyboard.up('w');
  assert.deepEqual(await notes(page), [[61, true], [73, false]]);
  await page.close();
});

test('keys are ignored in selectors and inputs and with Ctrl', async () => {
  const page = await connected();
  await page.click('#pageBtn');
  await page.focus('#upperCh');
  await page.keyboard.press('a');
  await page.focus('#rel');
  await page.keyboard.press('s');
  await page.locator('#pageBtn').focus();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Alt+d');
  assert.deepEqual(await notes(page), []);
  await page.close();
});

test('numeric keypad recalls presets; 0 is P10', async () => {
  const page = await connected();
  await page.keyboard.press('Numpad0');
  assert.equal(await page.evaluate(() => state.levels.join('')), '8880000888888888880005');
  assert.equal(await page.locator('#status').textContent(), 'P10 recalled (numpad).');
  assert.deepEqual(h.ofType(await h.sent(page), 'preset'), [{ t: 'preset', i: 9 }]);
  await page.keyboard.press('Numpad4');
  assert.equal(await page.evaluate(() => state.levels.join('')), '6600000886000000000005');
  await page.close();
});

test('on-screen keyboard: labels, split zone, presses send notes, only "notes" lights keys', async () => {
  const page = await connected();
  const k = await page.evaluate(() => ({
    count: document.querySelectorAll('#kb .wk').length + '/' + document.querySelectorAll('#kb .bk').length,
    c36: keyEls[36].textContent, c96: keyEls[96].textContent, c60: keyEls[60].textContent,
    low59: keyEls[59].classList.contains('lowz'), low60: keyEls[60].classList.contains('lowz'), edge: keyEls[60].classList.contains('splitedge'),
  }));
  assert.deepEqual(k, { count: '36/25', c36: 'C1', c96: 'C6', c60: 'C3', low59: true, low60: false, edge: true });
  const b = await page.locator('#kb [data-n="62"]').boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height - 10);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => keyEls[62].classList.contains('down')), false, 'a press alone does not light the key');
  await page.mouse.move(b.x + b.width * 3, b.y + b.height - 10);
  await page.mouse.up();
  assert.deepEqual(await notes(page), [[62, true], [62, false]], 'sliding to another key does not play it');
  await h.deliver(page, { t: 'notes', on: [60, 64] });
  const down = await page.evaluate(() => Object.keys(keyEls).filter(n => keyEls[n].classList.contains('down')));
  assert.deepEqual(down, ['60', '64']);
  await h.deliver(page, { t: 'notes', on: [] });
  assert.equal(await page.locator('#kb .down').count(), 0);
  // The other naming puts key 60 at C4.
  await page.evaluate(() => { state.conv = 'std'; renderKeyboard(); });
  assert.equal(await page.evaluate(() => keyEls[60].textContent), 'C4');
  await page.close();
});

test('keyboard-mode button switches play mode and stops notes', async () => {
  const page = await connected();
  await page.click('#kbMode');
  const ev = await h.sent(page);
  assert.deepEqual(ev.map(e => e.t), ['cfg', 'panic']);
  assert.equal(JSON.parse(ev[0].json).mode, 'channels');
  assert.equal(await page.locator('#kbMode').textContent(), 'MIDI CH · Upper Omni / Lower 2');
  assert.equal(await page.locator('#mode').inputValue(), 'channels');
  assert.equal(await page.locator('#kb .lowz').count(), 0, 'no split zone in channels mode');
  await page.close();
});

test('MIDI LED blinks orange for 90 ms', async () => {
  const page = await connected();
  // Read in the same task as the event: the 90 ms may pass during a round trip.
  assert.equal(await page.evaluate(() => { window.__deliver({ t: 'midi' }); return document.getElementById('led').className; }), 'ok act');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#led').getAttribute('class'), 'ok');
  await page.close();
});

test('scaling: 800 x 600 window, page switch keeps the scale, zoom keys', async () => {
  const page = await browser.open({ viewport: { width: 800, height: 600 } });
  const m = await page.evaluate(() => ({ s: scale, h: document.getElementById('app').offsetHeight,
    margin: parseFloat(document.getElementById('app').style.marginLeft), wrap: parseFloat(document.getElementById('wrap').style.height) }));
  assert.equal(m.h, 966);
  // min(784 / 1000, 584 / 966) = 0.6046
  assert.equal(m.s.toFixed(3), '0.605');
  assert.ok(Math.abs(m.margin - 98) < 1, 'margin ' + m.margin);
  assert.ok(Math.abs(m.wrap - (966 * m.s + 16)) < 0.01);
  const r = await page.locator('#app').boundingBox();
  assert.ok(Math.abs(r.width - 1000 * m.s) < 1 && Math.abs(r.height - 966 * m.s) < 1);

  await page.click('#pageBtn');
  assert.equal(await page.locator('#pageBtn').textContent(), '◂ PAGE 1');
  assert.equal(await page.locator('#page2').isVisible(), true);
  assert.equal(await page.locator('#stage').isVisible(), false);
  assert.equal(await page.evaluate(() => scale), m.s);
  await page.click('#pageBtn');
  assert.equal(await page.locator('#pageBtn').textContent(), 'PAGE 2 ▸');
  assert.equal(await page.evaluate(() => scale), m.s);

  await page.keyboard.press('Alt+Equal');
  assert.equal(await page.evaluate(() => zoom), 0.65);
  assert.equal(await page.evaluate(() => localStorage.getItem('maltrey-analog-organ-v8-zoom')), '0.65');
  await page.keyboard.press('Alt+0');
  assert.equal(await page.evaluate(() => zoom), 'fit');
  await page.evaluate(() => setZoom(7));
  assert.equal(await page.evaluate(() => scale), 1.5);
  await page.close();
});

test('screenshots of both pages at 1000 x 1010', async () => {
  fs.mkdirSync(h.ARTIFACTS, { recursive: true });
  const page = await connected();
  await h.deliver(page, { t: 'lib', lib: { loaded: true, files: 598, banks: 9, perc: 3, click: true, folder: '/usr/share/organ/Samples' } });
  await h.deliver(page, { t: 'notes', on: [60, 64, 67] });
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(h.ARTIFACTS, 'page1.png') });
  await page.click('#pageBtn');
  await page.screenshot({ path: path.join(h.ARTIFACTS, 'page2.png') });
  await page.click('#midiImpBtn');
  await page.screenshot({ path: path.join(h.ARTIFACTS, 'page2-midi-implementation.png') });
  for (const f of ['page1.png', 'page2.png']) assert.ok(fs.statSync(path.join(h.ARTIFACTS, f)).size > 10000, f);
  await page.close();
});
