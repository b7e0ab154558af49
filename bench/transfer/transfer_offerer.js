// Throughput of a file sent by the technician to the user, end to end, with a sender on our own
// WebRTC stack (transfer_sender) instead of a browser: the sender offers and joins the session
// through the local signalling service as the viewer page does, and sends files in 64 KiB
// chunks on the "control" channel over loopback to the real kelto-desk-core (started by the
// development UI shell, which accepts the offers into a folder), which writes them to disk. The
// time runs from the first chunk handed to the channel to the core's "file.done" (measured by
// the sender); each file on disk is compared (SHA-256) with the bytes sent. CPU time: the core
// process's from /proc around each file, the sender's as it reports it for the same span. The session runs
// twice: with the screen video streaming and without it.
//
// Usage: node transfer_offerer.js <transfer_sender> <kelto-desk-core> <kelto-input>
// Environment: KELTO_BENCH_TRANSFER_MIB (file size, default 64), KELTO_BENCH_TRANSFER_RUNS
// (files per session, default 3; medians are reported).
// Prints one JSON object per line on stdout; details go to stderr.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const { Desktop, main, skip, until } = require('../../tests/e2e/harness.js');

const ROOT = path.resolve(__dirname, '..', '..');
const [sender, core, input] = process.argv.slice(2).map((a) => path.resolve(a));
const MIB = Number(process.env.KELTO_BENCH_TRANSFER_MIB || 64);
const RUNS = Number(process.env.KELTO_BENCH_TRANSFER_RUNS || 3);

// CPU seconds (user + system) used so far by one process.
function cpuSeconds(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(') ') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch {
    return 0;
  }
}

function sha256File(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// The sender process: JSON lines in both directions.
class Sender {
  constructor(args) {
    this.events = [];
    this.waiters = [];
    this.log = [];
    this.proc = spawn(sender, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, TARVO_ICE_LOCAL_ADDRESSES: '127.0.0.1' } });
    this.exit = new Promise((res) => this.proc.on('exit', (code) => res(code)));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.log.push('sender> ' + line.slice(0, 200));
      let m;
      try { m = JSON.parse(line); } catch { return; }
      this.events.push(m);
      if (this.onEvent) this.onEvent(m);
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }

  wait(pred, what, ms = 30000) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const check = () => {
        const found = this.events.find(pred);
        if (!found) return false;
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      if (check()) return;
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timeout waiting for the sender's ${what}\n${this.log.slice(-30).join('\n')}`));
      }, ms);
      this.waiters.push(check);
    });
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.send({ type: 'close' });
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exit;
    clearTimeout(timer);
  }
}

