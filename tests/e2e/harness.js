// Shared pieces of the browser tests: headless Chromium with loopback-only WebRTC, waiting,
// scenario runs, a private Xvfb desktop, and a signalling page that bridges the viewer in the
// browser to a test peer speaking JSON lines on its stdin and stdout. Every socket is on
// loopback.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const CHROMIUM = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';
const STEP_MS = 15000;

// Ends the test as skipped (CTest's SKIP_RETURN_CODE 77).
function skip(why) {
  console.log('skipped: ' + why);
  process.exit(77);
}

// The browser packages, installed once for every browser test in tests/e2e.
function browserPackages() {
  try {
    return { chromium: require('playwright-core').chromium, WebSocketServer: require('ws').WebSocketServer };
  } catch {
    return skip("run 'npm ci' in tests/e2e first (scripts/setup.sh does)");
  }
}

function requireTools(...tools) {
  for (const tool of tools) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) skip(tool + ' is not installed');
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A TCP port on 127.0.0.1 that was free a moment ago, picked by the kernel.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value, which it returns; fails after ms.
async function until(what, fn, ms = STEP_MS) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error('timeout waiting for ' + what);
    await sleep(50);
  }
}

// Headless Chromium in a throwaway profile. Host candidates on loopback need both the loopback
// switch and a media permission (the fake devices grant it without asking).
async function launchChromium({ viewport, args = [] } = {}) {
  if (!fs.existsSync(CHROMIUM)) skip('no Chromium at ' + CHROMIUM);
  const { chromium } = browserPackages();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required', ...args,
    ],
  });
  // The profile can be removed once the browser has gone, which is after its close event.
  process.on('exit', () => {
    try {
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // A browser still writing its profile leaves a folder in the temporary directory, nothing worse.
    }
  });
  return context;
}

// Runs the chosen scenarios one after another against one browser, printing "ok" or "FAIL" for
// each, and exits with 1 if any failed.
async function runScenarios(scenarios, chosen, { browser: browserOptions, before } = {}) {
  for (const name of chosen) {
    if (!scenarios[name]) throw new Error('unknown scenario ' + name);
  }
  if (before) await before();
  const browser = await launchChromium(browserOptions);
  let failed = 0;
  try {
    for (const name of chosen) {
      const t0 = Date.now();
      try {
        await scenarios[name](browser);
        console.log(`ok   ${name} (${Date.now() - t0} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}: ${e.stack || e}`);
      }
    }
  } finally {
    await browser.close().catch(() => {});
  }
  process.exit(failed ? 1 : 0);
}

