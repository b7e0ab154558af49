// Browser interop of our WebRTC stack: headless Chromium plays the technician's viewer (a
// recvonly video transceiver and a data channel "control") and connects to the test peer built
// on our stack, with trickle ICE over a loopback WebSocket. Every socket is on loopback.
//
// Usage: node rtc_interop.js <rtc_test_peer> [scenario...]
// Scenarios: data (default set), no-candidates, tamper, relay-udp, relay-tcp, relay-tls.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { PAGE_SIGNAL_JS, PeerProcess, SignalPage, main, runScenarios, sleep, until } = require('./harness.js');
const { startTurnServer } = require('./turn_server');

const peerBinary = process.argv[2];
const chosen = process.argv.slice(3);

const VIEWER_PAGE = `<!doctype html><meta charset="utf-8"><title>viewer</title><script>
'use strict';
${PAGE_SIGNAL_JS}
const state = { events: [], received: [], pc: null, dc: null, ws: null, iceServers: [] };
function note(e) { state.events.push(e); }
window.startViewer = async (opts) => {
  const pc = new RTCPeerConnection({ iceServers: opts.iceServers || [], iceTransportPolicy: opts.policy || 'all' });
  state.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  const dc = pc.createDataChannel('control');
  dc.binaryType = 'arraybuffer';
  state.dc = dc;
  dc.onopen = () => note('open');
  dc.onclose = () => note('dc-closed');
  dc.onmessage = (ev) => state.received.push(ev.data);
  pc.onconnectionstatechange = () => note('pc:' + pc.connectionState);
  state.localCandidates = [];
  pc.addEventListener('icecandidate', (ev) => { if (ev.candidate) state.localCandidates.push(ev.candidate.candidate); });
  state.ws = await connectSignal(pc, state.events, opts);
  await sendOffer(state.ws, pc);
};
window.viewerState = () => ({ events: state.events, received: state.received.length, pc: state.pc && state.pc.connectionState, dc: state.dc && state.dc.readyState });
window.waitFor = (what, ms) => new Promise((res, rej) => {
  const t0 = Date.now();
  const tick = () => { if (state.events.includes(what)) return res(true); if (Date.now() - t0 > ms) return rej(new Error('timeout waiting for ' + what + ': ' + JSON.stringify(state.events))); setTimeout(tick, 20); };
  tick();
});
function payload(n, seed, binary) {
  if (!binary) { let s = ''; for (let i = 0; i < n; i++) s += String.fromCharCode(97 + (i * 7 + seed) % 26); return s; }
  const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 255; return b.buffer;
}
function same(a, b) {
  if (typeof a === 'string' || typeof b === 'string') return a === b;
  if (a.byteLength !== b.byteLength) return false;
  const x = new Uint8Array(a), y = new Uint8Array(b);
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}
// Sends each size as text and as binary and checks that each comes back unchanged, in order.
window.echoRound = async (sizes, ms) => {
  const sent = [];
  let seed = 1;
  for (const n of sizes) for (const binary of [false, true]) { const p = payload(n, seed++, binary); sent.push(p); }
  const start = state.received.length;
  for (const p of sent) state.dc.send(p);
  const t0 = Date.now();
  while (state.received.length - start < sent.length) {
    if (Date.now() - t0 > ms) throw new Error('echo timeout: got ' + (state.received.length - start) + ' of ' + sent.length);
    await new Promise(r => setTimeout(r, 20));
  }
  const got = state.received.slice(start);
  return sent.map((p, i) => same(p, got[i]) ? 'ok' : 'mismatch at ' + i + ' (' + (typeof p === 'string' ? p.length : p.byteLength) + ')');
};
window.videoStats = async () => {
  const stats = await state.pc.getStats();
  for (const r of stats.values()) if (r.type === 'inbound-rtp' && r.kind === 'video') return { packets: r.packetsReceived, bytes: r.bytesReceived, ssrc: r.ssrc };
  return null;
};
window.selectedSrtp = async () => {
  const stats = await state.pc.getStats();
  for (const r of stats.values()) if (r.type === 'transport') return { srtpCipher: r.srtpCipher, dtlsState: r.dtlsState, dtlsRole: r.dtlsRole };
  return null;
};
// A second channel, unordered with partial reliability, echoing into its own list.
window.openSecond = () => new Promise((res, rej) => {
  const dc = state.pc.createDataChannel('bulk', { ordered: false, maxRetransmits: 0, protocol: 'kelto-test' });
  dc.binaryType = 'arraybuffer';
  state.second = dc;
  state.secondReceived = [];
  dc.onmessage = (ev) => state.secondReceived.push(ev.data);
  dc.onopen = () => res(true);
  setTimeout(() => rej(new Error('second channel did not open')), 10000);
});
window.secondEcho = async (text) => {
  state.second.send(text);
  for (let i = 0; i < 200 && state.secondReceived.length === 0; i++) await new Promise(r => setTimeout(r, 20));
  return state.secondReceived[0];
};
window.closeChannel = () => state.dc.close();
window.secondState = () => state.second && state.second.readyState;
window.closeViewer = () => { if (state.pc) state.pc.close(); if (state.ws) state.ws.close(); };
window.localCandidates = () => state.localCandidates;
</script>`;

