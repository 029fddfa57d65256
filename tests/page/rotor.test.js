'use strict';
// The rotor window's frame pacing and drawing. Pacing runs on a simulated display: the page's
// timers, animation frames and clock are replaced by a scheduler the test steps through, so
// the figures do not depend on how busy the machine is. The real browser clock is only used
// to show that the window draws at all.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); assert.deepEqual(browser.errors.map(String), []); });

async function connected() {
  const page = await browser.open();
  await h.init(page);
  return page;
}

// Takes the page's timers, animation frames and clock over. A display refreshes every
// 1000 / hz ms and runs the animation frames requested before each refresh; timers fire at
// their time plus a lateness of up to `lateMs` (drawn from a fixed sequence). Every drawn
// rotor frame is recorded with its time, the horn's angle and the blurred copies drawn (their
// count and angles).
function installDisplay(page, hz, lateMs = 0) {
  return page.evaluate(({ hz, lateMs }) => {
    // Hand the rotor's pending frame or timer over to the simulated clock.
    cancelAnimationFrame(rotorClock.request);
    clearTimeout(rotorClock.timer);
    rotorClock.request = 0;
    rotorClock.timer = 0;
    // A new display: what the page learnt of the old one's frame period no longer holds.
    rotorClock.periods = [];
    const sim = { now: 0, period: 1000 / hz, timers: [], frames: [], nextId: 1, seed: 7, drawn: [], copies: 0 };
    window.__sim = sim;
    const late = () => { sim.seed = (sim.seed * 1103515245 + 12345) % 2147483648; return lateMs * sim.seed / 2147483648; };
    performance.now = () => sim.now;
    window.setTimeout = (fn, ms) => { const id = sim.nextId++; sim.timers.push({ id, at: sim.now + Math.max(0, Number(ms) || 0) + late(), fn }); return id; };
    window.clearTimeout = id => { sim.timers = sim.timers.filter(t => t.id !== id); };
    window.requestAnimationFrame = fn => { const id = sim.nextId++; sim.frames.push({ id, fn }); return id; };
    window.cancelAnimationFrame = id => { sim.frames = sim.frames.filter(f => f.id !== id); };
    const draw = drawRotorFrame, arms = drawRotor;
    window.drawRotorFrame = step => { sim.drawn.push({ t: sim.now, angle: rotor.angle, copies: 0, blur: [] }); sim.lastStep = step; return draw(step); };
    window.drawRotor = (ctx, theta, full) => {
      const d = sim.drawn[sim.drawn.length - 1];
      if (!full && d) { d.copies++; d.blur.push(theta); }
      return arms(ctx, theta, full);
    };
    // Runs the simulated display for ms milliseconds.
    sim.run = ms => {
      const end = sim.now + ms;
      for (;;) {
        const refresh = (Math.floor(sim.now / sim.period + 1e-9) + 1) * sim.period;
        const timer = sim.timers.reduce((a, t) => (a && a.at <= t.at ? a : t), null);
        const next = Math.min(refresh, timer ? timer.at : Infinity);
        if (next > end) { sim.now = end; return; }
        sim.now = next;
        if (timer && timer.at === next) {
          sim.timers = sim.timers.filter(t => t !== timer);
          timer.fn();
        } else {
          const due = sim.frames;
          sim.frames = [];
          due.forEach(f => f.fn(sim.now));
        }
      }
    };
    sim.pending = () => sim.timers.length + sim.frames.length;
    rotor.last = 0;
    rotorWake();
  }, { hz, lateMs });
}

// Sets the rotary (its speed already settled), lets the display run `settleMs`, then records
// `ms` of drawn frames: their count per second, the angle between them in degrees, and
// whether each fell on a display refresh of its own.
function pace(page, rotary, ms, settleMs = 1000) {
  return page.evaluate(({ rotary, ms, settleMs }) => {
    const sim = window.__sim;
    setRotary(rotary);
    rotor.f = rotor.target;
    sim.run(settleMs);
    sim.drawn.length = 0;
    sim.run(ms);
    const d = sim.drawn;
    const steps = d.slice(1).map((f, i) => ((f.angle - d[i].angle + 4 * Math.PI) % (2 * Math.PI)) * 180 / Math.PI);
    const onRefresh = d.every(f => Math.abs(f.t / sim.period - Math.round(f.t / sim.period)) < 1e-6);
    const ownRefresh = d.slice(1).every((f, i) => f.t - d[i].t > sim.period / 2);
    const gaps = d.slice(1).map((f, i) => f.t - d[i].t);
    return { fps: d.length * 1000 / ms, steps, maxStep: Math.max(...steps), onRefresh, ownRefresh,
      maxGapMs: Math.max(...gaps), minGapMs: Math.min(...gaps), copies: d.map(f => f.copies) };
  }, { rotary, ms, settleMs });
}

