// One control channel stalls for minutes: its input requests go to a kelto-input that never
// answers (each exchange is given up after 2 s and the helper killed), and its "clipboard.get"
// waits on a UI shell that never answers "clipboard.read" (its revision, whether it holds files
// and its text: three platform requests of 30 s each, in real time here). Meanwhile, on the
// same peer connection, the picture keeps being decoded, a second control channel opens and
// answers promptly, and the connection stays connected for longer than the liveness windows,
// both in Chromium and in the core's status. Afterwards nothing is left behind and the next
// session works. Run through tests/e2e/run_isolated.sh; exits 77 when Chromium is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, assertNoLeak, assertChildren, endAndNext, scratchDir, script, settled, until, sleep,
  LIVE_VP8_ENCODER } from './fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const DISCONNECTED = 'Conexão interrompida. Reconectando...';
// How long the stalled channel is watched: past the liveness windows of both ends.
const WATCH_MS = 65000;
const WINDOW_MS = 5000;
// A control round trip on the free channel must come back within this, every time.
const REPLY_MS = 4000;

// Lists one monitor, notes every request in `log`, and never answers an input request.
const hangingHelper = (log) => `while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
  esac
done`;

async function framesGrow(viewer, by, ms) {
  const start = await viewer.framesDecoded();
  await until(`${by} more decoded frames`, async () => (await viewer.framesDecoded()) >= start + by, ms);
}

test('a control channel stalled on a hanging helper and an unanswered clipboard read stops neither the picture, nor a second control channel, nor the connection', async () => {
  const dir = scratchDir();
  const helperLog = path.join(dir, 'helper.log');
  const browser = await launchBrowser();
  const env = {
    TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', LIVE_VP8_ENCODER),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', hangingHelper(helperLog)),
    // The 30 s platform time-out and the liveness windows run in real time.
    TARVO_TEST_TIME_SCALE: '1',
  };
  const platformRequests = [];
  try {
    await withCore(env, async ({ service, core, session: first }) => {
      // The UI shell never answers a clipboard read, and answers anything else.
      core.servePlatform((method) => {
        platformRequests.push(method);
        return method === 'clipboard.read' ? null : { ok: true, data: null };
      });
      // A first viewer connects and leaves: the WebRTC stack keeps some process-wide threads.
      let viewer = await Viewer.open(browser, service, first);
      await viewer.close();
      let session = await endAndNext(service, core, first);
      const baseline = await settled(core);

      viewer = await Viewer.open(browser, service, session);
      try {
        await framesGrow(viewer, 15, 15000);
        const from = core.mark();

        // Channel A stalls: input the helper never answers (2 s each), a clipboard read the
        // shell never answers (3 × 30 s), then more input behind it.
        await viewer.send({ type: 'key', event: 'down', vk: 65 });
        await viewer.send({ type: 'mouse', event: 'move', x: 10, y: 10 });
        await viewer.send({ type: 'mouse', event: 'down', button: 0, x: 10, y: 10 });
        await viewer.send({ type: 'clipboard.get', data: { request_id: 'stalled', files: true } });
        for (let i = 0; i < 10; i++) await viewer.send({ type: 'mouse', event: 'move', x: i, y: i });
        await viewer.send({ type: 'key', event: 'up', vk: 65 });
        await until('the helper given an input request',
          () => fs.existsSync(helperLog) && fs.readFileSync(helperLog, 'utf8').includes('"type":"key"'), 5000);
        await until('the clipboard read asked of the UI shell',
          () => platformRequests.includes('clipboard.read'), 15000);
        const stallStart = Date.now();

        // Channel B, opened during the stall on the same connection, answers at once. Every
        // window of the watch is checked; what went wrong is collected so that a failure shows
        // the whole course of the stall.
        const b = await viewer.openChannel('control');
        const problems = [];
        let rounds = 0;
        let statesSeen = (await viewer.states()).length;
        let linesSeen = from;
        const watchStart = Date.now();
        while (Date.now() - watchStart < WATCH_MS) {
          const windowStart = Date.now();
          const at = () => `${Math.round((Date.now() - stallStart) / 1000)} s into the stall`;
          const frames = await viewer.framesDecoded();

          const before = (await b.ofType('privacy.status')).length;
          await b.send({ type: 'privacy.get' });
          const answered = await until('privacy.status on the second channel',
            async () => (await b.ofType('privacy.status')).length > before, REPLY_MS).then(() => true, () => false);
          if (answered) rounds++;
          else problems.push(`${at()}: no privacy.status on the second channel within ${REPLY_MS} ms`);

          await sleep(Math.max(0, WINDOW_MS - (Date.now() - windowStart)));
          const now = await viewer.framesDecoded();
          if (!(now > frames)) problems.push(`${at()}: no frame decoded in ${WINDOW_MS} ms (${frames} -> ${now})`);
          const state = await viewer.connectionState();
          if (state !== 'connected') problems.push(`${at()}: the viewer's connection is ${state}`);
          const states = (await viewer.states()).slice(statesSeen);
          statesSeen += states.length;
          if (states.some((st) => st === 'disconnected' || st === 'failed')) {
            problems.push(`${at()}: the viewer's connection went ${states.join(', ')}`);
          }
          const statuses = core.lines.slice(linesSeen).filter((l) => l.kind === 'status').map((l) => l.text);
          linesSeen = core.mark();
          if (statuses.includes(DISCONNECTED)) problems.push(`${at()}: the core reported "${DISCONNECTED}"`);
          console.log(`${at()}: ${now - frames} frames, reply ${answered ? 'yes' : 'no'}, viewer ${state}, ` +
            `core statuses ${JSON.stringify(statuses)}`);
        }
        assert.deepEqual(problems, [], 'while channel A was stalled');
        assert.ok(rounds >= 12, `only ${rounds} round trips on the second channel`);

        // The stall really lasted: channel A still waits on the shell, which has been asked
        // again after each 30 s time-out, and the helper was restarted after each given-up input.
        assert.ok(platformRequests.filter((m) => m === 'clipboard.read').length >= 3,
          `clipboard reads asked: ${JSON.stringify(platformRequests)}`);
        // Its opening "clipboard.capabilities" aside, channel A has had no clipboard message.
        const answers = (await viewer.received())
          .filter((m) => m.type?.startsWith('clipboard.') && m.type !== 'clipboard.capabilities');
        assert.deepEqual(answers, [], 'channel A is still on its clipboard read');
        const inputs = fs.readFileSync(helperLog, 'utf8').split('\n')
          .filter((l) => l.includes('"type":"') && !l.includes('monitors'));
        assert.ok(inputs.length >= 3, `input requests the helper got: ${inputs.length}`);
        assert.ok(!core.kinds(from).includes('code'), 'the session survives');
        assert.equal((await core.call('state.get')).data.code, session.code);
      } finally {
        await viewer.close();
      }

      // Ending the session ends the stalled channel too; nothing is left behind.
      session = await endAndNext(service, core, session);
      await assertNoLeak(core, baseline, { children: 1 });
      await assertChildren(core, ['kelto-input']);

      // The next session streams and answers on its control channel.
      viewer = await Viewer.open(browser, service, session);
      try {
        await framesGrow(viewer, 15, 15000);
        const before = (await viewer.ofType('privacy.status')).length;
        await viewer.send({ type: 'privacy.get' });
        await until('privacy.status in the next session',
          async () => (await viewer.ofType('privacy.status')).length > before, REPLY_MS);
      } finally {
        await viewer.close();
      }
      await endAndNext(service, core, session);
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
