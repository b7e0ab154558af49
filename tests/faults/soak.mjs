// Soak: one kelto-desk-core serves sessions back to back for a bounded time (KELTO_SOAK_SECONDS,
// default 600). Each session: a viewer in headless Chromium connects, the picture streams from a
// real VP8 encoder, input goes to the helper, the viewer reads and sets the clipboard and sends a
// file, then the session ends. After every session the core's descriptors, threads and resident
// memory are sampled; the run fails if descriptors or threads grow, or memory keeps growing.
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


async function oneSession(browser, service, core, session, dir, n) {
  const viewer = await Viewer.open(browser, service, session);
  try {
    const start = await viewer.framesDecoded();
    await until('streaming', async () => (await viewer.framesDecoded()) > start + 15, 20000);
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
assert.ok(late < early + 8 * 1024, `resident memory grew from ${Math.round(early)} to ${Math.round(late)} KiB`);
console.log(`soak passed: ${samples.length} sessions; resident memory ${Math.round(early)} -> ${Math.round(late)} KiB`);