// The entry point of a test script: unexpected errors fail it.
function main(fn) {
  fn().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// The in-page half of the signalling bridge: connectSignal(pc, notes, {sendCandidates}) opens
// the page's WebSocket, trickles the local candidates, applies the peer's answer and candidates
// one at a time in order, and returns the socket; sendOffer(ws, pc) sends the page's offer.
// Failures to apply land in the notes list as "sig-error:...".
const PAGE_SIGNAL_JS = `
async function connectSignal(pc, notes, opts = {}) {
  // Loopback-only machines hand out candidates only to pages with a media permission.
  try { (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach(t => t.stop()); } catch (e) { notes.push('gum:' + e); }
  const ws = new WebSocket('ws://' + location.host + '/signal');
  await new Promise((res, rej) => { ws.onopen = res; ws.onerror = rej; });
  pc.addEventListener('icecandidate', (ev) => {
    if (opts.sendCandidates === false) return;
    ws.send(JSON.stringify({ type: 'candidate', candidate: ev.candidate ? ev.candidate.toJSON() : { candidate: '', sdpMid: '0', sdpMLineIndex: 0 } }));
  });
  let chain = Promise.resolve();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    chain = chain.then(async () => {
      try {
        if (m.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        else if (m.type === 'candidate') await pc.addIceCandidate(m.candidate);
      } catch (e) { notes.push('sig-error:' + e); }
    });
  };
  return ws;
}
async function sendOffer(ws, pc) {
  await pc.setLocalDescription(await pc.createOffer());
  ws.send(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
}
`;

// A test peer: a program of ours speaking JSON lines (events out, commands in).
class PeerProcess {
  constructor(binary, args = [], env = {}) {
    this.events = [];
    this.waiters = [];
    this.log = [];
    this.lineHooks = [];
    this.proc = spawn(binary, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
    this.exit = new Promise((res) => this.proc.on('exit', (code, signal) => {
      this.log.push(`peer exited: ${signal ? 'signal ' + signal : 'code ' + code}`);
      res(code);
    }));
    // A peer that has gone fails the write with EPIPE: what it means is told by how it exited.
    this.proc.stdin.on('error', (e) => this.log.push('peer stdin: ' + e.message));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    this.log.push('peer> ' + line.slice(0, 300));
    let m;
    try { m = JSON.parse(line); } catch { return; }
    this.events.push(m);
    for (const hook of this.lineHooks) hook(m, line);
    this.waiters = this.waiters.filter((w) => !w.check());
  }

  // Waits until the peer has reported an event matching pred.
  wait(pred, what, ms = STEP_MS) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const found = this.events.find(pred);
          if (!found) return false;
          clearTimeout(w.timer);
          resolve(found);
          return true;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timeout waiting for peer ${what}\n${this.log.slice(-40).join('\n')}`));
      }, ms);
      this.waiters.push(w);
    });
  }

  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }

  // Asks the peer to close, and kills it if it has not gone after graceMs. A peer that a signal
  // ended before it was asked (a crash) fails the stop, with its last lines.
  async stop(graceMs = 5000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.send({ type: 'close' });
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), graceMs);
      await this.exit;
      clearTimeout(timer);
      if (this.proc.signalCode === 'SIGKILL') return;
    }
    if (this.proc.signalCode !== null) {
      throw new Error(`the peer was ended by ${this.proc.signalCode}\n${this.log.slice(-40).join('\n')}`);
    }
  }
}

// An HTTP server on loopback that serves one page and, on /signal, bridges the page's WebSocket
// to a test peer: viewer messages go to the peer's stdin as lines, the peer's "answer" and
// "candidate" events go to the viewer.
class SignalPage {
  constructor(html) {
    this.html = html;
  }

  async start() {
    const { WebSocketServer } = browserPackages();
    this.server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(this.html);
    });
    this.wss = new WebSocketServer({ server: this.server, path: '/signal' });
    await new Promise((res) => this.server.listen(0, '127.0.0.1', res));
    this.url = `http://127.0.0.1:${this.server.address().port}/`;
    return this;
  }

  bridge(peer) {
    this.wss.on('connection', (ws) => {
      this.ws = ws;
      ws.on('message', (data) => {
        peer.log.push('viewer> ' + String(data).slice(0, 200));
        peer.proc.stdin.write(String(data).replace(/\n/g, '\\n') + '\n');
      });
    });
    peer.lineHooks.push((m, line) => {
      if ((m.type === 'answer' || m.type === 'candidate') && this.ws) this.ws.send(line);
    });
  }

  async stop() {
    for (const c of this.wss.clients) c.terminate();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise((res) => this.server.close(res));
  }
}

// A private X display of the given size with one full-screen window whose mouse and key events
// xev prints; events() lists them as {type, x, y, button, keysym, name}.
class Desktop {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.events = [];
  }

  async start() {
    requireTools('Xvfb', 'xev', 'xclip');
    // Xvfb picks a free display number itself (clearing stale locks of killed servers) and
    // writes it once it accepts clients.
    this.xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${this.width}x${this.height}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const number = await new Promise((resolve) => {
      const lines = readline.createInterface({ input: this.xvfb.stdout });
      const timer = setTimeout(() => resolve(''), 20000);
      const done = (n) => { clearTimeout(timer); lines.close(); resolve(n); };
      lines.once('line', (line) => done(line.trim()));
      this.xvfb.once('exit', () => done(''));
    });
    if (!/^\d+$/.test(number)) throw new Error('Xvfb did not start');
    this.display = `:${number}`;
    this.env = { ...process.env, DISPLAY: this.display };
    this.xev = spawn('stdbuf', ['-oL', 'xev', '-geometry', `${this.width}x${this.height}+0+0`, '-event', 'mouse', '-event', 'keyboard'],
      { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
    let pending = null;
    readline.createInterface({ input: this.xev.stdout }).on('line', (line) => {
      const head = /^(ButtonPress|ButtonRelease|KeyPress|KeyRelease) event/.exec(line);
      if (head) { pending = { type: head[1] }; this.events.push(pending); return; }
      if (!pending) return;
      const pos = /root:\((-?\d+),(-?\d+)\)/.exec(line);
      if (pos) { pending.x = Number(pos[1]); pending.y = Number(pos[2]); }
      const state = /state 0x([0-9a-f]+)/.exec(line);
      if (state) pending.state = parseInt(state[1], 16);
      const button = /button (\d+)/.exec(line);
      if (button) pending.button = Number(button[1]);
      const key = /keysym 0x([0-9a-f]+), ([^)]+)\)/.exec(line);
      if (key) { pending.keysym = parseInt(key[1], 16); pending.name = key[2]; }
    });
    // Give xev's window time to be mapped before anything is sent to it.
    await sleep(300);
    return this;
  }

  clipboard() {
    return spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: this.env, encoding: 'utf8' }).stdout;
  }

  // Returns once the text is on the clipboard: xclip hands the selection to a child of its
  // own, which may not own it yet when xclip itself returns.
  setClipboard(text) {
    spawnSync('xclip', ['-selection', 'clipboard', '-i'], { env: this.env, input: text, stdio: ['pipe', 'ignore', 'ignore'] });
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (let i = 0; i < 250 && this.clipboard() !== text; i++) Atomics.wait(pause, 0, 0, 20);
  }

  stop() {
    if (this.xev) this.xev.kill();
    if (this.xvfb) this.xvfb.kill();
  }
}

module.exports = {
  CHROMIUM, STEP_MS, skip, requireTools, sleep, until, freePort, launchChromium, runScenarios, main,
  PAGE_SIGNAL_JS, PeerProcess, SignalPage, Desktop,
};
