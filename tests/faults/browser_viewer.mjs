// The technician's viewer in headless Chromium, reduced to what the fault tests need: it joins a
// session of the local signalling service, offers receive-only video and the "control" data
// channel, and lets the test send any text or binary message on that channel and read what
// comes back. Every socket is on loopback (the tests run in a private network namespace).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const CHROMIUM = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';

// Why the browser tests cannot run here, or null.
export function browserMissing() {
  if (!fs.existsSync(CHROMIUM)) return 'no Chromium at ' + CHROMIUM;
  try {
    createRequire(new URL('../e2e/package.json', import.meta.url))('playwright-core');
  } catch {
    return "run 'npm ci' in tests/e2e first (scripts/setup.sh does)";
  }
  return null;
}

// True when this process runs in a network namespace of its own that has only the loopback
// interface, so that filtering its traffic touches nothing else.
export function isolatedNetwork() {
  const links = spawnSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' });
  if (links.status !== 0) return false;
  const names = links.stdout.trim().split('\n').map((l) => l.split(':')[1].trim());
  return names.length === 1 && names[0] === 'lo';
}

const PAGE = `<!doctype html><meta charset="utf-8"><title>viewer</title><script>
'use strict';
window.v = { received: [], notes: [], states: [] };
window.startViewer = async (code, policy, iceServers) => {
  try { (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach(t => t.stop()); } catch (e) { v.notes.push('gum:' + e); }
  const ws = new WebSocket('ws://' + location.host + '/ws/viewer?code=' + code + '&name=Ana&email=ana@example.test');
  await new Promise((res, rej) => { ws.onopen = res; ws.onerror = rej; });
  v.notes.push('joined');
  await new Promise((res) => ws.addEventListener('message', (ev) => {
    if (JSON.parse(ev.data).type === 'session.approved') res();
  }));
  v.notes.push('approved');
  const pc = new RTCPeerConnection({ iceServers: iceServers || [], iceTransportPolicy: policy || 'all' });
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.onconnectionstatechange = () => v.states.push(pc.connectionState);
  const dc = pc.createDataChannel('control');
  dc.binaryType = 'arraybuffer';
  dc.onmessage = (ev) => {
    if (typeof ev.data !== 'string') { v.received.push({ binary: ev.data.byteLength }); return; }
    try { v.received.push(JSON.parse(ev.data)); } catch (e) { v.notes.push('bad message: ' + ev.data.slice(0, 100)); }
  };
  dc.onclose = () => v.notes.push('dc-closed');
  pc.onicecandidate = (ev) => {
    if (ev.candidate && ev.candidate.candidate) ws.send(JSON.stringify({ type: 'webrtc.ice_candidate', candidate: ev.candidate.toJSON() }));
  };
  let chain = Promise.resolve();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    chain = chain.then(async () => {
      try {
        if (m.type === 'webrtc.answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        else if (m.type === 'webrtc.ice_candidate') await pc.addIceCandidate(m.candidate);
      } catch (e) { v.notes.push('sig-error:' + e); }
    });
  };
  await pc.setLocalDescription(await pc.createOffer());
  ws.send(JSON.stringify({ type: 'webrtc.offer', sdp: pc.localDescription.sdp }));
  v.notes.push('offered');
  await new Promise((res, rej) => {
    dc.onopen = res;
    setTimeout(() => rej(new Error('control channel not open; notes ' + v.notes.join(' | '))), 15000);
  });
  Object.assign(v, { pc, dc, ws });
};
// A further data channel on the same connection; resolves with its index once open.
window.openChannel = (label) => new Promise((res, rej) => {
  v.channels = v.channels || [];
  const ch = { dc: v.pc.createDataChannel(label), received: [] };
  const index = v.channels.push(ch) - 1;
  ch.dc.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    try { ch.received.push(JSON.parse(ev.data)); } catch (e) { v.notes.push('bad message: ' + ev.data.slice(0, 100)); }
  };
  ch.dc.onopen = () => res(index);
  setTimeout(() => rej(new Error('channel ' + label + ' not open in 10 s; state ' + ch.dc.readyState)), 10000);
});
window.sendText = (text) => v.dc.send(text);
window.closeControl = () => v.dc.close();
window.sendBytes = (bytes) => v.dc.send(new Uint8Array(bytes));
window.framesDecoded = async () => {
  let n = 0;
  (await v.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
  return n;
};
window.hangUp = () => { v.pc.close(); v.ws.close(); };
</script>`;