// One session: the service and the UI shell with the core, the sender joined as the technician,
// RUNS files sent. Resolves with the runs' figures.
async function session(desktop, video) {
  const { WebSocket } = require(path.join(ROOT, 'tools', 'node_modules', 'ws'));
  const { startDemo } = require('../../tools/demo/demo.js');
  const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-core-tmp-'));
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-downloads-'));
  // Without video the core gets an encoder path that does not exist: no capture competes.
  const env = { TMPDIR: tmpdir, ...(video ? {} : { TARVO_FFMPEG_PATH: '/nonexistent/ffmpeg' }) };
  const demo = await startDemo({ port: 0, core, input, display: desktop.display, downloads, acceptFiles: true, env });
  const { shell } = demo;
  const saved = new Map();
  shell.on('file-saving', (f) => saved.set(f.name, f.path));
  const log = [];
  shell.on('stderr', (l) => log.push('core stderr: ' + l));
  let peer = null;
  let ws = null;
  const runs = [];
  try {
    const code = await until('session code', () => shell.code);
    const approval = new Promise((resolve) => shell.once('approval', resolve));
    const q = new URLSearchParams({ code, name: 'Técnica', email: '' });
    ws = new WebSocket(`${demo.service.origin.replace(/^http/, 'ws')}/ws/viewer?${q}`);
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const approved = new Promise((resolve) => ws.on('message', (data) => {
      let m;
      try { m = JSON.parse(String(data)); } catch { return; }
      if (m.type === 'session.approved') resolve();
      else if (m.type === 'webrtc.answer' && peer) peer.send({ type: 'answer', sdp: m.sdp });
      else if (m.type === 'webrtc.ice_candidate' && peer && m.candidate) peer.send({ type: 'candidate', candidate: m.candidate });
    }));
    await approval;
    const r = await shell.approve(true);
    if (!r.ok) throw new Error('approval refused: ' + JSON.stringify(r));
    await approved;
    peer = new Sender([]);
    peer.onEvent = (m) => {
      if (m.type === 'offer') ws.send(JSON.stringify({ type: 'webrtc.offer', sdp: m.sdp }));
      else if (m.type === 'candidate') ws.send(JSON.stringify({ type: 'webrtc.ice_candidate', candidate: m.candidate }));
      else if (m.type === 'error') log.push('sender error: ' + m.message);
    };
    await peer.wait((m) => m.type === 'open', 'open channel');
    await peer.wait((m) => m.type === 'control' && m.kind === 'clipboard.capabilities', 'first control message');
    const size = MIB * 1024 * 1024;
    for (let run = 0; run < RUNS; run++) {
      const id = 900 + run;
      const corePid = shell.proc.pid;
      const core0 = cpuSeconds(corePid);
      peer.send({ type: 'send', id, size, seed: id });
      const result = await peer.wait((m) => m.type === 'result' && m.id === id, 'result', 180000);
      const coreCpu = cpuSeconds(corePid) - core0;
      // The sender's own account: from its first chunk to the reply (making and hashing the
      // file come before).
      const senderCpu = result.cpu_s;
      if (result.reply !== 'file.done') throw new Error('transfer failed: ' + JSON.stringify(result));
      const file = saved.get(`bench-${id}.bin`);
      if (!file || (await sha256File(file)) !== result.sha256) throw new Error('the file on disk differs from the one sent');
      fs.rmSync(file);
      const mb = size / 1e6;
      const rate = mb / (result.ms / 1000);
      runs.push({ rate, coreCpu: (coreCpu * 100) / mb, senderCpu: (senderCpu * 100) / mb });
      console.error(`${video ? 'with video' : 'no video'}, run ${run + 1}: ${MIB} MiB in ${result.ms.toFixed(0)} ms = ${rate.toFixed(1)} MB/s; CPU: the core ${coreCpu.toFixed(2)} s, the sender ${senderCpu.toFixed(2)} s`);
    }
  } catch (e) {
    e.message += '\n--- log ---\n' + log.slice(-30).join('\n') + (peer ? '\n' + peer.log.slice(-20).join('\n') : '');
    throw e;
  } finally {
    if (peer) await peer.stop();
    if (ws) ws.close();
    await demo.stop();
    fs.rmSync(tmpdir, { recursive: true, force: true });
    fs.rmSync(downloads, { recursive: true, force: true });
  }
  return runs;
}

main(async () => {
  if (!sender || !core || !input) throw new Error('usage: node transfer_offerer.js <transfer_sender> <kelto-desk-core> <kelto-input>');
  if (!fs.existsSync(path.join(ROOT, 'tools', 'node_modules', 'ws'))) skip("run 'npm ci' in tools first (scripts/setup.sh does)");
  const desktop = await new Desktop(320, 240).start();
  process.on('exit', () => desktop.stop());
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const round = (v) => Number(v.toFixed(2));
  for (const video of [true, false]) {
    const runs = await session(desktop, video);
    const suffix = video ? 'with_video' : 'no_video';
    console.log(JSON.stringify({
      name: `file_transfer_own_sender_64k_chunks_${suffix}`, value: round(median(runs.map((r) => r.rate))), unit: 'MB/s',
      target: '>= 50 MB/s', lower_is_better: false, limit: 50, limit_name: 'target',
    }));
    console.log(JSON.stringify({
      name: `file_transfer_own_sender_core_cpu_per_100mb_${suffix}`, value: round(median(runs.map((r) => r.coreCpu))), unit: 'cpu s/100 MB',
      lower_is_better: true,
    }));
    console.log(JSON.stringify({
      name: `file_transfer_own_sender_sender_cpu_per_100mb_${suffix}`, value: round(median(runs.map((r) => r.senderCpu))), unit: 'cpu s/100 MB',
      lower_is_better: true,
    }));
  }
  process.exit(0);
});
