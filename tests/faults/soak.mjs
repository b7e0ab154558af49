// Soak: one kelto-desk-core serves sessions back to back for a bounded time (KELTO_SOAK_SECONDS,
// default 600). Each session: a viewer in headless Chromium connects, the picture streams from a
// real VP8 encoder, input goes to the helper, the viewer reads and sets the clipboard and sends a
// file, then the session ends. After every session the core's descriptors, threads and resident
// memory are sampled, and its threads while streaming; the run fails if descriptors or threads
// grow, if the threads while streaming exceed MAX_STREAMING_THREADS, or if memory keeps growing.
// Run with scripts/soak.sh (inside a private network namespace).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, endAndNext, scratchDir, script, settled, until, GOOD_HELPER, LIVE_VP8_ENCODER } from './fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer, chunk } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}
const SECONDS = Number(process.env.KELTO_SOAK_SECONDS || 600);

// The core's threads between sessions, once a first peer connection has come and gone: the
// main thread, the command reader, the event relay, the session supervisor and its loop, the
// device agent, the input helper's flush timer, the network I/O thread and its name resolver,
// the waiting session's signalling reader, its closer and its media events worker, and GLib's
// worker ("gmain").
const IDLE_THREADS = 12;
// What one streaming session adds (one viewer, one control channel): the WebRTC network thread,
// the connection's media thread (incoming RTP/RTCP and every RTCP timer), the RTCP feedback
// task, the capture task, the encoder's standard error reader, and the control channel's worker
// and housekeeping. (In the first session GLib's worker is not there yet, and usrsctp's
// "SCTP iterator" is: the same count.)
const SESSION_THREADS = 7;
// The run fails if the core has more threads than this while a session streams.
const MAX_STREAMING_THREADS = IDLE_THREADS + SESSION_THREADS;

// The core's threads by name (/proc/<pid>/task/*/comm), as "name ×count" sorted by count.
function threadNames(pid) {
  const counts = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let name = '?';
    try { name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch { /* ended */ }
    counts.set(name, (counts.get(name) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
    .map(([name, n]) => `${name} ×${n}`).join(', ');
}

// The threads while streaming, the highest reading of each session.
const streaming = [];
function sampleStreaming(core, n) {
  const threads = core.resources().threads;
  const names = threadNames(core.pid);
  if (!streaming[n] || threads > streaming[n].threads) streaming[n] = { threads, names };
}


async function oneSession(browser, service, core, session, dir, n) {
  const viewer = await Viewer.open(browser, service, session);
  try {
    const start = await viewer.framesDecoded();
    await until('streaming', async () => (await viewer.framesDecoded()) > start + 15, 20000);
    sampleStreaming(core, n);
    for (let i = 0; i < 200; i++) await viewer.send({ type: 'mouse', event: 'move', x: i, y: i });
    await viewer.send({ type: 'key', event: 'down', vk: 65 });
    await viewer.send({ type: 'key', event: 'up', vk: 65 });
    await viewer.send({ type: 'text', text: 'olá ' + n });
    await viewer.send({ type: 'clipboard.get', data: { request_id: 'g' + n } });
    await until('clipboard.text', async () => (await viewer.ofType('clipboard.text')).some((m) => m.data.request_id === 'g' + n));
    await viewer.send({ type: 'clipboard.set', text: 'copiado ' + n, data: { request_id: 's' + n } });
    await until('clipboard.applied', async () => (await viewer.ofType('clipboard.applied')).length > 0);
    const body = Buffer.alloc(200000, n % 256);
    await viewer.send({ type: 'file.offer', data: { id: 1, name: `soak${n}.bin`, size: body.length } });
    await until('file.accept', async () => (await viewer.ofType('file.accept')).length > 0);
    for (let seq = 0; seq * 65536 < body.length; seq++) {
      await viewer.sendBytes(chunk(1, 1, seq, body.subarray(seq * 65536, (seq + 1) * 65536)));
    }
    await viewer.sendBytes(chunk(2, 1, Math.ceil(body.length / 65536)));
    await until('file.done', async () => (await viewer.ofType('file.done')).length > 0);
    sampleStreaming(core, n);
    fs.rmSync(path.join(dir, `soak${n}.bin`));
  } finally {
    await viewer.close();
  }
  return endAndNext(service, core, session);
}

const dir = scratchDir();
const browser = await launchBrowser();
const samples = [];
try {
  const env = {
    TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', LIVE_VP8_ENCODER),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', GOOD_HELPER), TARVO_TEST_TIME_SCALE: '1',
  };
  await withCore(env, async ({ service, core, session }) => {
    core.servePlatform((method, params) => {
      if (method === 'files.offer') return { ok: true, data: { accept: true, path: path.join(dir, params.name) } };
      if (method === 'clipboard.read') return { ok: true, data: { revision: 7, text: 'texto do usuário', files: [] } };
      return { ok: true, data: null };
    });
    const t0 = Date.now();
    for (let n = 1; Date.now() - t0 < SECONDS * 1000; n++) {
      session = await oneSession(browser, service, core, session, dir, n);
      const r = await settled(core);
      samples.push(r);
      console.log(`session ${n}: ${r.fds} descriptors, ${r.threads} threads, ${r.rssKiB} KiB resident, ` +
        `${r.children.length} child processes`);
      console.log(`  threads while streaming: ${streaming[n].threads} (${streaming[n].names})`);
      console.log(`  threads after the session: ${r.threads} (${threadNames(core.pid)})`);
    }
  }, { serviceOptions: { onHttp: viewerPageHandler } });
} finally {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

// The first sessions set up what the process keeps for good; from then on nothing may grow.
assert.ok(samples.length >= 4, `only ${samples.length} sessions ran`);
const warm = samples.slice(1);
const quarter = Math.max(1, Math.floor(warm.length / 4));
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const early = mean(warm.slice(0, quarter).map((s) => s.rssKiB));
const late = mean(warm.slice(-quarter).map((s) => s.rssKiB));
assert.ok(Math.max(...warm.map((s) => s.fds)) <= warm[0].fds, 'descriptors grew');
assert.ok(Math.max(...warm.map((s) => s.threads)) <= warm[0].threads, 'threads grew');
assert.ok(warm.every((s) => s.children.length <= 1), 'child processes left behind');
const peak = Math.max(...streaming.filter(Boolean).map((s) => s.threads));
assert.ok(peak <= MAX_STREAMING_THREADS,
  `${peak} threads while streaming, at most ${MAX_STREAMING_THREADS} expected`);
assert.ok(late < early + 8 * 1024, `resident memory grew from ${Math.round(early)} to ${Math.round(late)} KiB`);
console.log(`soak passed: ${samples.length} sessions; resident memory ${Math.round(early)} -> ${Math.round(late)} KiB`);
