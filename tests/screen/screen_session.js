// One support session of the real kelto-desk-core with screen sharing, driven from both ends:
// the core as the UI shell runs it (JSON lines, through the session tests' core harness), the
// local signalling service, and a technician's page in headless Chromium that opens as many
// peer connections as a test wants, each with its own offer, and records what each one gets:
// answers, connection states, decoded frames with their codec and size, control messages and
// the time of the offer and of the first decoded frame. Used by the screen tests and the
// first-frame benchmark. Every socket is on loopback.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { until } = require('../e2e/harness.js');
const { startSignalServer } = require('../../tools/signal-server/server.js');

// The public capture error text, shown for every encoder failure.
const CAPTURE_FAILED =
  'Não foi possível iniciar a imagem. Confira a autorização de compartilhamento e os componentes de captura, depois reconecte o atendimento.';
const NO_COMPATIBLE_CODEC =
  'O visualizador não oferece um codec de vídeo compatível. Atualize o aplicativo do técnico e reconecte.';
const NEGOTIATION_FAILED =
  'Não foi possível negociar a conexão de vídeo. Atualize os aplicativos e reconecte o atendimento.';

// The technician's side, in the page. Peer connections are never closed by the page, so that a
// test can see what the core does with an old one. An answer or a
// candidate from the core belongs to the latest offer.
function pageScript() {
  const now = () => performance.timeOrigin + performance.now();
  const st = {
    ws: null,
    approvedAt: 0,
    offerOnApproval: null,   // the options of an offer sent as soon as the session is approved
    ended: false,
    offers: [],
    errors: [],
  };
  window.st = st;
  const send = (m) => st.ws.send(JSON.stringify(m));
  const current = () => st.offers[st.offers.length - 1];

  st.join = (service, code) => new Promise((resolve, reject) => {
    const q = new URLSearchParams({ code, name: 'Ana Técnica', email: 'ana@example.test' });
    const ws = new WebSocket(`ws://${service}/ws/viewer?${q}`);
    st.ws = ws;
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('viewer socket failed'));
    let chain = Promise.resolve();
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      chain = chain.then(() => onSignal(m)).catch((e) => st.errors.push(String(e)));
    };
  });

  async function onSignal(m) {
    const o = current();
    if (m.type === 'session.approved') {
      st.approvedAt = now();
      if (st.offerOnApproval) await st.offer(st.offerOnApproval);
    } else if (m.type === 'session.ended') {
      st.ended = true;
    } else if (m.type === 'webrtc.answer' && o) {
      o.answers++;
      if (o.answers === 1) {
        o.answeredAt = now();
        await o.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      }
    } else if (m.type === 'webrtc.ice_candidate' && o && o.answers > 0 && m.candidate && m.candidate.candidate) {
      await o.pc.addIceCandidate(m.candidate);
    }
  }

  // A media permission lets Chromium hand out loopback host candidates.
  st.grantMedia = async () => {
    try {
      (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach((t) => t.stop());
    } catch (e) {
      st.errors.push('getUserMedia: ' + e);
    }
  };

  // Opens a peer connection and sends its offer. codecs: the video MIME types to offer (all
  // of Chromium's when absent); edit: the text of a function body (sdp) => sdp applied to the
  // offer as sent. Returns the offer's index.
  st.offer = async ({ codecs, edit } = {}) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const o = {
      pc, answers: 0, answeredAt: 0, sentAt: 0, connectedAt: 0, firstPacketAt: 0, firstFrameAt: 0, states: [], control: [],
      encoder: null, dcOpen: false, dcClosed: false, stats: null, held: [],
    };
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    if (codecs) {
      const all = RTCRtpReceiver.getCapabilities('video').codecs;
      transceiver.setCodecPreferences(all.filter((c) => codecs.includes(c.mimeType)));
    }
    const dc = pc.createDataChannel('control');
    dc.onopen = () => { o.dcOpen = true; };
    dc.onclose = () => { o.dcClosed = true; };
    dc.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      const m = JSON.parse(ev.data);
      if (m.type === 'video.encoder') o.encoder = m.data;
      else o.control.push(m.type);
    };
    pc.onconnectionstatechange = () => {
      o.states.push(pc.connectionState);
      if (pc.connectionState === 'connected' && !o.connectedAt) o.connectedAt = now();
    };
    pc.onicecandidate = (ev) => {
      // Only loopback candidates leave the page: the core must not try another address.
      if (!ev.candidate || !['127.0.0.1', '::1'].includes(ev.candidate.address)) return;
      const m = { type: 'webrtc.ice_candidate', candidate: ev.candidate.toJSON() };
      if (o.sentAt) send(m); else o.held.push(m);
    };
    await pc.setLocalDescription(await pc.createOffer());
    let sdp = pc.localDescription.sdp;
    if (edit) sdp = new Function('sdp', edit)(sdp);
    st.offers.push(o);
    o.sentAt = now();
    send({ type: 'webrtc.offer', sdp });
    for (const m of o.held.splice(0)) send(m);
    watch(o);
    return st.offers.length - 1;
  };

  // Polls the receiver's statistics: often until the first decoded frame, then now and then.
  function watch(o) {
    const tick = async () => {
      if (o.pc.signalingState === 'closed') return;
      let inbound = null;
      let codec = '';
      try {
        const report = await o.pc.getStats();
        report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
        if (inbound && inbound.codecId && report.get(inbound.codecId)) codec = report.get(inbound.codecId).mimeType;
      } catch {
        return;
      }
      if (inbound) {
        o.stats = {
          framesDecoded: inbound.framesDecoded || 0, frameWidth: inbound.frameWidth || 0,
          frameHeight: inbound.frameHeight || 0, codec, bytesReceived: inbound.bytesReceived || 0,
        };
        if (!o.firstPacketAt && o.stats.bytesReceived > 0) o.firstPacketAt = now();
        if (!o.firstFrameAt && o.stats.framesDecoded > 0) o.firstFrameAt = now();
      }
      setTimeout(tick, o.firstFrameAt ? 200 : 5);
    };
    tick();
  }

  // The offer's record without its live objects; null before the offer is sent.
  st.view = (i) => {
    if (!st.offers[i]) return null;
    const { pc, held, ...rest } = st.offers[i];
    return { ...rest, connectionState: pc.connectionState };
  };
}