// One run of the viewer against one test peer.
class Session {
  constructor(browser, peerArgs, env = {}) {
    this.browser = browser;
    this.peerArgs = peerArgs;
    this.env = env;
  }

  get events() { return this.peer.events; }

  async start() {
    this.signal = await new SignalPage(VIEWER_PAGE).start();
    this.peer = new PeerProcess(peerBinary, this.peerArgs, this.env);
    this.signal.bridge(this.peer);
    this.page = await this.browser.newPage();
    await this.page.goto(this.signal.url);
  }

  // Waits until the peer has reported an event matching pred.
  waitPeer(pred, what, ms) { return this.peer.wait(pred, what, ms); }

  send(obj) { this.peer.send(obj); }

  async stop() {
    if (this.page) await this.page.evaluate(() => window.closeViewer()).catch(() => {});
    if (this.peer) await this.peer.stop();
    if (this.page) await this.page.close().catch(() => {});
    if (this.signal) await this.signal.stop();
  }
}

// Our answer carries a video section (the seam of the media part): RTP protected with the
// exported SRTP keys reaches the viewer, and its RTCP comes back through our unprotect.
function videoScenario(profile, cipher) {
  return async (browser) => {
    const s = new Session(browser, ['--video', profile]);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'state' && e.state === 'connected', 'connected');
      await s.page.evaluate(() => window.waitFor('pc:connected', 15000));
      const transport = await s.page.evaluate(() => window.selectedSrtp());
      assert.equal(transport.dtlsRole, 'server', 'we are the DTLS client');
      assert.equal(transport.dtlsState, 'connected');
      s.send({ type: 'send-rtp', count: 50 });
      const sent = await s.waitPeer((e) => e.type === 'rtp-sent', 'rtp sent');
      assert.equal(sent.count, 50);
      let stats = null;
      for (let i = 0; i < 100; i++) {
        stats = await s.page.evaluate(() => window.videoStats());
        if (stats && stats.packets >= 50) break;
        await sleep(50);
      }
      assert.ok(stats, 'the viewer has an inbound video stream');
      assert.equal(stats.packets, 50);
      assert.equal(stats.ssrc, 0x4b454c54);
      await s.waitPeer((e) => e.type === 'rtcp', 'rtcp from the viewer', 8000);
      assert.equal(transport.srtpCipher, cipher);
    } finally {
      await s.stop();
    }
  };
}