test('rotor frames: at most 12 degrees apart, on the display\'s refreshes, blurred above the blur speed', async () => {
  const page = await connected();
  // The displays an organ meets, and timers running up to 6 ms late.
  for (const [hz, lateMs] of [[60, 0], [60, 6], [75, 3], [120, 3], [30, 3]]) {
    await installDisplay(page, hz, lateMs);
    const display = hz + ' Hz, timers up to ' + lateMs + ' ms late';

    // Slow, 0.6 turns a second: 12 degrees take 55.6 ms.
    const slow = await pace(page, 'slow', 3000);
    assert.ok(slow.maxStep <= 12 + 1e-9, display + ': largest step at Slow ' + slow.maxStep);
    assert.ok(slow.onRefresh && slow.ownRefresh, display + ': Slow frames on refreshes of their own');
    // Drawn on every n-th refresh, the most that keeps to 12 degrees: 20 a second at 60 and
    // 120 Hz, 18.75 at 75 Hz, every refresh at 30 Hz.
    const slowFps = hz / Math.max(1, Math.floor(12 / (0.6 * 360) * hz));
    assert.ok(Math.abs(slow.fps - slowFps) <= slowFps * 0.05, display + ': frames a second at Slow ' + slow.fps + ', not ' + slowFps);
    assert.ok(slow.copies.every(c => c === 0), display + ': no blur at Slow');

    // Fast, 6 turns a second: every refresh is drawn, with three blurred copies.
    const fast = await pace(page, 'fast', 1000);
    assert.ok(Math.abs(fast.fps - hz) <= 1, display + ': frames a second at Fast ' + fast.fps);
    assert.ok(fast.onRefresh && fast.ownRefresh, display + ': Fast frames on refreshes of their own');
    assert.ok(fast.copies.every(c => c === 3), display + ': the blurred drawing at Fast');
    assert.ok(Math.abs(fast.maxStep - 6 * 360 / hz) < 1, display + ': step at Fast ' + fast.maxStep);

    // Stop, 3 turns a minute (18 degrees a second), settled: a frame every 2 s, give or take
    // the refresh a late timer may miss, so each step is about 36 degrees.
    const stop = await pace(page, 'stop', 12000);
    const period = 1000 / hz;
    assert.ok(stop.minGapMs >= 2000 - period - 1e-6 && stop.maxGapMs <= 2000 + period + 1e-6,
      display + ': time between frames at Stop ' + stop.minGapMs + ' to ' + stop.maxGapMs + ' ms');
    assert.ok(stop.maxStep <= 18 * (2 + period / 1000) + 1e-9, display + ': largest step at Stop ' + stop.maxStep);
    assert.ok(stop.onRefresh && stop.ownRefresh, display + ': Stop frames on refreshes of their own');
  }
  await page.close();
});

test('rotor: speeding up from Stop keeps every step within 12 degrees, up to the blur at Fast', async () => {
  const page = await connected();
  await installDisplay(page, 60, 3);
  for (const to of ['slow', 'fast']) {
    const r = await page.evaluate(to => {
      const sim = window.__sim;
      setRotary('stop');
      rotor.f = rotor.target;
      sim.run(3000);
      sim.drawn.length = 0;
      const switched = sim.now;
      setRotary(to);
      sim.run(1500);
      const d = sim.drawn;
      const unblurred = [];
      for (let i = 1; i < d.length; i++) if (d[i].copies === 0) unblurred.push(((d[i].angle - d[i - 1].angle + 4 * Math.PI) % (2 * Math.PI)) * 180 / Math.PI);
      return { unblurred, first: d.length ? d[0].t - switched : -1 };
    }, to);
    assert.ok(r.first >= 0 && r.first <= 17, to + ': the new speed is drawn at the next refresh, not after the Stop wait: ' + r.first);
    assert.ok(r.unblurred.length > 0 && Math.max(...r.unblurred) <= 12 + 1e-9, to + ': steps before any blur: ' + r.unblurred.map(Math.round));
  }
  await page.close();
});

