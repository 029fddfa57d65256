'use strict';
// What one drawn frame of the rotor window costs in the web view: the organ page runs in the
// organ's own WebKit helper (a top-level window on a private Xvfb, a private profile), with a
// stand-in engine that starts it at a given rotary speed. The page's drawn frames are counted
// (by wrapping its drawRotorFrame) and reported at the start and end of each measuring window;
// the CPU time of the helper and its WebKit processes over the same window gives CPU per
// second. Two speeds give the cost per frame as the difference in CPU over the difference in
// frames, which leaves out what the page costs without drawing.
//
// usage: node tools/measure-rotor-frames.js [--page FILE] [--webview BIN] [--seconds S]
//                                           [--settle S] [--runs N] [--rotary stop,fast] [--draw D]
//   --page     the page to measure (default src/page/index.html; an older one from git show)
//   --webview  the helper (default build/release/src/editor/webview/organ-webview)
//   --seconds  measuring window (default 20); --settle  wait after loading (default 10)
//   --runs     windows per speed, the best (lowest CPU) is taken (default 3)
//   --rotary   speeds to measure, slow, stop or fast, comma separated (default stop,fast)
//   --draw     what each of the page's frames draws: rotor (default), pixel (one canvas pixel
//              flips instead: what any change costs the web view) or none (the frame clock alone)
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn, execFileSync } = require('child_process');

const root = path.resolve(__dirname, '..');
const opt = { page: path.join(root, 'src/page/index.html'), webview: path.join(root, 'build/release/src/editor/webview/organ-webview'),
  seconds: 20, settle: 10, runs: 3, rotary: 'stop,fast', draw: 'rotor' };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opt) || process.argv[i + 1] === undefined) { console.error(fs.readFileSync(__filename, 'utf8').split('\n').slice(9, 18).join('\n')); process.exit(2); }
  opt[key] = typeof opt[key] === 'number' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}
const ROTARY = { slow: 0, stop: 1, fast: 2 };
if (!['rotor', 'pixel', 'none'].includes(opt.draw)) { console.error('--draw takes rotor, pixel or none'); process.exit(2); }
const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// Runs before the page's scripts: the stand-in engine, the frame counter and the two reports.
const injected = (rotary, settleMs, windowMs) => `<script>(() => {
  const listeners = {};
  window.__JUCE__ = { backend: {
    emitEvent(id, o) { if (o && o.t === 'ready') setTimeout(() => (listeners.engine || []).forEach(f => f({ t: 'init', params: { rotary: ${rotary} }, cfg: '', lib: { loaded: false }, standalone: false })), 0); },
    addEventListener(id, fn) { (listeners[id] = listeners[id] || []).push(fn); } } };
  let frames = 0;
  addEventListener('load', () => {
    const draw = window.drawRotorFrame;
    let flip = 0;
    // The helper draws the horn from the batches of frames the page plans: those due so far
    // are its frames. The other ways of drawing are the page's own, on its canvas.
    const planned = new Set();
    if (${JSON.stringify(opt.draw)} === 'rotor') {
      const batch = window.rotorQueueMessage;
      window.rotorQueueMessage = (list, now) => { list.forEach(f => planned.add(f)); return batch(list, now); };
    } else {
      window.rotorNative = () => null;
    }
    window.drawRotorFrame = function (...a) {
      frames++;
      if (${JSON.stringify(opt.draw)} === 'rotor') return draw.apply(this, a);
      const ctx = rotorView.ctx;
      if (${JSON.stringify(opt.draw)} !== 'pixel' || !ctx) return;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = (flip ^= 1) ? '#010101' : '#000';
      ctx.fillRect(0, 0, 1, 1);
    };
    const shown = () => frames + [...planned].filter(f => f.last <= performance.now()).length;
    // The display period the page's frame clock has learnt sets how many frames it draws.
    const period = () => (typeof rotorClock === 'object' ? rotorClock.periodMs : NaN);
    const report = mark => fetch('/report?mark=' + mark + '&frames=' + shown() + '&t=' + performance.now() + '&period=' + period());
    setTimeout(() => { report('start'); setTimeout(() => report('end'), ${windowMs}); }, ${settleMs});
  });
})();</script>`;

const ticksOf = pid => {
  try { const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' '); return Number(f[11]) + Number(f[12]); } catch (e) { return 0; }
};
const tree = pid => {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try { for (const c of fs.readFileSync(`/proc/${all[i]}/task/${all[i]}/children`, 'utf8').trim().split(/\s+/)) if (c) all.push(Number(c)); } catch (e) { /* gone */ }
  }
  return all;
};

async function measure(display, rotary) {
  const html = fs.readFileSync(opt.page, 'utf8');
  const reports = {};
  let wake = () => {};
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/report') {
      // CPU is read the moment the page reports, so frames and CPU cover the same window.
      reports[url.searchParams.get('mark')] = { frames: Number(url.searchParams.get('frames')), t: Number(url.searchParams.get('t')),
        period: Number(url.searchParams.get('period')),
        ticks: tree(helper.pid).reduce((s, p) => s + ticksOf(p), 0) };
      res.end();
      wake();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html.replace('<head>', '<head>' + injected(ROTARY[rotary], opt.settle * 1000, opt.seconds * 1000)));
  });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rotor-frames-'));
  // The helper takes the page address as the first line on its stdin, and ends when stdin closes.
  const helper = spawn(opt.webview, [`--profile=${profile}`],
    { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  helper.stdin.write(`http://127.0.0.1:${server.address().port}/\n`);
  const timeout = (opt.settle + opt.seconds + 60) * 1000;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the page never reported')), timeout);
    wake = () => { if (reports.end) { clearTimeout(timer); resolve(); } };
  });
  helper.kill('SIGTERM');
  await new Promise(r => helper.once('exit', r));
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  const seconds = (reports.end.t - reports.start.t) / 1000;
  return { fps: (reports.end.frames - reports.start.frames) / seconds, cpu: 100 * (reports.end.ticks - reports.start.ticks) / hz / seconds,
    period: reports.end.period };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'rotor-xvfb-'));
  const displayFile = path.join(work, 'display');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fs.openSync(displayFile, 'w')] });
  try {
    for (let i = 0; i < 100 && !(fs.existsSync(displayFile) && fs.readFileSync(displayFile, 'utf8').trim()); i++) await new Promise(r => setTimeout(r, 100));
    const display = ':' + fs.readFileSync(displayFile, 'utf8').trim();
    const best = {};
    for (const rotary of opt.rotary.split(',')) {
      for (let run = 1; run <= opt.runs; run++) {
        const m = await measure(display, rotary);
        console.log(`${rotary} run ${run}: ${m.fps.toFixed(2)} frames/s, helper ${m.cpu.toFixed(2)} % of one core, display period ${m.period.toFixed(2)} ms`);
        if (!best[rotary] || m.cpu < best[rotary].cpu) best[rotary] = m;
      }
    }
    const speeds = Object.keys(best);
    if (speeds.length >= 2) {
      const sorted = speeds.map(s => best[s]).sort((x, y) => x.fps - y.fps);
      const a = sorted[0], b = sorted[sorted.length - 1];
      const msPerFrame = 10 * (b.cpu - a.cpu) / (b.fps - a.fps);
      console.log(`RESULT ${msPerFrame.toFixed(2)} ms of CPU per drawn frame (${speeds.join(' vs ')}, best runs)`);
    }
  } finally {
    xvfb.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch(e => { console.error(e); process.exit(1); });