const PAGE_HTML = `<!doctype html><meta charset="utf-8"><title>screen test</title>
<script>(${pageScript.toString()})();</script>`;

// The page comes from a server of its own, not from the signalling service: the browser keeps
// spare connections to the origin of its pages, and those would hold the service open.
async function startPageServer() {
  const server = http.createServer((req, res) => {
    const page = req.method === 'GET' && new URL(req.url, 'http://127.0.0.1').pathname === '/';
    res.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page ? PAGE_HTML : undefined);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

let harness = null;
// The session tests' harness for the real binary (an ES module).
async function coreHarness(coreBinary) {
  if (!harness) {
    process.env.KELTO_DESK_CORE = coreBinary;
    harness = await import('../session/core_harness.mjs');
  }
  return harness;
}

// A fresh signalling service and core, a page joined to the core's first session and approved.
// options: core, input (the binaries), display (X display), env (extra settings for the core),
// approve (default true).
async function startScreenSession(browser, options) {
  const { Core, descendants } = await coreHarness(options.core);
  const service = await startSignalServer();
  const pages = await startPageServer();
  const created = service.nextSession();
  const core = new Core({
    TARVO_SERVER_HTTP: service.origin,
    TARVO_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    TARVO_NATIVE_INPUT_PATH: options.input,
    TARVO_TEST_TIME_SCALE: '1',
    DISPLAY: options.display,
    ...(options.env || {}),
  });
  const s = {
    service, core, page: null, session: null, descendants,
    // Everything the core's session sent on the signalling socket.
    fromCore: (type) => s.session.fromClient.filter((m) => m.type === type),
    events: (kind, from = 0) => core.lines.slice(from).filter((l) => l.type === 'event' && l.kind === kind),
    statuses: (from = 0) => s.events('status', from).map((l) => l.text),
    // The encoder processes the core runs now.
    encoders: () => descendants(core.pid).filter((c) => !/kelto-input/.test(c.cmd)),
    offer: (opts) => s.page.evaluate((o) => window.st.offer(o), opts || {}),
    view: (i) => s.page.evaluate((n) => window.st.view(n), i),
    // Waits until offer i has decoded more than `frames` frames; returns its record.
    decoded: (i, frames = 0, ms = 20000) => until(`offer ${i}: more than ${frames} decoded frames`, async () => {
      const v = await s.view(i);
      return v && v.stats && v.stats.framesDecoded > frames ? v : null;
    }, ms),
    // The core, the page and the service go; returns the problems the core's stop found.
    async close() {
      if (s.page) await s.page.close().catch(() => {});
      const problems = await core.stopAndCheck();
      await service.close();
      await pages.close();
      return problems;
    },
  };
  try {
    s.session = await created;
    s.page = await browser.newPage();
    await s.page.goto(pages.url);
    await join(s);
    if (options.approve !== false) await approve(s);
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

// The page (new or reloaded) joins the core's current session.
async function join(s) {
  await s.page.evaluate(() => window.st.grantMedia());
  await s.page.evaluate(([service, code]) => window.st.join(service, code), [`127.0.0.1:${s.service.port}`, s.session.code]);
}

// Approves the technician who asked to join; resolves with the time of the request (ms since
// the epoch) once the page has heard of the approval.
async function approve(s) {
  const pending = await until('the approval request', async () => {
    const state = (await s.core.call('state.get')).data;
    return state.approval_pending && state.code === s.session.code ? state : null;
  });
  const id = pending.approval_id;
  const at = Date.now();
  const r = await s.core.call('session.approve', { approval_id: id, accept: true });
  if (!r.ok) throw new Error('approval refused: ' + JSON.stringify(r));
  await until('the page hears of the approval', () => s.page.evaluate(() => window.st.approvedAt > 0));
  return at;
}

// A stand-in for ffmpeg in a private folder: a shell script whose body is read from a file at
// each start, so that one core can meet several kinds of broken encoder in turn. Returns
// {dir, path, use(body), remove()}.
function fakeEncoder(tmpRoot) {
  const dir = fs.mkdtempSync(path.join(tmpRoot, 'kelto-fake-ffmpeg-'));
  const body = path.join(dir, 'body.sh');
  const exe = path.join(dir, 'ffmpeg');
  fs.writeFileSync(exe, `#!/bin/sh\n. '${body}'\n`, { mode: 0o755 });
  return {
    dir,
    path: exe,
    use(text) { fs.writeFileSync(body, text + '\n'); },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

module.exports = {
  CAPTURE_FAILED, NO_COMPATIBLE_CODEC, NEGOTIATION_FAILED, startScreenSession, join, approve, fakeEncoder,
};
