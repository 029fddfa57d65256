'use strict';
// Drives the organ page in Debian's headless Chromium with the page server's real bridge script
// talking to a stand-in socket that records every "ui" event and can deliver "engine" events.
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGE_FILE = path.join(ROOT, 'src', 'page', 'index.html');
// The page server's own bridge script, which it puts into the page; here it talks to a stand-in socket.
const BRIDGE_FILE = path.join(ROOT, 'src', 'editor', 'bridge.js');
const ARTIFACTS = path.join(ROOT, 'build', 'page-artifacts');

// Runs before the page's own scripts and the bridge script: a stand-in for the browser's
// WebSocket that plays the engine's end of the page server's socket. It records every event
// the bridge sends and can deliver "engine" events in the server's framing ({ id, data }).
function fakeSocket() {
  window.__sent = [];
  window.__sockets = [];
  class EngineSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      window.__sockets.push(this);
      // Opens a moment later, as a real socket does, so the bridge's queue is used too.
      Promise.resolve().then(() => { this.readyState = 1; if (this.onopen) this.onopen({}); });
    }
    send(text) {
      if (this.readyState !== 1) throw new Error('sent on a socket that is not open');
      const m = JSON.parse(text);
      window.__sent.push({ id: m.id, obj: m.data });
    }
    close() { this.readyState = 3; }
  }
  window.WebSocket = EngineSocket;
  window.__deliver = obj => {
    const ws = window.__sockets.filter(w => w.readyState === 1).pop();
    if (ws && ws.onmessage) ws.onmessage({ data: JSON.stringify({ id: 'engine', data: obj }) });
  };
}

// The page as the page server sends it: the bridge script right after the <head> tag.
function withBridge(html) {
  const script = '<script>' + fs.readFileSync(BRIDGE_FILE, 'utf8') + '</script>';
  const m = /<head(?=[\s>\/])[^>]*>/i.exec(html);
  return m ? html.slice(0, m.index + m[0].length) + script + html.slice(m.index + m[0].length) : script + html;
}

// "/index.html" is the page with the bridge script; "/bare.html" the page alone, as a browser
// without any bridge would see it.
function startServer(htmlPath) {
  const server = http.createServer((req, res) => {
    const route = req.url.split('?')[0];
    if (route === '/' || route === '/index.html' || route === '/bare.html') {
      const html = fs.readFileSync(htmlPath, 'utf8');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(route === '/bare.html' ? html : withBridge(html));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function launch({ htmlPath = PAGE_FILE } = {}) {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'organ-page-'));
  const server = await startServer(htmlPath);
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const bareUrl = `http://127.0.0.1:${server.address().port}/bare.html`;
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 1010 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const errors = [];
  async function close() {
    await context.close();
    await new Promise(r => server.close(r));
    fs.rmSync(userDir, { recursive: true, force: true });
  }
  // A fresh page; `stored` (an object) is written to local storage before the page's scripts run.
  async function open({ stored, bridge = true, viewport } = {}) {
    const page = await context.newPage();
    if (viewport) await page.setViewportSize(viewport);
    page.on('pageerror', e => errors.push(e));
    await page.addInitScript(({ rec, key }) => {
      if (rec === null) localStorage.removeItem(key);
      else if (rec !== undefined) localStorage.setItem(key, typeof rec === 'string' ? rec : JSON.stringify(rec));
    }, { rec: stored === undefined ? null : stored, key: 'maltrey-analog-organ-v8' });
    if (bridge) await page.addInitScript(fakeSocket);
    await page.goto(bridge ? url + '?token=page-test' : bareUrl);
    await page.waitForFunction(() => typeof state === 'object' && document.getElementById('db0'));
    if (bridge) await page.waitForFunction(() => window.__sent.some(e => e.obj.t === 'ready'));
    return page;
  }
  return { context, open, close, url, errors };
}

// Helpers used by every test file.
const sent = page => page.evaluate(() => window.__sent.map(e => e.obj));
const clearSent = page => page.evaluate(() => { window.__sent.length = 0; });
const deliver = (page, obj) => page.evaluate(o => window.__deliver(o), obj);
const ofType = (events, t) => events.filter(e => e.t === t);

const ENGINE_DEFAULTS = {
  db0: 8, db1: 8, db2: 0, db3: 0, db4: 0, db5: 0, db6: 0, db7: 8, db8: 8, db9: 8, db10: 0, db11: 0, db12: 0, db13: 0,
  db14: 0, db15: 0, db16: 0, db17: 0, db18: 0, db19: 0, db20: 0, db21: 5, vol: 0.8, rev: 0.2, chorus: 0, drive: 0,
  tone: 0.75, deep: 0.7, vibDelay: 0.8, vibRate: 6, vibDepth: 25, eqLow: 0, eqMid: 0, eqHigh: 0, tune: 440,
  clickLevel: 0.45, release: 0.04, vib: 0, click: 1, rotary: 0, octave: 0, lesSlow: 36, lesFast: 360,
};

// The engine's answer to "ready"; the page is connected once it has been applied.
async function init(page, { params = ENGINE_DEFAULTS, cfg = '', lib = { loaded: false }, standalone = false } = {}) {
  await deliver(page, { t: 'init', params, cfg, lib, standalone });
}

module.exports = { launch, sent, clearSent, deliver, ofType, init, ENGINE_DEFAULTS, ARTIFACTS, PAGE_FILE, BRIDGE_FILE, ROOT };