test('rotor: nothing is drawn or scheduled while the window is hidden or the settings page is shown', async () => {
  const page = await connected();
  await installDisplay(page, 60);
  const setHidden = hidden => page.evaluate(hidden => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  const run = ms => page.evaluate(ms => {
    const sim = window.__sim;
    sim.drawn.length = 0;
    sim.run(ms);
    return { drawn: sim.drawn.length, pending: sim.pending() };
  }, ms);

  for (const rotary of ['fast', 'stop']) {
    await page.evaluate(r => { setRotary(r); rotor.f = rotor.target; }, rotary);
    assert.ok((await run(2000)).drawn > 0, rotary + ': drawn while shown');

    await setHidden(true);
    assert.deepEqual(await run(3000), { drawn: 0, pending: 0 }, rotary + ': hidden');
    // A speed change while hidden is taken up, not drawn.
    await page.evaluate(() => setRotary('slow'));
    assert.deepEqual(await run(1000), { drawn: 0, pending: 0 }, rotary + ': speed change while hidden');
    await setHidden(false);
    const back = await page.evaluate(() => { const sim = window.__sim; sim.drawn.length = 0; sim.run(17); return sim.drawn.length; });
    assert.equal(back, 1, rotary + ': drawn at the first refresh once shown again');

    await page.evaluate(r => { setRotary(r); showPage(2); }, rotary);
    assert.deepEqual(await run(3000), { drawn: 0, pending: 0 }, rotary + ': settings page shown');
    await page.evaluate(() => showPage(1));
    assert.ok((await run(1000)).drawn > 0, rotary + ': drawn again on the organ panel');
  }
  await page.close();
});

// A write to any element or text outside the rotor window makes the web view repaint that spot
// besides the rotor's own frame: while the horn turns by itself, nothing else may change.
test('rotor: while only the horn turns, nothing else on the page is written', async () => {
  const page = await connected();
  await installDisplay(page, 60, 3);
  const phases = await page.evaluate(() => {
    const sim = window.__sim;
    const name = n => {
      const e = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
      return e ? e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '') : String(n.nodeName);
    };
    const observer = new MutationObserver(() => {});
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const out = [];
    // Spinning up to Fast and the blur, slowing to Slow, creeping at Stop, speeding up again.
    // What the switch itself writes (lever, lamp, saved state) is let through first.
    for (const [rotary, ms] of [['fast', 3000], ['slow', 3000], ['stop', 7000], ['slow', 2000]]) {
      setRotary(rotary);
      observer.takeRecords();
      const drawn = sim.drawn.length;
      sim.run(ms);
      const win = document.getElementById('rotorWin');
      const writes = observer.takeRecords().filter(m => !win.contains(m.target)).map(m => m.type + ' ' + name(m.target) + (m.attributeName ? ' [' + m.attributeName + ']' : ''));
      out.push({ rotary, frames: sim.drawn.length - drawn, writes: [...new Set(writes)] });
    }
    observer.disconnect();
    return out;
  });
  for (const p of phases) {
    assert.ok(p.frames >= 3, p.rotary + ': the horn was drawn (' + p.frames + ' frames)');
    assert.deepEqual(p.writes, [], p.rotary + ': written while the horn turned');
  }
  await page.close();
});

