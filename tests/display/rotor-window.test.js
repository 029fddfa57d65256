'use strict';
// The rotor window the organ's web view draws itself (rotor_window.c) against the page's own
// canvas, which every other browser shows: same glow, horn, drum, shaft, blur and louvres at
// the page's zoom. The helper's drawing comes from rotor_window_render, fed the very messages
// the page sends; the canvas is drawn whole by the page in Chromium at the same angles.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const h = require('../page/harness');

const RENDER = process.env.ROTOR_WINDOW_RENDER;

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

function readPpm(buf) {
  const head = buf.toString('latin1', 0, 40).match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(head, 'a binary PPM');
  return { w: +head[1], h: +head[2], data: buf.subarray(head[0].length) };
}

test('rotor window: the helper\'s drawing matches the page\'s canvas', { skip: !RENDER && 'ROTOR_WINDOW_RENDER not set' }, async () => {
  const page = await browser.open();
  await h.init(page);
  // [zoom, horn angle, speed in turns a second (above 1.5 the three blurred copies are drawn)]
  const cases = [[1, 0.3, 0.6], [1.5, 2.2, 0.6], [0.75, 4.0, 6], [1.25, 5.5, 6]];
  for (const [zoom, angle, hz] of cases) {
    const canvas = await page.evaluate(({ zoom, angle, hz }) => {
      setZoom(zoom);
      const v = rotorView;
      // Both paths from the same frame: the batch the page would send with it, due 40 ms after
      // another, and its canvas.
      rotor.angle = angle; rotor.f = hz; v.box = null;
      const step = 2 * Math.PI * hz / 60;
      const batch = rotorQueueMessage([{ last: 1000, angles: [angle + 1] }, { last: 1040, angles: rotorFrameAngles(rotor, step) }], 1000);
      drawRotorFrame(step);
      return { w: v.w, h: v.h, k: v.k, batch, data: Array.from(v.ctx.getImageData(0, 0, v.w, v.h).data) };
    }, { zoom, angle, hz });
    assert.equal(canvas.k, zoom);
    const frames = canvas.batch.slice(2).split(';').map(f => f.split(' ').map(Number));
    assert.deepEqual(frames.map(f => [f[0], f.length - 1]), [[0, 1], [40, hz > 1.5 ? 4 : 1]], 'times and angles sent at ' + hz + ' Hz');
    // Shown 50 ms after the batch came: the second frame. The helper drew the window elsewhere
    // and at another zoom before, as after a resize: what it keeps of that must not show.
    const native = readPpm(execFileSync(RENDER, ['L 3.5 7 2 200', canvas.batch, '@0', 'L 0 0 ' + zoom + ' ' + 62 * zoom, '@50']));
    assert.deepEqual([native.w, native.h], [canvas.w, canvas.h]);
    // The canvas is square-cornered (the page's window rounds it); the helper rounds its own.
    const r = 10 * zoom + 1;
    const inCorner = (x, y) => {
      const cx = x < r ? r : x >= native.w - r ? native.w - r : null, cy = y < r ? r : y >= native.h - r ? native.h - r : null;
      return cx !== null && cy !== null && Math.hypot(x + 0.5 - cx, y + 0.5 - cy) > r - 2;
    };
    let sum = 0, count = 0, far = 0;
    for (let y = 0; y < native.h; y++) {
      for (let x = 0; x < native.w; x++) {
        if (inCorner(x, y)) continue;
        let worst = 0;
        for (let c = 0; c < 3; c++) {
          const d = Math.abs(native.data[(y * native.w + x) * 3 + c] - canvas.data[(y * native.w + x) * 4 + c]);
          sum += d; worst = Math.max(worst, d);
        }
        count++;
        if (worst > 48) far++;
      }
    }
    const what = 'zoom ' + zoom + ', angle ' + angle + ', ' + hz + ' Hz';
    // Two rasterisers smooth edges a little differently: a few tenths of a step on average, and
    // a handful of edge pixels apart. A misplaced, missized or wrongly coloured part moves both.
    assert.ok(sum / count / 3 < 1.0, what + ': mean channel difference ' + (sum / count / 3).toFixed(2));
    assert.ok(far / count < 0.001, what + ': pixels far apart ' + far + ' of ' + count);
  }
  // Messages the helper refuses, leaving the window as it was.
  for (const bad of ['L 1 2', 'L 0 0 0 62', 'L 0 0 nan 62', 'F', 'F inf', 'X 1', ''])
    assert.throws(() => execFileSync(RENDER, ['L 0 0 1 62', 'F 0.5', bad], { stdio: 'pipe' }), e => e.status === 3, 'refused: "' + bad + '"');
  await page.close();
});
