// The technician's viewer in headless Chromium drives the user's desktop through the "control"
// data channel: the test peer (control_test_peer) answers on our stack, its control channels
// hand the input to the real kelto-input on a private Xvfb display, and an X client there
// records what arrives. Every socket is on loopback.
//
// Usage: node control_e2e.js <control_test_peer> <kelto-input>
'use strict';

const assert = require('node:assert/strict');
const { PAGE_SIGNAL_JS, PeerProcess, SignalPage, STEP_MS, main, runScenarios, sleep } = require('../e2e/harness.js');

const [peerBinary, helperBinary] = process.argv.slice(2);

// X event types and key symbols the assertions use.
const X = { KeyPress: 2, KeyRelease: 3, ButtonPress: 4, ButtonRelease: 5 };
const XK = { Control_L: 0xffe3, Super_L: 0xffeb, v: 0x76, a: 0x61 };
const ControlMask = 1 << 2;

const VIEWER_PAGE = `<!doctype html><meta charset="utf-8"><title>viewer</title><script>
'use strict';
${PAGE_SIGNAL_JS}
const state = { events: [], received: [], pc: null, dc: null, ws: null };
function note(e) { state.events.push(e); }
window.startViewer = async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  state.pc = pc;
  const dc = pc.createDataChannel('control');
  state.dc = dc;
  dc.onopen = () => note('open');
  dc.onclose = () => note('dc-closed');
  dc.onmessage = (ev) => state.received.push(ev.data);
  state.ws = await connectSignal(pc, state.events);
  await sendOffer(state.ws, pc);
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

// The test peer with its page: it answers the viewer, and reports what its X client saw.
class Peer extends PeerProcess {
  async start() {
    this.page = await new SignalPage(VIEWER_PAGE).start();
    this.server = this.page.server;
    this.page.bridge(this);
    await this.wait((e) => e.type === 'ready', 'ready', 30000);
    return this;
  }

  // Asks for the X client's events until pred approves of them.
  async xEvents(pred, what) {
    const t0 = Date.now();
    for (;;) {
      this.events = this.events.filter((e) => e.type !== 'x-events');
      this.send({ type: 'x-events' });
      const got = await this.wait((e) => e.type === 'x-events', 'x events');
      if (pred(got.events)) return got.events;
      if (Date.now() - t0 > STEP_MS) throw new Error(`X client never saw ${what}: ${JSON.stringify(got.events)}`);
      await sleep(100);
    }
  }

  async stop() {
    await super.stop(10000);
    await this.page.stop();
  }
}

function types(received) {
  return received.map((t) => JSON.parse(t).type);
}

async function control(browser) {
  const peer = await new Peer(peerBinary, [helperBinary]).start();
  const page = await browser.newPage();
  try {
    await page.goto(peer.page.url);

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
    // Control pastes on this desktop as on the viewer's: the shortcut arrives as pressed.
    const presses = events.filter((e) => e.type === X.KeyPress);
    assert.equal(presses[0].keysym, XK.Control_L, 'Control is pressed first');
    assert.equal(presses[1].keysym, XK.v);
    assert.ok(presses[1].state & ControlMask, 'V carries the Control modifier');
    assert.ok(!presses.some((e) => e.keysym === XK.Super_L), 'no Super (Command) reaches the desktop');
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

main(async () => {
  if (!peerBinary || !helperBinary) throw new Error('usage: node control_e2e.js <control_test_peer> <kelto-input>');
  await runScenarios({ control }, ['control']);
});
