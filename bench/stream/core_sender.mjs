#!/usr/bin/env node
// The real kelto-desk-core as a sender of the side-by-side streaming benchmark (stream_bench
// --versus): the core runs as the UI shell runs it (tests/session/core_harness.mjs), against the
// local signalling service, approving the technician by itself; the technician is
// stream_bench's receiver, whose offer and candidates this program carries over the service's
// viewer WebSocket. The core's ffmpeg is stream_bench --replay-encoder, which writes the recorded
// stream at its frame rate for the window and measures the core (CPU, VmHWM of the whole
// process) over it. Every socket is on loopback.
//
// Usage: core_sender.mjs -core KELTO-DESK-CORE -replay STREAM-BENCH -codec vp8|h264 -file FILE
//            -fps N -kbps N -seconds S
// Standard input and output: JSON lines as the pion sender speaks them. In: {"type":"offer"},
// {"type":"close"}. Out: {"type":"answer"}, {"type":"candidate","candidate":"candidate:..."},
// {"type":"done","cpu_seconds","wall_seconds","peak_rss_kib","frames"}, {"type":"error"}.
// KELTO_CORE_SENDER_TRACE=1 copies the core's JSON lines to standard error.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^-/, '')] = process.argv[i + 1];
const say = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const fail = (message) => {
  say({ type: 'error', message });
  process.exitCode = 1;
};
for (const key of ['core', 'replay', 'codec', 'file', 'fps', 'kbps', 'seconds']) {
  if (!args[key]) {
    fail(`core_sender.mjs: -${key} missing`);
    process.exit(2);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error('timeout waiting for ' + what);
    await sleep(20);
  }
}

// The harness reads the core's path when it is loaded.
process.env.KELTO_DESK_CORE = path.resolve(args.core);
const { Core, startSignalServer, joinViewer } = await import('../../tests/session/core_harness.mjs');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-core-sender-'));
const notes = path.join(dir, 'notes.json');
const frames = Math.round(Number(args.seconds) * Number(args.fps));
const script = (name, body) => {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
  return file;
};
const q = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;
const ffmpeg = script('ffmpeg', `exec ${q(path.resolve(args.replay))} --replay-encoder ${q(args.codec)} ` +
  `${q(path.resolve(args.file))} ${q(args.fps)} ${frames} ${q(notes)} "$@"`);
// A kelto-input that lists one 1920x1080 monitor and accepts every request.
const helper = script('kelto-input', `while IFS= read -r line; do
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Bench","x":0,"y":0,"w":1920,"h":1080,"primary":true}]}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`);

const input = readline.createInterface({ input: process.stdin });
const fromBench = [];
let benchWaiter = null;
let closed = false;
input.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  fromBench.push(m);
  if (benchWaiter) benchWaiter();
});
input.on('close', () => {
  closed = true;
  if (benchWaiter) benchWaiter();
});
const nextFromBench = (type) => until(`"${type}" from stream_bench`, () => {
  const i = fromBench.findIndex((m) => m.type === type);
  if (i >= 0) return fromBench.splice(i, 1)[0];
  return closed ? { type: 'close' } : null;
}, 600000);

let service = null;
let core = null;
try {
  service = await startSignalServer();
  core = new Core({
    TARVO_SERVER_HTTP: service.origin,
    TARVO_AUTO_APPROVE: '1',
    TARVO_VIDEO_CODEC: args.codec,
    TARVO_VIDEO_FPS: String(args.fps),
    TARVO_VIDEO_BITRATE_KBPS: String(args.kbps),
    TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper,
    // Real time: the harness's default runs the core's timers faster.
    TARVO_TEST_TIME_SCALE: '1',
  }, { captureStderr: true });
  if (process.env.KELTO_CORE_SENDER_TRACE) core.onLine((l) => process.stderr.write('core> ' + JSON.stringify(l).slice(0, 300) + '\n'));
  const session = await until('a session', () => service.created[0], 15000);
  await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { timeoutMs: 15000 });
  const ws = await joinViewer(service, session.code);
  await until('approval', () => session.approved, 15000);
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.type === 'webrtc.answer') say({ type: 'answer', sdp: m.sdp });
    else if (m.type === 'webrtc.ice_candidate' && m.candidate) {
      const c = typeof m.candidate === 'string' ? m.candidate : m.candidate.candidate;
      if (c) say({ type: 'candidate', candidate: c });
    }
  });
  // The window opens once the core shows the connection up (its status "Conexão estabelecida.
  // Aguardando compartilhamento da tela…", then "Conectado" from the first frame on).
  const from = core.mark();
  const offer = await nextFromBench('offer');
  if (offer.type !== 'offer') throw new Error('stream_bench closed before its offer');
  ws.sendJSON({ type: 'webrtc.offer', sdp: offer.sdp });
  await core.waitFor((l) => l.type === 'event' && l.kind === 'status' &&
    (l.text.startsWith('Conexão estabelecida.') || l.text === 'Conectado'),
    { from, timeoutMs: 20000 });
  await sleep(100);
  fs.writeFileSync(notes + '.go', '');
  const window = Number(args.seconds) * 1000;
  await until('the replayed window', () => fs.existsSync(notes) || core.proc.exitCode !== null, window + 45000);
  if (!fs.existsSync(notes)) throw new Error('the core exited: ' + core.stderr.slice(-2000));
  const measured = JSON.parse(fs.readFileSync(notes, 'utf8'));
  say({ type: 'done', ...measured, write_errors: 0, held_bytes: 0 });
  await nextFromBench('close');
  ws.close();
} catch (e) {
  fail(String(e.message || e) + (core ? '\n--- core stderr ---\n' + core.stderr.slice(-3000) : ''));
} finally {
  // stream_bench gives this program a second after its input ends: the core gets most of it.
  if (core) {
    const stopped = await Promise.race([core.stop().then(() => true), sleep(700).then(() => false)]);
    if (!stopped) {
      core.proc.kill('SIGKILL');
      await core.exited;
    }
  }
  if (service) await service.close();
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit();
}