// Serves the page for the local signalling service's HTTP hook.
export function viewerPageHandler(req, res) {
  if (req.method !== 'GET' || !req.url.startsWith('/fault-viewer')) return false;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(PAGE);
  return true;
}

export async function launchBrowser() {
  const { chromium } = createRequire(new URL('../e2e/package.json', import.meta.url))('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ],
  });
  context.profile = profile;
  // Chromium may still be writing its profile as it closes.
  context.on('close', () => {
    try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* left in /tmp */ }
  });
  return context;
}

// Kills every process of the browser at once, as a crash or a power cut would: its peers hear
// nothing more, not even the closing of its connections.
export function killBrowser(context) {
  spawnSync('pkill', ['-KILL', '-f', '--', `--user-data-dir=${context.profile}`]);
}

// One viewer page joined to `session`: the core must run with automatic approval.
export class Viewer {
  static async open(browser, service, session, { policy, iceServers } = {}) {
    const viewer = new Viewer();
    viewer.page = await browser.newPage();
    await viewer.page.goto(`${service.origin}/fault-viewer`);
    viewer.page.setDefaultTimeout(20000);
    await Promise.race([
      viewer.page.evaluate(([code, p, ice]) => window.startViewer(code, p, ice), [session.code, policy, iceServers]),
      new Promise((_, reject) => setTimeout(() => reject(new Error('the viewer did not connect in 20 s')), 20000).unref()),
    ]);
    return viewer;
  }

  received() { return this.page.evaluate(() => window.v.received); }
  notes() { return this.page.evaluate(() => window.v.notes); }
  states() { return this.page.evaluate(() => window.v.states); }
  sendText(text) { return this.page.evaluate((t) => window.sendText(t), text); }
  send(obj) { return this.sendText(JSON.stringify(obj)); }
  sendBytes(bytes) { return this.page.evaluate((b) => window.sendBytes(b), [...bytes]); }
  framesDecoded() { return this.page.evaluate(() => window.framesDecoded()); }
  connectionState() { return this.page.evaluate(() => window.v.pc.connectionState); }
  // Closes the first "control" channel; the connection stays.
  closeControl() { return this.page.evaluate(() => window.closeControl()); }

  // Opens a further data channel labelled `label` on the same peer connection (fails when it is
  // not open within 10 s): {send(obj), received(), ofType(type, from)}.
  async openChannel(label) {
    const index = await this.page.evaluate((l) => window.openChannel(l), label);
    const page = this.page;
    const received = () => page.evaluate((i) => window.v.channels[i].received, index);
    return {
      send: (obj) => page.evaluate(([i, t]) => window.v.channels[i].dc.send(t), [index, JSON.stringify(obj)]),
      received,
      ofType: async (type, from = 0) => (await received()).slice(from).filter((m) => m.type === type),
    };
  }

  // The messages received from position `from` on whose type is `type`.
  async ofType(type, from = 0) {
    return (await this.received()).slice(from).filter((m) => m.type === type);
  }

  async count() { return (await this.received()).length; }

  async close() {
    await this.page.evaluate(() => window.hangUp()).catch(() => {});
    await this.page.close().catch(() => {});
  }
}

// A binary file chunk: kind 1 (data) with a sequence number and bytes, or kind 2 (end) with an
// optional sequence number.
export function chunk(kind, id, seq, data = Buffer.alloc(0)) {
  const head = Buffer.alloc(seq === undefined ? 5 : 9);
  head.writeUInt8(kind, 0);
  head.writeUInt32LE(id, 1);
  if (seq !== undefined) head.writeUInt32LE(seq, 5);
  return Buffer.concat([head, data]);
}
