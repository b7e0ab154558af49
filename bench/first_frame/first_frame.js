// Time to the first picture of a support session, through the real kelto-desk-core, the real
// ffmpeg capturing a private Xvfb display, and headless Chromium as the technician: from the
// viewer's offer to the first frame Chromium decodes, and from the user's approval to it, for
// both codecs. The encoder's own start-up (from its start to its first frame out) is measured
// in the same runs and taken out. Prints one JSON object per line: {"name", "value", "unit",
// "target", ...}. Every socket is on loopback.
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

// The real ffmpeg behind a wrapper that notes when the core starts it and its process id (the
// same process once the wrapper has handed over to ffmpeg).
function encoderWrapper(dir) {
  const exe = path.join(dir, 'ffmpeg-wrapper');
  const pidFile = path.join(dir, 'pid');
  fs.writeFileSync(exe, `#!/bin/sh
date +%s%N > '${pidFile}.new'
echo $$ >> '${pidFile}.new'
mv '${pidFile}.new' '${pidFile}'
exec ffmpeg "$@"
`, { mode: 0o755 });
  return {
    exe,
    // Resolves with {startedAt, firstFrameAt} (ms since the epoch) of the next encoder to
    // start: its start, and the moment it has written more than `headerBytes` (the first frame
    // follows the stream's header; standard output is all it writes at this log level), seen by
    // polling its I/O counters every millisecond.
    nextStart(headerBytes) {
      fs.rmSync(pidFile, { force: true });
      return new Promise((resolve, reject) => {
        const t0 = Date.now();
        let started = null;
        const timer = setInterval(() => {
          try {
            const written = (pid) => Number(/wchar: (\d+)/.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
            if (!started) {
              const [ns, pid] = fs.readFileSync(pidFile, 'utf8').trim().split('\n');
              // The counter carries the wrapper's own note from before it became ffmpeg.
              started = { startedAt: Number(ns) / 1e6, pid: Number(pid), base: written(Number(pid)) };
            }
            if (written(started.pid) > started.base + headerBytes) {
              clearInterval(timer);
              resolve({ startedAt: started.startedAt, firstFrameAt: Date.now() });
            }
          } catch {
            // Not started yet, or between the wrapper's files.
          }
          if (Date.now() - t0 > 20000) {
            clearInterval(timer);
            reject(new Error('no encoder output within 20 s'));
          }
        }, 1);
      });
    },
  };
}

async function measure(options) {
  requireTools('ffmpeg');
  const desktop = await new Desktop(1280, 720).start();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-first-frame-'));
  const wrapper = encoderWrapper(scratch);
  const browser = await launchChromium();
  const results = {};
  let s;
  try {
    s = await startScreenSession(browser, {
      core: options.files[0], input: options.files[1], display: desktop.display, approve: false,
      env: { TARVO_FFMPEG_PATH: wrapper.exe },
    });
    for (const [codec, [mime, headerBytes]] of Object.entries(CODECS)) {
      const runs = [];
      for (let r = 0; r < options.runs; r++) {
        if (r > 0 || codec !== 'h264') {
          // The previous session ends; the page joins the next one.
          const next = s.service.nextSession(15000);
          await s.core.call('session.disconnect');
          s.session = await next;
          await until('no encoder between sessions', () => s.encoders().length === 0, 5000);
          await s.page.reload();
          await join(s);
        }
        await s.page.evaluate((codecs) => { window.st.offerOnApproval = { codecs }; }, [mime]);
        const encoder = wrapper.nextStart(headerBytes);
        const approvedAt = await approve(s);
        const o = await s.decoded(0);
        if (o.stats.codec !== mime) throw new Error(`decoded ${o.stats.codec}, not ${mime}`);
        const { startedAt, firstFrameAt } = await encoder;
        runs.push({
          offerToFrame: o.firstFrameAt - o.sentAt,
          approvalToFrame: o.firstFrameAt - approvedAt,
          offerToEncoder: startedAt - o.sentAt,
          encoderStartup: firstFrameAt - startedAt,
        });
      }
      results[codec] = runs;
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
  for (const [codec, runs] of Object.entries(results)) {
    const of = (key) => runs.map((r) => r[key]);
    const startup = median(of('encoderStartup'));
    print({
      name: `first_frame_offer_to_decoded_${codec}`, value: round(median(of('offerToFrame'))), unit: 'ms', target: TARGET,
      limit: round(startup), limit_name: `ffmpeg ${codec} start-up to its first frame out`,
    });
    print({ name: `first_frame_approval_to_decoded_${codec}`, value: round(median(of('approvalToFrame'))), unit: 'ms', target: TARGET });
    print({
      name: `first_frame_offer_to_decoded_without_encoder_startup_${codec}`,
      value: round(median(runs.map((r) => r.offerToFrame - r.encoderStartup))), unit: 'ms', target: TARGET,
    });
    print({ name: `first_frame_offer_to_encoder_start_${codec}`, value: round(median(of('offerToEncoder'))), unit: 'ms', target: 'informative' });
    print({ name: `first_frame_encoder_startup_${codec}`, value: round(startup), unit: 'ms', target: 'informative' });
    const spread = (xs) => `${round(Math.min(...xs))}..${round(Math.max(...xs))}`;
    console.error(`${codec} over ${runs.length} runs: offer to frame ${spread(of('offerToFrame'))} ms, approval to frame ` +
      `${spread(of('approvalToFrame'))} ms, encoder start-up ${spread(of('encoderStartup'))} ms`);
  }
});
