// Screen sharing through the real kelto-desk-core, end to end: the local signalling service, the
// core with the real kelto-input and the real ffmpeg capturing a private Xvfb display, and
// headless Chromium as the technician, which decodes the video. Each scenario runs its own core
// and ends by stopping it and checking that it exits cleanly with no process or temporary file
// left behind.
//
// Usage: node screen_e2e.js <scenario>... <kelto-desk-core> <kelto-input>
// Scenarios: h264, vp8, still_screen, reoffer, no_codec, encoder_failure, session_end.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const { Desktop, main, runScenarios, requireTools, sleep, until } = require('../e2e/harness.js');
const {
  CAPTURE_FAILED, NO_COMPATIBLE_CODEC, NEGOTIATION_FAILED, startScreenSession, join, approve, fakeEncoder,
} = require('./screen_session.js');

const WIDTH = 1280;
const HEIGHT = 720;
// The configured bitrate of the still-screen scenario (TARVO_VIDEO_BITRATE_KBPS, the default).
const STILL_KBPS = 8000;
const args = process.argv.slice(2);
const [coreBinary, inputBinary] = args.slice(-2);
const chosen = args.slice(0, -2);
let desktop;

// Runs fn with a started session and always stops the core; a failure carries the core's last
// lines and the page's records.
async function withSession(browser, options, fn) {
  const s = await startScreenSession(browser, {
    core: coreBinary, input: inputBinary, display: desktop.display, ...options,
  });
  let failure = null;
  try {
    await fn(s);
  } catch (e) {
    const page = await s.page.evaluate(() => ({
      errors: window.st.errors,
      offers: window.st.offers.map((_, i) => window.st.view(i)),
    })).catch(() => null);
    e.message += '\n--- core ---\n' + s.core.lines.slice(-25).map((l) => JSON.stringify(l).slice(0, 300)).join('\n') +
      '\n--- page ---\n' + JSON.stringify(page);
    failure = e;
  }
  const problems = await s.close();
  if (failure) throw failure;
  assert.deepEqual(problems, [], 'the core stops cleanly');
}

// The statuses of one capture run that reaches the technician's screen, in order.
function assertRunStatuses(statuses) {
  const preparing = statuses.indexOf('Preparando compartilhamento da tela…');
  const connected = statuses.indexOf('Conectado', preparing);
  assert.ok(preparing >= 0 && connected > preparing, 'statuses: ' + JSON.stringify(statuses));
  const between = statuses.slice(preparing + 1, connected);
  assert.ok(between.every((t) => t === 'Conexão estabelecida. Aguardando compartilhamento da tela…'),
    'statuses: ' + JSON.stringify(statuses));
}

// One offer, its answer and the video decoded in the codec the core chose.
function codecScenario({ env, mime, backend }) {
  return (browser) => withSession(browser, { env }, async (s) => {
    const from = s.core.mark();
    const i = await s.offer();
    const first = await s.decoded(i);
    const later = await s.decoded(i, first.stats.framesDecoded + 10);
    assert.equal(later.stats.codec, mime);
    assert.equal(later.stats.frameWidth, WIDTH);
    assert.equal(later.stats.frameHeight, HEIGHT);
    assert.equal(later.answers, 1);
    assert.equal(s.fromCore('webrtc.answer').length, 1);
    assertRunStatuses(s.statuses(from));
    const report = await until('the encoder report', async () => (await s.view(i)).encoder);
    assert.equal(report.backend, backend);
    assert.equal(s.events('capture.error').length, 0);
    // A feedback restart may be under way: never two encoders, and one soon.
    assert.ok(s.encoders().length <= 1, 'never two encoders');
    await until('one encoder running', () => s.encoders().length === 1, 5000);
  });
}