test('rotor: redrawing only where the horn moved leaves the same picture as drawing it whole', async () => {
  const page = await connected();
  await installDisplay(page, 60);
  const r = await page.evaluate(() => {
    const sim = window.__sim;
    const v = rotorView;
    const pixels = () => v.ctx.getImageData(0, 0, v.w, v.h).data;
    let worst = 0, partial = 0, full = 0;
    const areas = [];
    const orig = CanvasRenderingContext2D.prototype.drawImage;
    // The glow copied at the start of each frame is exactly the area redrawn.
    CanvasRenderingContext2D.prototype.drawImage = function (img, ...a) {
      if (img === v.glow && a.length === 8) areas.push(a[2] * a[3]);
      return orig.call(this, img, ...a);
    };
    for (const rotary of ['slow', 'fast', 'stop', 'slow']) {
      setRotary(rotary);
      sim.run(rotary === 'stop' ? 4000 : 700);
      const drawn = pixels();
      v.box = null;
      drawRotorFrame(sim.lastStep);
      const whole = pixels();
      for (let i = 0; i < drawn.length; i++) worst = Math.max(worst, Math.abs(drawn[i] - whole[i]));
      // Back to the picture on screen, blur included, for the next frames.
      v.box = null;
      sim.run(17);
    }
    CanvasRenderingContext2D.prototype.drawImage = orig;
    for (const a of areas) if (a < v.w * v.h) partial++; else full++;
    const meanShare = areas.reduce((s, a) => s + a, 0) / areas.length / (v.w * v.h);
    return { worst, partial, full, meanShare, w: v.w, h: v.h, k: v.k, scale };
  });
  // Blending in a clipped rectangle may round a step or two differently; a trail left by the
  // horn would differ by tens.
  assert.ok(r.worst <= 8, 'largest channel difference from a whole redraw: ' + r.worst);
  assert.ok(r.partial > r.full * 4, 'frames redrawing part of the window: ' + r.partial + ' of ' + (r.partial + r.full));
  assert.ok(r.meanShare < 0.75, 'mean share of the window redrawn per frame: ' + r.meanShare);
  // One canvas pixel per screen pixel at the page's scale.
  assert.equal(r.w, Math.round(338 * r.scale));
  assert.equal(r.h, Math.round(62 * r.scale));
  await page.close();
});

test('rotor: the window draws on the browser\'s own frames', async () => {
  const page = await connected();
  await page.evaluate(() => {
    window.__frames = 0;
    const draw = drawRotorFrame;
    window.drawRotorFrame = step => { window.__frames++; return draw(step); };
    setRotary('slow');
  });
  await page.waitForFunction(() => window.__frames >= 3, null, { timeout: 15000 });
  await page.close();
});

// In the organ's web view the helper draws the rotor window: the page plans the frames its model
// computes, sends them in batches with their times, and draws nothing itself.
async function nativePage() {
  const page = await connected();
  await page.evaluate(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { organRotor: { postMessage: m => window.__posted.push({ at: performance.now(), m }) } } };
  });
  return page;
}

// The frames of the batches posted: [ms from the batch's arrival, angles...] each.
const BATCH_FRAMES = 'm => m.slice(2).split(";").map(f => f.split(" ").map(Number))';

// Each case starts the horn at one speed with the rotary set to another (or the same), then
// records `ms` of frames: on a page that draws its canvas, those drawn (the per-frame model);
// in the web view, those the helper shows: each batch's frames at the batch's arrival plus their
// times, until the next batch replaces them.
const MODEL_CASES = [['fast', 6, 2000], ['slow', 0.6, 3000], ['stop', 0.05, 9000], ['fast', 0.05, 3000],
  ['slow', 6, 3000], ['stop', 0.6, 6000]];

// Each case on a display of its own, the page's timers up to `lateMs` late.
async function framesOf(page, lateMs) {
  const out = [];
  for (const [rotary, from, ms] of MODEL_CASES) {
    await installDisplay(page, 60, lateMs);
    out.push(await page.evaluate(({ rotary, from, ms, batchFrames }) => {
      const sim = window.__sim;
      const native = !!window.webkit;
      setRotary(rotary);
      rotor.f = from; rotor.angle = 0.5; rotor.last = 0;
      if (native) window.__posted.length = 0;
      sim.drawn.length = 0;
      sim.run(ms);
      if (!native) return { frames: sim.drawn.map(d => ({ t: d.t, angles: [d.angle, ...d.blur] })) };
      const framesIn = eval(batchFrames);
      const batches = window.__posted.filter(p => p.m[0] === 'Q').map(p => ({ at: p.at, frames: framesIn(p.m).map(([off, ...angles]) => ({ t: p.at + off, angles })) }));
      const frames = [];
      batches.forEach((b, i) => {
        const until = Math.min(i + 1 < batches.length ? batches[i + 1].at : Infinity, sim.now);
        frames.push(...b.frames.filter(f => f.t <= until));
      });
      return { frames, batches: batches.length, largest: Math.max(...batches.map(b => b.frames.length)) };
    }, { rotary, from, ms, batchFrames: BATCH_FRAMES }));
  }
  return out;
}

