// The technician's viewer in headless Chromium drives the user's desktop through the "control"
// data channel: the test peer (control_test_peer) answers on our stack, its control channels
// hand the input to the real kelto-input on a private Xvfb display, and an X client there
// records what arrives. Every socket is on loopback.
//
// Usage: node control_e2e.js <control_test_peer> <kelto-input>
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

// The browser packages are installed once for every browser test, in tests/e2e.
const e2eRequire = createRequire(path.join(__dirname, '..', 'e2e', 'package.json'));
const { WebSocketServer } = e2eRequire('ws');
const { chromium } = e2eRequire('playwright-core');

const [peerBinary, helperBinary] = process.argv.slice(2);
const CHROMIUM = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';
const STEP_MS = 15000;

// X event types and key symbols the assertions use.
const X = { KeyPress: 2, KeyRelease: 3, ButtonPress: 4, ButtonRelease: 5 };
const XK = { Control_L: 0xffe3, Super_L: 0xffeb, v: 0x76, a: 0x61 };
const Mod4Mask = 1 << 6;

const VIEWER_PAGE = `<!doctype html><meta charset="utf-8"><title>viewer</title><script>
'use strict';
const state = { events: [], received: [], pc: null, dc: null, ws: null };
function note(e) { state.events.push(e); }
window.startViewer = async () => {
  try { (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach(t => t.stop()); } catch (e) { note('gum:' + e); }
  const ws = new WebSocket('ws://' + location.host + '/signal');
  state.ws = ws;
  await new Promise((res, rej) => { ws.onopen = res; ws.onerror = rej; });
  const pc = new RTCPeerConnection({ iceServers: [] });
  state.pc = pc;
  const dc = pc.createDataChannel('control');
  state.dc = dc;
  dc.onopen = () => note('open');
  dc.onclose = () => note('dc-closed');
  dc.onmessage = (ev) => state.received.push(ev.data);
  pc.onicecandidate = (ev) => {
    ws.send(JSON.stringify({ type: 'candidate', candidate: ev.candidate ? ev.candidate.toJSON() : { candidate: '', sdpMid: '0', sdpMLineIndex: 0 } }));
  };
  ws.onmessage = async (ev) => {
    const m = JSON.parse(ev.data);
    try {
      if (m.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      else if (m.type === 'candidate') await pc.addIceCandidate(m.candidate);
    } catch (e) { note('sig-error:' + e); }
  };
  await pc.setLocalDescription(await pc.createOffer());
  ws.send(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
};
window.waitFor = (what, ms) => new Promise((res, rej) => {
  const t0 = Date.now();
  const tick = () => { if (state.events.includes(what)) return res(true); if (Date.now() - t0 > ms) return rej(new Error('timeout waiting for ' + what + ': ' + JSON.stringify(state.events))); setTimeout(tick, 20); };
  tick();
});
window.waitReceived = (n, ms) => new Promise((res, rej) => {
  const t0 = Date.now();
  const tick = () => { if (state.received.length >= n) return res(state.received.slice()); if (Date.now() - t0 > ms) return rej(new Error('got ' + JSON.stringify(state.received))); setTimeout(tick, 20); };
  tick();
});
window.received = () => state.received.slice();
window.sendAll = (messages) => { for (const m of messages) state.dc.send(JSON.stringify(m)); };
window.closeViewer = () => { if (state.pc) state.pc.close(); if (state.ws) state.ws.close(); };
</script>`;

class Peer {
  constructor() {
    this.events = [];
    this.waiters = [];
    this.log = [];
  }

