// Time to the first picture of a support session, through the real kelto-desk-core, the real
// ffmpeg capturing a private Xvfb display, and headless Chromium as the technician: from the
// viewer's offer to the first frame Chromium decodes, and from the user's approval to it, for
// both codecs. The encoder's own start-up (from its start to its first frame out) is measured
// in runs of their own and taken out. Prints one JSON object per line: {"name", "value",
// "unit", "target", ...}. Every socket is on loopback.
//
// Usage: node first_frame.js [--runs N] <kelto-desk-core> <kelto-input>
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, launchChromium, main, requireTools, until } = require('../../tests/e2e/harness.js');
const { startScreenSession, join, approve } = require('../../tests/screen/screen_session.js');

const TARGET = '< 1500 ms';
// The video MIME type of each codec, and the size of the header the encoder writes before its
// first frame (IVF's file header; Annex B starts with the first access unit).
const CODECS = { h264: ['video/H264', 0], vp8: ['video/VP8', 32] };

function parseArgs(argv) {
  const o = { runs: 5, files: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--runs') o.runs = Number(argv[++i]);
    else o.files.push(argv[i]);
  }
  if (o.files.length !== 2 || !(o.runs >= 1)) throw new Error('usage: node first_frame.js [--runs N] <kelto-desk-core> <kelto-input>');
  return o;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round = (x) => Number(x.toFixed(1));

// What the core starts as its encoder (TARVO_FFMPEG_PATH): a script that hands over to the real
// ffmpeg at once (plain runs), or to a relay (timed runs) that notes its own start, starts
// ffmpeg with the core's arguments, copies its standard output through and notes when ffmpeg
// started and when more than `headerBytes` had come out (the first frame follows the stream's
// header). The relay ends ffmpeg when it is stopped itself.
const RELAY_JS = `'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const [notes, headerBytes, ...args] = process.argv.slice(2);
const now = () => performance.timeOrigin + performance.now();
const relayAt = Number(process.env.KELTO_RELAY_STARTED_NS) / 1e6;
const spawnAt = now();
const child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'inherit'] });
let seen = 0;
child.stdout.on('data', (chunk) => {
  if (seen <= Number(headerBytes) && seen + chunk.length > Number(headerBytes)) {
    fs.writeFileSync(notes, JSON.stringify({ relayAt, spawnAt, firstFrameAt: now() }));
  }
  seen += chunk.length;
});
child.stdout.pipe(process.stdout);
process.stdout.on('error', () => child.kill('SIGKILL'));
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => child.kill('SIGKILL'));
child.on('exit', (code) => process.exit(code ?? 1));
`;

function encoderStandIn(dir) {
  const exe = path.join(dir, 'ffmpeg-stand-in');
  const notes = path.join(dir, 'notes.json');
  const header = path.join(dir, 'header-bytes');
  fs.writeFileSync(path.join(dir, 'relay.js'), RELAY_JS);
  fs.writeFileSync(exe, `#!/bin/sh
[ -f '${header}' ] || exec ffmpeg "$@"
KELTO_RELAY_STARTED_NS=$(date +%s%N) exec node '${dir}/relay.js' '${notes}' "$(cat '${header}')" "$@"
`, { mode: 0o755 });
  return {
    exe,
    plain() { fs.rmSync(header, { force: true }); },
    // Resolves with {relayAt, spawnAt, firstFrameAt} (ms since the epoch) of the next encoder.
    timed(headerBytes) {
      fs.rmSync(notes, { force: true });
      fs.writeFileSync(header, String(headerBytes));
      return until('the encoder\'s first frame', () => fs.existsSync(notes) && JSON.parse(fs.readFileSync(notes, 'utf8')), 20000);
    },
  };
}

async function measure(options) {
  requireTools('ffmpeg');
  const desktop = await new Desktop(1280, 720).start();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-first-frame-'));
  const encoder = encoderStandIn(scratch);
  const browser = await launchChromium();
  const results = {};
  let s;
  let first = true;
  // One session: the page joins it, the user approves, the page offers at once; resolves with
  // the page's record of the offer once a frame is decoded, and the time of the approval.
  const session = async (mime) => {
    if (!first) {
      // The previous session ends; the page joins the next one.
      const next = s.service.nextSession(15000);
      await s.core.call('session.disconnect');
      s.session = await next;
      await until('no encoder between sessions', () => s.encoders().length === 0, 5000);
      await s.page.reload();
      await join(s);
    }
    first = false;
    await s.page.evaluate((codecs) => { window.st.offerOnApproval = { codecs }; }, [mime]);
    const approvedAt = await approve(s);
    const o = await s.decoded(0);
    if (o.stats.codec !== mime) throw new Error(`decoded ${o.stats.codec}, not ${mime}`);
    return { o, approvedAt };
  };
  try {
    s = await startScreenSession(browser, {
      core: options.files[0], input: options.files[1], display: desktop.display, approve: false,
      env: { TARVO_FFMPEG_PATH: encoder.exe },
    });
    for (const [codec, [mime, headerBytes]] of Object.entries(CODECS)) {
      const plain = [];
      const timed = [];
      for (let r = 0; r < options.runs; r++) {
        encoder.plain();
        const { o, approvedAt } = await session(mime);
        plain.push({ offerToFrame: o.firstFrameAt - o.sentAt, approvalToFrame: o.firstFrameAt - approvedAt });

        const notes = encoder.timed(headerBytes);
        const t = (await session(mime)).o;
        const { relayAt, spawnAt, firstFrameAt } = await notes;
        timed.push({
          // Without the start of the relay and of ffmpeg up to its first frame out.
          withoutEncoder: t.firstFrameAt - t.sentAt - (firstFrameAt - relayAt),
          encoderStartup: firstFrameAt - spawnAt,
          encoderFrameToDecoded: t.firstFrameAt - firstFrameAt,
          offerToEncoderStart: relayAt - t.sentAt,
          offerToConnected: t.connectedAt - t.sentAt,
        });
      }
      results[codec] = { plain, timed };
    }
  } finally {
    const problems = s ? await s.close() : [];
    await browser.close().catch(() => {});
    desktop.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
    if (problems.length > 0) throw new Error('the core did not stop cleanly: ' + problems.join('; '));
  }
  return results;
}

main(async () => {
  const options = parseArgs(process.argv.slice(2));
  const results = await measure(options);
  const print = (o) => console.log(JSON.stringify(o));
  for (const [codec, { plain, timed }] of Object.entries(results)) {
    const m = (runs, key) => round(median(runs.map((r) => r[key])));
    const startup = m(timed, 'encoderStartup');
    print({
      name: `first_frame_offer_to_decoded_${codec}`, value: m(plain, 'offerToFrame'), unit: 'ms', target: TARGET,
      limit: startup, limit_name: `ffmpeg ${codec} start-up to its first frame out`,
    });
    print({ name: `first_frame_approval_to_decoded_${codec}`, value: m(plain, 'approvalToFrame'), unit: 'ms', target: TARGET });
    print({ name: `first_frame_offer_to_decoded_without_encoder_startup_${codec}`, value: m(timed, 'withoutEncoder'), unit: 'ms', target: TARGET });
    print({ name: `first_frame_encoder_startup_${codec}`, value: startup, unit: 'ms', target: 'informative' });
    print({ name: `first_frame_encoder_frame_to_decoded_${codec}`, value: m(timed, 'encoderFrameToDecoded'), unit: 'ms', target: 'informative' });
    print({ name: `first_frame_offer_to_encoder_start_${codec}`, value: m(timed, 'offerToEncoderStart'), unit: 'ms', target: 'informative' });
    const spread = (runs, key) => `${round(Math.min(...runs.map((r) => r[key])))}..${round(Math.max(...runs.map((r) => r[key])))}`;
    console.error(`${codec}, ${plain.length} runs each: offer to decoded ${spread(plain, 'offerToFrame')} ms, ` +
      `approval to decoded ${spread(plain, 'approvalToFrame')} ms, without encoder start-up ${spread(timed, 'withoutEncoder')} ms, ` +
      `encoder start-up ${spread(timed, 'encoderStartup')} ms, encoder frame to decoded ${spread(timed, 'encoderFrameToDecoded')} ms, ` +
      `offer to connected ${spread(timed, 'offerToConnected')} ms`);
  }
});