test('rotor: the web view is sent, in batches, the very frames the page draws one by one', async () => {
  // The per-frame model: a page drawing its canvas on a 60 Hz display.
  const canvasPage = await connected();
  const drawn = await framesOf(canvasPage, 0);
  await canvasPage.close();

  // The web view's page, its own timers up to 3 ms late.
  const page = await nativePage();
  const sent = await framesOf(page, 3);
  await page.close();

  MODEL_CASES.forEach(([rotary, from, ms], c) => {
    const what = rotary + ' from ' + from + ' Hz';
    const a = drawn[c].frames, b = sent[c].frames;
    // The two start a display frame apart (a timer's frame against the next refresh).
    assert.ok(b.length >= 4 && Math.abs(a.length - b.length) <= 1, what + ': frames drawn ' + a.length + ', shown ' + b.length);
    for (let i = 0; i < Math.min(a.length, b.length); i++) {
      const at = 'frame ' + i + ' of ' + what;
      assert.ok(Math.abs((b[i].t - b[0].t) - (a[i].t - a[0].t)) < 2e-3, at + ': at ' + (b[i].t - b[0].t) + ' ms, drawn at ' + (a[i].t - a[0].t));
      assert.equal(b[i].angles.length, a[i].angles.length, at + ': angles');
      b[i].angles.forEach((x, k) => assert.ok(Math.abs(x - a[i].angles[k]) < 2e-6, at + ': angle ' + k + ' ' + x + ', drawn ' + a[i].angles[k]));
    }
    // About twice a second, whatever the speed, and each batch fits the helper's queue of 64.
    const perSecond = sent[c].batches * 1000 / ms;
    assert.ok(perSecond <= 3, what + ': batches a second ' + perSecond);
    assert.ok(sent[c].largest <= 64, what + ': frames in the largest batch ' + sent[c].largest);
  });
});

test('rotor: a speed change replaces the frames planned at the old speed at once', async () => {
  const page = await nativePage();
  await installDisplay(page, 60, 3);
  const r = await page.evaluate(batchFrames => {
    const sim = window.__sim;
    const framesIn = eval(batchFrames);
    const out = [];
    for (const [from, to] of [['slow', 'fast'], ['fast', 'stop'], ['stop', 'slow'], ['slow', 'stop']]) {
      setRotary(from);
      rotor.f = rotor.target;
      sim.run(3000);
      // Partway through the frames of the last batch, on a timer of the test's own.
      const batch = window.__posted.filter(p => p.m[0] === 'Q').pop();
      let switched = 0;
      setTimeout(() => { switched = sim.now; window.__posted.length = 0; setRotary(to); }, batch.at + 150 - sim.now);
      sim.run(200);
      const next = window.__posted.find(p => p.m[0] === 'Q');
      const frames = next ? framesIn(next.m) : [];
      // The frames of the old plan the helper has shown by the change.
      const old = framesIn(batch.m).filter(f => batch.at + f[0] <= switched);
      const shown = old[old.length - 1];
      out.push({ from, to, after: next ? next.at - switched : -1, frames, old: shown, replaced: framesIn(batch.m).length - old.length,
        oldHz: rotorTargetOf(from).target, sinceOldMs: next ? next.at - (batch.at + shown[0]) : 0 });
    }
    return out;
  }, BATCH_FRAMES);
  for (const c of r) {
    const what = c.from + ' to ' + c.to;
    // At Stop a batch holds the one frame due next.
    assert.ok(c.from === 'stop' || c.replaced >= 1, what + ': frames planned after the change ' + c.replaced);
    assert.ok(c.after >= 0 && c.after <= 4, what + ': the new batch came ' + c.after + ' ms after the change');
    assert.equal(c.frames[0][0], 0, what + ': its first frame is shown at once');
    // The first three frames after a change come a display frame apart, as after any wake:
    // frames of the old plan at Slow or Stop would not.
    assert.deepEqual(c.frames.slice(1, 3).map((f, i) => Math.round((f[0] - c.frames[i][0]) * 60)), [1000, 1000], what + ': the new frames');
    // The horn goes on from where the helper showed it last, at the old speed up to the change
    // (a few ms before the new frame). A model left where the batch was planned would jump back.
    const step = ((c.frames[0][1] - c.old[1] + 4 * Math.PI) % (2 * Math.PI)) * 180 / Math.PI;
    const turned = 360 * c.oldHz * c.sinceOldMs / 1000;
    assert.ok(Math.abs(step - turned) < 0.5, what + ': step over the change ' + step + ' degrees, the old speed turns ' + turned + ' in ' + c.sinceOldMs + ' ms');
  }
  await page.close();
});