  async start() {
    this.server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(VIEWER_PAGE);
    });
    this.wss = new WebSocketServer({ server: this.server, path: '/signal' });
    await new Promise((res) => this.server.listen(0, '127.0.0.1', res));
    this.proc = spawn(peerBinary, [helperBinary], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exit = new Promise((res) => this.proc.on('exit', (code) => res(code)));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.onLine(line));
    this.wss.on('connection', (ws) => {
      this.ws = ws;
      ws.on('message', (data) => this.proc.stdin.write(String(data).replace(/\n/g, '\\n') + '\n'));
    });
    await this.wait((e) => e.type === 'ready', 'ready', 30000);
  }

  onLine(line) {
    this.log.push('peer> ' + line.slice(0, 300));
    let m;
    try { m = JSON.parse(line); } catch { return; }
    this.events.push(m);
    if ((m.type === 'answer' || m.type === 'candidate') && this.ws) this.ws.send(line);
    this.waiters = this.waiters.filter((w) => !w.check());
  }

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
        reject(new Error(`timeout waiting for peer ${what}\n${this.log.slice(-30).join('\n')}`));
      }, ms);
      this.waiters.push(w);
    });
  }

  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }

  // Asks for the X client's events until pred approves of them.
  async xEvents(pred, what) {
    const t0 = Date.now();
    for (;;) {
      this.events = this.events.filter((e) => e.type !== 'x-events');
      this.send({ type: 'x-events' });
      const got = await this.wait((e) => e.type === 'x-events', 'x events');
      if (pred(got.events)) return got.events;
      if (Date.now() - t0 > STEP_MS) throw new Error(`X client never saw ${what}: ${JSON.stringify(got.events)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.send({ type: 'close' });
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exit;
      clearTimeout(timer);
    }
    for (const c of this.wss.clients) c.terminate();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise((res) => this.server.close(res));
  }
}

function types(received) {
  return received.map((t) => JSON.parse(t).type);
}

async function run(browser) {
  const peer = new Peer();
  await peer.start();
  const page = await browser.newPage();
  try {
    await page.goto(`http://127.0.0.1:${peer.server.address().port}/`);

    // Before the user approves, "control" is closed at once and nothing is sent on it.
    await page.evaluate(() => window.startViewer());
    await peer.wait((e) => e.type === 'channel' && e.label === 'control', 'control channel');
    await page.evaluate(() => window.waitFor('dc-closed', 15000));
    assert.deepEqual(await page.evaluate(() => window.received()), []);

    // Approved: a new offer, and the handshake arrives in order.
    await page.evaluate(() => window.closeViewer());
    peer.send({ type: 'approve' });
    peer.send({ type: 'renew' });
    await peer.wait((e) => e.type === 'renewed', 'renewed');
    await page.reload();
    peer.events = peer.events.filter((e) => e.type !== 'channel');
    await page.evaluate(() => window.startViewer());
    await page.evaluate(() => window.waitFor('open', 15000));
    const hello = await page.evaluate(() => window.waitReceived(3, 15000));
    assert.deepEqual(types(hello), ['control.capabilities', 'screen.monitors', 'screen.info']);
    const monitors = JSON.parse(hello[1]).data;
    assert.equal(monitors.monitors.length, 1);
    assert.equal(monitors.selected.w, 1280);
    assert.equal(monitors.selected.h, 720);
    assert.deepEqual(JSON.parse(hello[2]), { type: 'screen.info', w: 1280, h: 720 });

    // The encoder reports its frame size: every channel hears of it.
    peer.send({ type: 'frame-size', w: 640, h: 360 });
    const withFrame = await page.evaluate(() => window.waitReceived(4, 15000));
    assert.deepEqual(JSON.parse(withFrame[3]), { type: 'screen.frame', w: 640, h: 360 });

    // A click at the centre of the 640 × 360 picture, Control+V, and text.
    await page.evaluate(() => window.sendAll([
      { type: 'mouse', event: 'move', x: 320, y: 180 },
      { type: 'mouse', event: 'down', x: 320, y: 180, button: 1 },
      { type: 'mouse', event: 'up', x: 320, y: 180, button: 1 },
      { type: 'mouse', event: 'down', x: 639, y: 359, button: 3, w: 640, h: 360 },
      { type: 'mouse', event: 'up', x: 639, y: 359, button: 3, w: 640, h: 360 },
      { type: 'key', event: 'down', vk: 17 },
      { type: 'key', event: 'down', vk: 86 },
      { type: 'key', event: 'up', vk: 86 },
      { type: 'key', event: 'up', vk: 17 },
      { type: 'text', text: 'Olá, técnico!' },
    ]));
    const typed = (events) => events.filter((e) => e.type === X.KeyPress).map((e) => e.keysym);
    const events = await peer.xEvents((ev) => typed(ev).length >= 15, 'the keys and the text');
    const clicks = events.filter((e) => e.type === X.ButtonPress || e.type === X.ButtonRelease)
      .map((e) => [e.type, e.button, e.x, e.y]);
    assert.deepEqual(clicks, [
      [X.ButtonPress, 1, 640, 360], [X.ButtonRelease, 1, 640, 360],
      [X.ButtonPress, 3, 1279, 719], [X.ButtonRelease, 3, 1279, 719],
    ]);
    const presses = events.filter((e) => e.type === X.KeyPress);
    assert.equal(presses[0].keysym, XK.Super_L, 'Command is pressed first');
    assert.equal(presses[1].keysym, XK.v);
    assert.ok(presses[1].state & Mod4Mask, 'V carries the Command modifier');
    assert.ok(!presses.some((e) => e.keysym === XK.Control_L), 'Control never reaches the desktop');
    // The characters of the key presses after the shortcut (Latin-1 and Unicode key symbols;
    // the Shift presses in between are not characters).
    const chars = presses.slice(2).map((e) => e.keysym)
      .filter((k) => (k >= 0x20 && k <= 0x7e) || (k >= 0xa0 && k <= 0xff) || k >= 0x1000000)
      .map((k) => (k >= 0x1000000 ? k - 0x1000000 : k));
    const text = String.fromCodePoint(...chars);
    assert.equal(text, 'Olá, técnico!');
    assert.ok(!peer.events.some((e) => e.type === 'host' && e.line.includes('input.error')), 'no input error');
    // Nothing went back to the viewer for its input.
    assert.equal((await page.evaluate(() => window.received())).length, 4);
  } finally {
    await page.evaluate(() => window.closeViewer()).catch(() => {});
    await page.close().catch(() => {});
    await peer.stop();
  }
}

async function main() {
  if (!peerBinary || !helperBinary) throw new Error('usage: node control_e2e.js <control_test_peer> <kelto-input>');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ],
  });
  let failed = false;
  const t0 = Date.now();
  try {
    await run(browser);
    console.log(`ok   control (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    console.log(`FAIL control: ${e.stack || e}`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
