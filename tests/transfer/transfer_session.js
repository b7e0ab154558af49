// One support session through the real kelto-desk-core for the clipboard and file tests and the
// transfer benchmark: the local signalling service with the viewer page, the development UI
// shell running the core with a temporary directory of its own, and headless Chromium joined as
// the technician. Page helpers speak the file and clipboard messages on the viewer's "control"
// channel directly, so a test can send any chunk it likes. Every socket is on loopback.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { skip, until } = require('../e2e/harness.js');

const ROOT = path.resolve(__dirname, '..', '..');

// The same pseudo-random bytes in Node and in the page (xorshift32, one byte per step).
const PATTERN_JS = `function pattern(size, seed) {
  const b = new Uint8Array(size);
  let x = (seed >>> 0) || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    b[i] = x & 0xff;
  }
  return b;
}`;
// eslint-disable-next-line no-new-func
const patternBytes = new Function(`${PATTERN_JS}; return pattern;`)();

function pattern(size, seed) {
  return Buffer.from(patternBytes(size, seed).buffer);
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Installed in the viewer page as window.xfer. Files are made in the page from a seed so that
// megabytes never cross the automation channel.
const PAGE_HELPERS_JS = `(() => {
  ${PATTERN_JS}
  const k = window.kelto;
  const files = new Map();
  const lowWater = 1 << 20;
  function frame(kind, id, seq, data) {
    const msg = new Uint8Array(9 + (data ? data.length : 0));
    const view = new DataView(msg.buffer);
    view.setUint8(0, kind);
    view.setUint32(1, id, true);
    view.setUint32(5, seq, true);
    if (data) msg.set(data, 9);
    return msg;
  }
  function drained(dc) {
    if (dc.bufferedAmount <= lowWater) return Promise.resolve();
    return new Promise((resolve) => dc.addEventListener('bufferedamountlow', resolve, { once: true }));
  }
  async function hex(bytes) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  let requests = 0;
  window.xfer = {
    offer(data) { k.control({ type: 'file.offer', data }); },
    cancel(id) { k.control({ type: 'file.cancel', data: { id } }); },
    makeFile(id, size, seed) { files.set(id, pattern(size, seed)); },
    // Sends data chunks of a file made by makeFile: chunks [from, to) of chunkSize bytes, each
    // with its index as sequence number unless seqs names them. Resolves once all are queued.
    async send(id, { chunkSize = 65536, from = 0, to, seqs } = {}) {
      const dc = k.dc;
      const bytes = files.get(id);
      const count = Math.ceil(bytes.length / chunkSize);
      const last = to === undefined ? count : Math.min(to, count);
      dc.bufferedAmountLowThreshold = lowWater;
      for (let i = from; i < last; i++) {
        await drained(dc);
        const seq = seqs ? seqs[i - from] : i;
        dc.send(frame(1, id, seq, bytes.subarray(i * chunkSize, (i + 1) * chunkSize)));
      }
      return last;
    },
    end(id, seq) { k.dc.send(seq === undefined ? frame(2, id, 0).subarray(0, 5) : frame(2, id, seq)); },
    raw(bytes) { k.dc.send(new Uint8Array(bytes)); },
    // Offers a file, sends it whole once accepted and ends it; resolves with the final reply
    // ("file.done" or "file.error") and the time from the first chunk to that reply.
    async sendFile(offer, seed, chunkSize = 65536) {
      files.set(offer.id, pattern(offer.size, seed));
      const replied = (types) => k.received.find((m) => types.includes(m.type) && m.data && m.data.id === offer.id);
      const wait = (types, ms) => new Promise((resolve, reject) => {
        const t0 = performance.now();
        const tick = () => {
          const m = replied(types);
          if (m) return resolve(m);
          if (performance.now() - t0 > ms) return reject(new Error('no ' + types.join('/') + ' for ' + offer.id));
          setTimeout(tick, 2);
        };
        tick();
      });
      this.offer(offer);
      const accepted = await wait(['file.accept', 'file.error'], 30000);
      if (accepted.type !== 'file.accept') return { reply: accepted, ms: 0 };
      const t0 = performance.now();
      const chunks = await this.send(offer.id, { chunkSize });
      this.end(offer.id, chunks);
      const reply = await wait(['file.done', 'file.error'], 120000);
      return { reply, ms: performance.now() - t0 };
    },
    // Sends one clipboard request and resolves with the reply that echoes its request id.
    request(type, data = {}, text) {
      const request_id = 'q' + (++requests);
      k.control({ type, data: { ...data, request_id }, ...(text === undefined ? {} : { text }) });
      return new Promise((resolve, reject) => {
        const t0 = performance.now();
        const tick = () => {
          const m = k.received.find((x) => x.data && x.data.request_id === request_id);
          if (m) return resolve(m);
          if (performance.now() - t0 > 30000) return reject(new Error('no reply to ' + type));
          setTimeout(tick, 5);
        };
        tick();
      });
    },
    // Pulls one file of a clipboard manifest in chunks of chunkSize; resolves with the count of
    // chunks, the size, the SHA-256 and whether the last chunk carried the end-of-file flag.
    async pull(manifest, file, chunkSize = 16384) {
      const parts = [];
      let offset = 0;
      let eof = false;
      while (!eof) {
        const m = await this.request('clipboard.file.read', { manifest_id: manifest, id: file.id, offset, length: chunkSize });
        if (m.type !== 'clipboard.file.chunk') throw new Error('read: ' + JSON.stringify(m));
        if (m.data.offset !== offset) throw new Error('chunk at ' + m.data.offset + ', asked ' + offset);
        const bytes = Uint8Array.from(atob(m.data.base64), (c) => c.charCodeAt(0));
        parts.push(bytes);
        offset += bytes.length;
        eof = m.data.eof;
        if (!eof && bytes.length !== chunkSize) throw new Error('short chunk of ' + bytes.length + ' bytes before the end');
      }
      const all = new Uint8Array(offset);
      let at = 0;
      for (const p of parts) { all.set(p, at); at += p.length; }
      return { chunks: parts.length, size: offset, sha256: await hex(all) };
    },
    replies(id) {
      return k.received.filter((m) => m.type && m.type.startsWith('file.') && m.data && m.data.id === id).map((m) => m.type === 'file.error' ? 'file.error:' + m.data.code : m.type);
    },
  };
})();`;

// Starts the service, the UI shell with the core and a viewer page, and walks the session to an
// open control channel. options: browser, desktop (a harness Desktop), core, input, env (extra
// variables for the core), initScript (runs in the viewer page before the page's own scripts),
// viewerUrlFor (maps the service's viewer address to the one the browser opens, for a browser
// that reaches the service through a forwarder).
// The UI shell answers "files.offer" through `onOffer(offer)`, which returns true (save in the
// downloads folder), false (decline), an answer object for the platform reply's "data", or
// 'hold' (the test answers later through `answer`).
async function openSession({ browser, desktop, core, input, env = {}, initScript = null, viewerUrlFor = (url) => url }) {
  if (!fs.existsSync(path.join(ROOT, 'tools', 'node_modules', 'ws'))) skip("run 'npm ci' in tools first (scripts/setup.sh does)");
  const { startDemo } = require('../../tools/demo/demo.js');
  const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-core-tmp-'));
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-downloads-'));
  let demo;
  try {
    demo = await startDemo({
      port: 0, core, input, display: desktop.display, downloads, acceptFiles: false,
      env: { TMPDIR: tmpdir, ...env },
    });
  } catch (e) {
    fs.rmSync(tmpdir, { recursive: true, force: true });
    fs.rmSync(downloads, { recursive: true, force: true });
    throw e;
  }
  const { shell } = demo;
  const log = [];
  const session = {
    demo, shell, tmpdir, downloads, log, page: null,
    offers: [],          // every "files.offer" the UI shell was asked, with its platform id
    saved: new Map(),    // transfer id -> path the UI shell chose
    held: new Map(),     // transfer id -> offer waiting for `answer`
    onOffer: () => true,
  };
  shell.on('event', (kind, data) => log.push(`${kind} ${typeof data === 'string' ? data : JSON.stringify(data)}`.slice(0, 300)));
  shell.on('stderr', (l) => log.push('core stderr: ' + l));
  shell.on('file-saving', (f) => log.push('saving ' + JSON.stringify(f)));
  session.answer = async (offer, decision) => {
    session.held.delete(offer.params.id);
    shell.fileOffers.delete(offer.id);
    if (decision === true || decision === false) {
      if (decision) shell.once('file-saving', (f) => session.saved.set(offer.params.id, f.path));
      return shell.answerFileOffer(offer.id, offer.params, decision);
    }
    return shell.respond(offer.id, true, decision);
  };
  // The platform request itself carries both ids: the request's and the transfer's.
  shell.on('platform', (req) => {
    if (req.method !== 'files.offer') return;
    const offer = { id: req.id, params: req.params };
    session.offers.push(offer);
    const decision = session.onOffer(offer.params);
    if (decision === 'hold') session.held.set(offer.params.id, offer);
    else session.answer(offer, decision);
  });

  const page = await browser.newPage();
  session.page = page;
  if (initScript) await page.addInitScript(initScript);
  page.on('console', (m) => log.push('page: ' + m.text()));
  session.k = (fn, arg) => page.evaluate(fn, arg);
  try {
    const code = await until('session code', () => shell.code);
    session.code = code;
    const approval = new Promise((resolve) => shell.once('approval', resolve));
    await page.goto(`${viewerUrlFor(demo.viewerUrl)}?code=${code}&join=1&gum=1&name=${encodeURIComponent('Técnica')}`);
    await approval;
    const approved = await shell.approve(true);
    if (!approved.ok) throw new Error('approval refused: ' + JSON.stringify(approved));
    await until('control channel', () => session.k(() => window.kelto.controlOpen && window.kelto.received.some((m) => m.type === 'clipboard.capabilities')), 30000);
    await page.evaluate(PAGE_HELPERS_JS);
  } catch (e) {
    await closeSession(session).catch(() => {});
    throw withLog(e, session);
  }
  return session;
}

// Adds the session's recent log to an error.
function withLog(e, session) {
  e.message += '\n--- log ---\n' + session.log.slice(-40).join('\n');
  return e;
}

// Ends the session's page, core and service and removes its folders; resolves with the core's
// exit.
async function closeSession(session) {
  if (session.page) await session.page.close().catch(() => {});
  const r = await session.demo.stop();
  fs.rmSync(session.tmpdir, { recursive: true, force: true });
  fs.rmSync(session.downloads, { recursive: true, force: true });
  return r;
}

// Runs body(session) in a new session and always closes it; the core must exit with status 0.
async function withSession(options, body) {
  const session = await openSession(options);
  let failure = null;
  try {
    await body(session);
  } catch (e) {
    failure = withLog(e, session);
  }
  const exit = await closeSession(session);
  if (failure) throw failure;
  if (exit.code !== 0) throw new Error('kelto-desk-core exited with ' + JSON.stringify(exit));
}

module.exports = { PATTERN_JS, pattern, sha256, openSession, closeSession, withSession };