const scenarios = {
  // Connect with trickle, "control" opens, messages both ways, viewer closes the channel, our
  // side closes with no thread or fd left behind.
  async data(browser) {
    const s = new Session(browser, []);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'state' && e.state === 'connected', 'connected');
      const ch = await s.waitPeer((e) => e.type === 'channel', 'data channel');
      assert.equal(ch.label, 'control');
      assert.equal(ch.ordered, true);
      assert.equal(ch.id % 2, 1, 'the DTLS server opens channels on odd streams');
      await s.waitPeer((e) => e.type === 'channel-open' && e.label === 'control', 'open hook');
      await s.page.evaluate(() => window.waitFor('open', 15000));
      await s.page.evaluate(() => window.waitFor('pc:connected', 15000));
      const sizes = [0, 1, 65536, 262144];
      const results = await s.page.evaluate((sz) => window.echoRound(sz, 20000), sizes);
      assert.deepEqual(results, Array(sizes.length * 2).fill('ok'));
      const got = s.events.filter((e) => e.type === 'message').map((e) => `${e.binary ? 'b' : 't'}${e.size}`);
      assert.deepEqual(got, ['t0', 'b0', 't1', 'b1', 't65536', 'b65536', 't262144', 'b262144']);
      assert.equal(s.events.filter((e) => e.type === 'send-error').length, 0);
      assert.equal(ch.maxMessageSize, 262144, 'what the offer announces');
      // Larger than the viewer accepts: refused, nothing sent.
      s.send({ type: 'send-oversize' });
      const over = await s.waitPeer((e) => e.type === 'oversize', 'oversize');
      assert.equal(over.error, 'message larger than the peer accepts');
      // A second channel: unordered, partially reliable, with a protocol.
      await s.page.evaluate(() => window.openSecond());
      const second = await s.waitPeer((e) => e.type === 'channel' && e.label === 'bulk', 'second channel');
      assert.equal(second.ordered, false);
      assert.equal(second.protocol, 'kelto-test');
      assert.equal(second.reliability, 1);
      assert.equal(second.reliabilityParameter, 0);
      assert.notEqual(second.id, ch.id);
      assert.equal(await s.page.evaluate(() => window.secondEcho('hello')), 'hello');
      assert.equal(s.events.filter((e) => e.type === 'error').length, 0);
      const viewer = await s.page.evaluate(() => window.viewerState());
      assert.deepEqual(viewer.events.filter((e) => e.startsWith('sig-error')), [], 'signalling applied');
      // The viewer closes the channel: our close hook runs.
      await s.page.evaluate(() => window.closeChannel());
      await s.waitPeer((e) => e.type === 'channel-closed' && e.label === 'control', 'channel close');
      await s.page.evaluate(() => window.waitFor('dc-closed', 10000));
      const cands = s.events.filter((e) => e.type === 'candidate').map((e) => e.candidate);
      assert.ok(cands.length > 0, 'we trickled candidates');
      for (const c of cands) {
        assert.deepEqual(Object.keys(c), ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment']);
        assert.equal(c.usernameFragment, null);
        assert.match(c.candidate, /^candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host/);
      }
      await s.waitPeer((e) => e.type === 'gathering-complete', 'gathering complete');
      // Our side closes: the viewer sees the connection go, and nothing is left behind.
      s.send({ type: 'close' });
      const closed = await s.waitPeer((e) => e.type === 'closed', 'closed');
      assert.deepEqual(closed.threads, [], 'no thread left after close');
      assert.deepEqual(closed.fds, [], 'no fd left after close');
      assert.ok(s.events.some((e) => e.type === 'state' && e.state === 'closed'));
      // Our close aborts the association: the viewer's open channel closes at once, long
      // before its connectivity checks would time out.
      await until('the viewer\'s channel to close', () => s.page.evaluate(() => window.secondState() === 'closed'), 2000);
    } finally {
      await s.stop();
    }
  },

  // Our side closes a channel: the viewer's channel closes.
  async 'close-from-us'(browser) {
    const s = new Session(browser, []);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'channel', 'data channel');
      await s.page.evaluate(() => window.waitFor('open', 15000));
      s.send({ type: 'close-channel' });
      await s.page.evaluate(() => window.waitFor('dc-closed', 10000));
      await s.waitPeer((e) => e.type === 'channel-closed', 'channel close');
    } finally {
      await s.stop();
    }
  },


  // A new offer gets a new connection in the same process (SCTP and the network thread start
  // again after the first connection is gone).
  async 'one-after-another'(browser) {
    const s = new Session(browser, []);
    await s.start();
    try {
      for (let round = 0; round < 2; round++) {
        await s.page.evaluate(() => window.startViewer({}));
        await s.page.evaluate(() => window.waitFor('open', 15000));
        const results = await s.page.evaluate(() => window.echoRound([1, 65536], 10000));
        assert.deepEqual(results, ['ok', 'ok', 'ok', 'ok'], 'round ' + round);
        await s.page.evaluate(() => window.closeViewer());
        s.events.length = 0;
        s.send({ type: 'renew' });
        await s.waitPeer((e) => e.type === 'renewed', 'renewed');
        await s.page.reload();
      }
    } finally {
      await s.stop();
    }
  },

  // A connection that stays up (consent freshness, keep-alives): not in the default set; run
  // it by name, with KELTO_SOAK_SECONDS (default 45).
  async soak(browser) {
    const seconds = Number(process.env.KELTO_SOAK_SECONDS || 45);
    const s = new Session(browser, []);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({}));
      await s.page.evaluate(() => window.waitFor('open', 15000));
      const end = Date.now() + seconds * 1000;
      while (Date.now() < end) {
        await sleep(5000);
        assert.deepEqual(await s.page.evaluate(() => window.echoRound([16], 5000)), ['ok', 'ok']);
      }
      assert.ok(!s.events.some((e) => e.type === 'state' && e.state !== 'connecting' && e.state !== 'connected'),
        JSON.stringify(s.events.filter((e) => e.type === 'state')));
    } finally {
      await s.stop();
    }
  },

  // The viewer sends no candidate: ICE succeeds through peer-reflexive candidates.
  async 'no-candidates'(browser) {
    const s = new Session(browser, []);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({ sendCandidates: false }));
      await s.waitPeer((e) => e.type === 'state' && e.state === 'connected', 'connected');
      await s.page.evaluate(() => window.waitFor('open', 15000));
      const results = await s.page.evaluate(() => window.echoRound([1], 10000));
      assert.deepEqual(results, ['ok', 'ok']);
    } finally {
      await s.stop();
    }
  },

  // The offer's fingerprint does not match the viewer's certificate: the connection fails.
  async tamper(browser) {
    const s = new Session(browser, ['--tamper-fingerprint']);
    await s.start();
    try {
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'state' && e.state === 'failed', 'failed');
      assert.ok(!s.events.some((e) => e.type === 'state' && e.state === 'connected'));
      assert.ok(!s.events.some((e) => e.type === 'channel'));
    } finally {
      await s.stop();
    }
  },
};