const scenarios = {
  h264: codecScenario({ env: {}, mime: 'video/H264', backend: 'ffmpeg-h264' }),
  vp8: codecScenario({ env: { TARVO_VIDEO_CODEC: 'vp8' }, mime: 'video/VP8', backend: 'ffmpeg-vp8' }),

  // A still desktop sends little, so Chromium's estimate sinks far below the configured bitrate
  // (a few hundred kbps); on this healthy link that is no reason to lower it. For a minute the
  // applied bitrate stays the configured one, and the first encoder stays the only one.
  still_screen: (browser) => withSession(browser, { env: { TARVO_VIDEO_BITRATE_KBPS: String(STILL_KBPS) } }, async (s) => {
    const pids = new Set();
    const reports = [];
    const poll = setInterval(() => {
      for (const e of s.encoders()) pids.add(e.pid);
    }, 20);
    try {
      const i = await s.offer();
      await s.decoded(i);
      const until60 = Date.now() + 60000;
      while (Date.now() < until60) {
        await sleep(2000);
        const r = (await s.view(i)).encoder;
        if (r) reports.push(r);
      }
      const last = reports[reports.length - 1];
      assert.ok(reports.length >= 20, 'encoder reports: ' + reports.length);
      assert.ok(reports.every((r) => r.configured_kbps === STILL_KBPS && r.target_kbps === STILL_KBPS),
        'applied bitrates: ' + JSON.stringify(reports.map((r) => [r.target_kbps, r.feedback.remb_kbps, r.feedback.state])));
      // The estimate really fell: the mend is what kept the bitrate.
      assert.ok(reports.some((r) => r.feedback.remb_kbps > 0 && r.feedback.remb_kbps < STILL_KBPS),
        'estimates: ' + JSON.stringify(reports.map((r) => r.feedback.remb_kbps)));
      assert.equal(pids.size, 1, 'encoder processes: ' + [...pids].join(' '));
      assert.notEqual(last.feedback.state, 'startup', JSON.stringify(last));
      const before = (await s.view(i)).stats.framesDecoded;
      await s.decoded(i, before + 10);
      assert.equal(s.events('capture.error').length, 0);
      assert.ok(!s.statuses().includes(CAPTURE_FAILED), 'no capture failure');
    } finally {
      clearInterval(poll);
    }
  }),

  // A second offer replaces the first: the old connection is closed by the core, each offer is
  // answered once, and the video of the second decodes while one encoder runs.
  reoffer: (browser) => withSession(browser, {}, async (s) => {
    const a = await s.offer();
    await s.decoded(a, 5);
    const b = await s.offer();
    const second = await s.decoded(b, 10);
    assert.equal(second.answers, 1);
    assert.equal(second.stats.codec, 'video/H264');
    await until('the first connection closed by the core', async () => {
      const old = await s.view(a);
      return old.dcClosed && ['closed', 'failed', 'disconnected'].includes(old.connectionState);
    });
    const old = await s.view(a);
    assert.equal(old.answers, 1);
    await sleep(500);
    assert.equal((await s.view(a)).stats.framesDecoded, old.stats.framesDecoded, 'the old connection gets no video');
    assert.equal(s.fromCore('webrtc.answer').length, 2);
    // A feedback restart may be under way: never two encoders, and one soon.
    assert.ok(s.encoders().length <= 1, 'never two encoders');
    await until('one encoder running', () => s.encoders().length === 1, 5000);
    assert.equal(s.events('capture.error').length, 0);
  }),

  // Offers the core cannot serve: the exact error, once, and no answer; the session goes on and
  // a usable offer afterwards is answered and decodes.
  no_codec: (browser) => withSession(browser, { env: { TARVO_VIDEO_CODEC: 'vp8' } }, async (s) => {
    const cases = [
      { what: 'VP9 only', offer: { codecs: ['video/VP9'] }, error: NO_COMPATIBLE_CODEC },
      { what: 'H.264 only while VP8 is preferred', offer: { codecs: ['video/H264'] }, error: NO_COMPATIBLE_CODEC },
      { what: 'the video section refused (port 0)', offer: { edit: "return sdp.replace(/^m=video \\d+/m, 'm=video 0');" }, error: NO_COMPATIBLE_CODEC },
      { what: 'not a session description', offer: { edit: "return 'nada de sdp';" }, error: NEGOTIATION_FAILED },
    ];
    for (const c of cases) {
      const from = s.core.mark();
      const answers = s.fromCore('webrtc.answer').length;
      const i = await s.offer(c.offer);
      const event = await s.core.event('capture.error', { from, timeoutMs: 10000 });
      assert.deepEqual(event.data, { message: c.error }, c.what);
      await sleep(500);
      assert.equal(s.events('capture.error', from).length, 1, c.what + ': one capture.error');
      assert.equal(s.statuses(from).at(-1), c.error, c.what + ': status');
      assert.equal(s.fromCore('webrtc.answer').length, answers, c.what + ': no answer');
      assert.equal((await s.view(i)).answers, 0, c.what + ': no answer at the page');
      assert.equal(s.encoders().length, 0, c.what + ': no encoder');
    }
    const good = await s.offer();
    const v = await s.decoded(good, 5);
    assert.equal(v.stats.codec, 'video/VP8');
    assert.equal(v.answers, 1);
  }),

  // Encoders that fail in different ways, each met by a new offer: every run reports the public
  // error once ("capture.error" and the status), the broken process is gone, and nothing
  // restarts it by itself.
  encoder_failure: (browser) => {
    const fake = fakeEncoder(os.tmpdir());
    const env = { PATH: `${fake.dir}:${process.env.PATH}` };
    return withSession(browser, { env }, async (s) => {
      const encoders = [
        { what: 'exits at once', body: "echo 'ffmpeg: no capture device' >&2; exit 1" },
        { what: 'writes a little garbage and ends', body: "yes 'not a video' | head -c 100000; exit 0" },
        { what: 'writes garbage without end', body: "exec yes 'not a video'" },
        { what: 'is killed by a signal', body: 'kill -9 $$' },
      ];
      const codecs = [['video/H264'], ['video/VP8']];
      for (const e of encoders) {
        for (const c of codecs) {
          const what = `an encoder that ${e.what} (${c[0]})`;
          fake.use(e.body);
          const from = s.core.mark();
          const i = await s.offer({ codecs: c });
          const event = await s.core.event('capture.error', { from, timeoutMs: 15000 });
          assert.deepEqual(event.data, { message: CAPTURE_FAILED }, what);
          // The answer went out before the encoder started, on another road than the event.
          await until(what + ': answered', async () => (await s.view(i)).answers === 1);
          await until(what + ': the encoder is gone', () => s.encoders().length === 0, 5000);
          assert.equal(s.statuses(from).at(-1), CAPTURE_FAILED, what + ': status');
        }
      }
      // The feedback timer and the reconnection hooks keep the last failure as it is.
      const from = s.core.mark();
      await sleep(3000);
      assert.equal(s.events('capture.error', from).length, 0, 'no new capture.error');
      assert.equal(s.encoders().length, 0, 'no encoder restarted');
      const errors = s.events('capture.error').length;
      assert.equal(errors, encoders.length * codecs.length, 'one capture.error per run');
    }).finally(() => fake.remove());
  },

  // The end of a session releases its media: no encoder, and the core holds no more descriptors
  // or threads than between the first two sessions; the next session streams again.
  session_end: (browser) => withSession(browser, {}, async (s) => {
    const usage = () => {
      const r = s.core.resources();
      return { fds: r.fds, threads: r.threads, files: fs.readdirSync(s.core.tmpDir).length };
    };
    // The user ends the session that streams to offer i: the page hears of it, the core closes
    // the connection and stops the encoder, and the next session comes.
    const endSession = async (i) => {
      const code = s.session.code;
      const next = s.service.nextSession(15000);
      assert.equal((await s.core.call('session.disconnect')).ok, true);
      await until('the page hears of the end', () => s.page.evaluate(() => window.st.ended));
      await until('the connection closed by the core', async () => {
        const v = await s.view(i);
        return v.dcClosed && v.connectionState !== 'connected';
      });
      s.session = await next;
      assert.notEqual(s.session.code, code);
      await until('no encoder after the end', () => s.encoders().length === 0, 5000);
      await until('the next session connected', () => s.session.client);
    };
    const stream = async () => {
      const i = await s.offer();
      await s.decoded(i, 10);
      assert.equal(s.encoders().length, 1);
      return i;
    };
    await endSession(await stream());
    // Between sessions: what a waiting session holds.
    await sleep(500);
    const baseline = usage();

    // A second session in a fresh page, streamed and ended the same way.
    await s.page.reload();
    await join(s);
    await approve(s);
    const i = await stream();
    assert.ok(usage().threads > baseline.threads, 'a streaming session runs more threads');
    await endSession(i);
    await until(`resources back to ${JSON.stringify(baseline)}`, () => {
      const now = usage();
      return now.fds <= baseline.fds && now.threads <= baseline.threads && now.files <= baseline.files;
    }, 5000).catch((e) => {
      e.message += ': ' + JSON.stringify(usage());
      throw e;
    });
  }),
};

main(async () => {
  if (!coreBinary || !inputBinary || chosen.length === 0) {
    throw new Error('usage: node screen_e2e.js <scenario>... <kelto-desk-core> <kelto-input>');
  }
  requireTools('ffmpeg');
  await runScenarios(scenarios, chosen, {
    async before() {
      desktop = await new Desktop(WIDTH, HEIGHT).start();
      process.on('exit', () => desktop.stop());
    },
  });
});