test('rotor: with the web view\'s own drawing, the canvas is left alone and placing, hiding and showing go there', async () => {
  const page = await nativePage();
  await installDisplay(page, 60, 3);
  const r = await page.evaluate(batchFrames => {
    const sim = window.__sim;
    const posted = () => window.__posted.map(p => p.m);
    // What the page learnt of a display on a busy machine must not stretch the timer's frames.
    rotorClock.periodMs = 90;
    let canvasDraws = 0, displayFrames = 0;
    const arms = window.drawRotor;
    window.drawRotor = (...a) => { canvasDraws++; return arms(...a); };
    // The view paces its own drawing: the page never asks it for display frames.
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = fn => { displayFrames++; return raf(fn); };
    const out = { slowGaps: [] };
    const framesIn = eval(batchFrames);
    for (const rotary of ['fast', 'slow', 'stop']) {
      setRotary(rotary);
      rotor.f = rotor.target;
      window.__posted.length = 0;
      sim.run(3000);
      // The batches after the first, which starts with the frames back to back of a wake.
      if (rotary === 'slow') for (const m of posted().filter(m => m[0] === 'Q').slice(1)) out.slowGaps.push(...framesIn(m).slice(1).map((f, i) => f[0] - framesIn(m)[i][0]));
    }
    out.canvasDraws = canvasDraws;
    out.displayFrames = displayFrames;
    const place = () => posted().filter(m => m[0] === 'L').pop();
    const rect = () => { const b = rotorView.canvas.getBoundingClientRect(); return [b.left, b.top, b.width / 338, b.bottom].map(n => +n.toFixed(3)); };
    // A zoom moves and scales the window: told at the next refresh, without waiting for the
    // two seconds of a Stop frame.
    window.__posted.length = 0;
    setZoom(0.75);
    sim.run(17);
    out.zoomed = { sent: place(), rect: rect() };
    // The MIDI chart covers the window's lower edge.
    window.__posted.length = 0;
    buildMidiImp();
    sim.run(17);
    out.chart = { sent: place(), chartTop: +$('midiImp').getBoundingClientRect().top.toFixed(3) };
    $('midiImpClose').click();
    // The settings page hides the window; the panel brings it back.
    window.__posted.length = 0;
    showPage(2);
    sim.run(3000);
    out.settings = posted();
    window.__posted.length = 0;
    showPage(1);
    sim.run(17);
    out.back = posted().map(m => m[0]);
    return out;
  }, BATCH_FRAMES);
  // At Slow on the timer's 60 Hz clock, not on the 90 ms learnt: every third frame, 50 ms apart.
  assert.ok(r.slowGaps.length > 10 && r.slowGaps.every(g => Math.abs(g - 50) < 2e-3), 'times between frames at Slow ' + [...new Set(r.slowGaps)]);
  assert.equal(r.canvasDraws, 0, 'the page drew on its canvas');
  assert.equal(r.displayFrames, 0, 'display frames asked for');
  assert.equal(r.zoomed.sent, 'L ' + r.zoomed.rect.join(' '));
  assert.equal(r.zoomed.rect[2], 0.75);
  const chart = r.chart.sent.split(' ').map(Number);
  assert.ok(chart[4] === r.chart.chartTop && chart[4] < r.zoomed.rect[3], 'window cut at the chart: ' + r.chart.sent + ', chart top ' + r.chart.chartTop);
  assert.deepEqual(r.settings, ['H']);
  assert.deepEqual(r.back, ['L', 'Q']);
  await page.close();
});