function relayScenario(transport) {
  return async (browser) => {
    const turn = await startTurnServer(transport);
    if (!turn) {
      console.log(`SKIP relay-${transport}: turnserver not installed`);
      return;
    }
    // For TLS, our side trusts the test server's self-signed certificate, and nothing else.
    const env = turn.cert ? { SSL_CERT_FILE: turn.cert, SSL_CERT_DIR: turn.dir } : {};
    const s = new Session(browser, ['--relay', '--ice-server', turn.url, turn.user, turn.pass], env);
    try {
      await s.start();
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'state' && e.state === 'connected', 'connected', 20000);
      await s.page.evaluate(() => window.waitFor('open', 15000));
      const results = await s.page.evaluate(() => window.echoRound([1, 65536], 15000));
      assert.deepEqual(results, ['ok', 'ok', 'ok', 'ok']);
      const cands = s.events.filter((e) => e.type === 'candidate').map((e) => e.candidate.candidate);
      assert.ok(cands.length > 0);
      for (const c of cands) assert.match(c, / typ relay /, 'relay-only gathers relay candidates only');
    } finally {
      if (process.env.KELTO_TURN_LOG) console.log(turn.output());
      await s.stop();
      await turn.stop();
    }
  };
}
scenarios['video-gcm'] = videoScenario('--srtp-gcm', 'SRTP_AEAD_AES_128_GCM');
scenarios['video-cm'] = videoScenario('--srtp-cm', 'SRTP_AES128_CM_HMAC_SHA1_80');
// TURN over TLS to a server whose certificate is not trusted, or does not name the host:
// no relay candidate, no connection.
function untrustedRelayScenario(trust, san) {
  return async (browser) => {
    const turn = await startTurnServer('tls', san);
    if (!turn) {
      console.log('SKIP relay-tls: turnserver not installed');
      return;
    }
    const env = trust ? { SSL_CERT_FILE: turn.cert, SSL_CERT_DIR: turn.dir }
      : { SSL_CERT_FILE: path.join(turn.dir, 'none.pem'), SSL_CERT_DIR: turn.dir };
    const s = new Session(browser, ['--relay', '--ice-server', turn.url, turn.user, turn.pass], env);
    try {
      await s.start();
      await s.page.evaluate(() => window.startViewer({}));
      await s.waitPeer((e) => e.type === 'answer', 'answer');
      await sleep(3000);
      assert.ok(!s.events.some((e) => e.type === 'candidate'), 'no candidate gathered');
      assert.ok(!s.events.some((e) => e.type === 'state' && e.state === 'connected'));
    } finally {
      await s.stop();
      await turn.stop();
    }
  };
}
scenarios['relay-tls-untrusted'] = untrustedRelayScenario(false, 'DNS:localhost,IP:127.0.0.1');
scenarios['relay-tls-wrong-name'] = untrustedRelayScenario(true, 'DNS:turn.other.test');
scenarios['relay-udp'] = relayScenario('udp');
scenarios['relay-tcp'] = relayScenario('tcp');
scenarios['relay-tls'] = relayScenario('tls');

main(async () => {
  if (!peerBinary) throw new Error('usage: node rtc_interop.js <rtc_test_peer> [scenario...]');
  const names = chosen.length ? chosen : ['data', 'close-from-us', 'one-after-another', 'video-gcm', 'video-cm', 'no-candidates', 'tamper',
    'relay-udp', 'relay-tcp', 'relay-tls', 'relay-tls-untrusted', 'relay-tls-wrong-name'];
  await runScenarios(scenarios, names);
});
