// A technician who reconnects, again and again, in one session: each new connection (a new
// offer, replacing the running one or coming after the viewer closed its own) gets a working
// control channel and a picture, nobody is shown a capture failure, the core's threads do not
// grow, and kelto-input is asked to release what was pressed once per end of the technician's
// input and twice at the session's end. Headless Chromium through tests/e2e/run_isolated.sh;
// exits 77 when Chromium is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, endAndNext, scratchDir, script, settled, until, LIVE_VP8_ENCODER }
  from './fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const CAPTURE_FAILED = 'Não foi possível iniciar a imagem. Confira a autorização de compartilhamento ' +
  'e os componentes de captura, depois reconecte o atendimento.';
const RELEASE = '{"type":"release"}';

// A kelto-input that notes every request in `log`, lists one monitor and accepts everything.
const recordingHelper = (log) => `while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`;

async function withViewers(encoder, body) {
  const dir = scratchDir();
  const log = path.join(dir, 'requests');
  const requests = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8',
    TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', encoder),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', recordingHelper(log)) };
  const browser = await launchBrowser();
  try {
    await withCore(env, (ctx) => body({ ...ctx, browser, requests }),
      { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Sends a key press through `send` and waits until the helper has it; returns the position of
// its request in the helper's log.
async function keyReaches(requests, send, vk) {
  await send({ type: 'key', event: 'down', vk });
  const line = `{"type":"key","event":"down","vk":${vk}}`;
  await until(`key ${vk} at the helper`, () => requests().includes(line));
  return requests().indexOf(line);
}

const releasesBetween = (requests, from, to) =>
  requests().slice(from + 1, to).filter((l) => l === RELEASE).length;

test('seven connections in one session: each has control and a picture, no capture failure is shown, the threads do not grow', async () => {
  await withViewers(LIVE_VP8_ENCODER, async ({ service, core, session, browser, requests }) => {
    const from = core.mark();
    const threads = [];
    let previous = null;
    for (let i = 1; i <= 7; i++) {
      // Even connections come after the viewer closed its own (as a reloaded page does); odd ones
      // replace the one before while it still runs.
      if (previous && i % 2 === 0) {
        await previous.close();
        previous = null;
      }
      const viewer = await Viewer.open(browser, service, session);
      if (previous) await previous.close();
      await keyReaches(requests, (m) => viewer.send(m), 64 + i);
      await until(`connection ${i}'s picture`, async () => (await viewer.framesDecoded()) > 0, 15000);
      threads.push((await settled(core)).threads);
      previous = viewer;
    }
    // The technician leaves; the session's end waits for the capture, so whatever it would have
    // reported is in the output before the next session.
    await previous.close();
    await endAndNext(service, core, session);
    const lines = core.lines.slice(from);
    assert.deepEqual(lines.filter((l) => l.kind === 'capture.error').map((l) => l.text), []);
    assert.equal(lines.some((l) => l.kind === 'status' && l.text === CAPTURE_FAILED), false);
    // From the second connection on (the stack keeps a few threads from its first), each live
    // connection holds the same threads.
    assert.ok(threads.slice(2).every((n) => n <= threads[1]), `threads per connection: ${threads}`);
  });
});

test('release requests: one when a connection is replaced, one when the viewer closes its control channel, one when it leaves, two at the session\'s end', async () => {
  await withViewers('exec sleep 600', async ({ service, core, session, browser, requests }) => {
    const first = await Viewer.open(browser, service, session);
    const a = await keyReaches(requests, (m) => first.send(m), 65);
    const second = await Viewer.open(browser, service, session);
    const b = await keyReaches(requests, (m) => second.send(m), 66);
    assert.equal(releasesBetween(requests, a, b), 1, 'a replaced connection');
    await first.close();

    await second.closeControl();
    await until('the release', () => releasesBetween(requests, b, Infinity) > 0);
    const another = await second.openChannel('control');
    const c = await keyReaches(requests, another.send, 67);
    assert.equal(releasesBetween(requests, b, c), 1, 'a control channel the viewer closed');

    const next = await endAndNext(service, core, session);
    const ended = requests().length;
    assert.equal(releasesBetween(requests, c, ended), 2, 'the session\'s end');
    await second.close();

    // The viewer of the next session leaves: its channel and its connection end together.
    const third = await Viewer.open(browser, service, next);
    const d = await keyReaches(requests, (m) => third.send(m), 68);
    await third.close();
    await until('the release', () => releasesBetween(requests, d, Infinity) > 0);
    await endAndNext(service, core, next);
    assert.equal(releasesBetween(requests, d, requests().length), 3,
      'a viewer that left, then the session\'s end');
  });
});
