// Throughput of a file sent by the technician to the user, end to end: headless Chromium sends
// a file in 64 KiB chunks on the "control" data channel over loopback to the real
// kelto-desk-core (started by the development UI shell, which accepts the offer), which writes
// it to disk. The time runs from the first chunk handed to the data channel to the core's
// "file.done" at the viewer; the file on disk is checked against the bytes sent.
//
// Usage: node transfer_bench.js <kelto-desk-core> <kelto-input>
// Environment: KELTO_BENCH_TRANSFER_MIB (file size, default 64), KELTO_BENCH_TRANSFER_RUNS
// (files sent, default 3; the median is reported).
// Prints one JSON object per line on stdout (the rate, and the rate per CPU second of the core
// process); details go to stderr.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { Desktop, launchChromium, main } = require('../../tests/e2e/harness.js');
const { pattern, sha256, withSession } = require('../../tests/transfer/transfer_session.js');

const [core, input] = process.argv.slice(2).map((a) => path.resolve(a));
const MIB = Number(process.env.KELTO_BENCH_TRANSFER_MIB || 64);
const RUNS = Number(process.env.KELTO_BENCH_TRANSFER_RUNS || 3);
const CHUNK = 65536;

// KELTO_BENCH_TRANSFER_NO_VIDEO=1 gives the core an encoder path that does not exist, so no screen
// capture competes with the transfer for the CPU.
function benchEnv() {
  return process.env.KELTO_BENCH_TRANSFER_NO_VIDEO === '1' ? { TARVO_FFMPEG_PATH: '/nonexistent/ffmpeg' } : {};
}

// CPU seconds used so far (user + system) by one process, and by the browser: every process
// below this script's children named "chromium".
function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(') ') + 2).split(' ');
    return { comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / 100 };
  } catch {
    return null;
  }
}

function cpuSeconds(pid) {
  const st = procStat(pid);
  return st ? st.cpu : 0;
}

function browserCpuSeconds() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = procStat(name);
    if (st) all.set(Number(name), st);
  }
  const inBrowser = (pid) => {
    for (let p = pid, depth = 0; p > 1 && depth < 16; depth++) {
      const st = all.get(p);
      if (!st) return false;
      if (st.ppid === process.pid) return st.comm === 'chromium';
      p = st.ppid;
    }
    return false;
  };
  let total = 0;
  for (const [pid, st] of all) if (inBrowser(pid)) total += st.cpu;
  return total;
}

main(async () => {
  if (!core || !input) throw new Error('usage: node transfer_bench.js <kelto-desk-core> <kelto-input>');
  const desktop = await new Desktop(320, 240).start();
  process.on('exit', () => desktop.stop());
  const browser = await launchChromium();
  const rates = [];
  const perCpu = [];
  const browserPerCpu = [];
  try {
    await withSession({ browser, desktop, core, input, env: benchEnv() }, async (s) => {
      const size = MIB * 1024 * 1024;
      for (let run = 0; run < RUNS; run++) {
        const id = 900 + run;
        const cpu0 = cpuSeconds(s.shell.proc.pid);
        const browser0 = browserCpuSeconds();
        const { reply, ms } = await s.k(([i, n, c]) => window.xfer.sendFile({ id: i, name: `bench-${i}.bin`, size: n, mime: '' }, i, c), [id, size, CHUNK]);
        const cpu = cpuSeconds(s.shell.proc.pid) - cpu0;
        const browserCpu = browserCpuSeconds() - browser0;
        if (reply.type !== 'file.done') throw new Error('transfer failed: ' + JSON.stringify(reply));
        const saved = s.saved.get(id);
        if (sha256(fs.readFileSync(saved)) !== sha256(pattern(size, id))) throw new Error('the file on disk differs from the one sent');
        fs.rmSync(saved);
        const rate = size / 1e6 / (ms / 1000);
        rates.push(rate);
        perCpu.push(size / 1e6 / Math.max(cpu, 0.01));
        browserPerCpu.push(size / 1e6 / Math.max(browserCpu, 0.01));
        console.error(`run ${run + 1}: ${MIB} MiB in ${ms.toFixed(0)} ms = ${rate.toFixed(1)} MB/s; CPU used: the core ${cpu.toFixed(2)} s, the browser ${browserCpu.toFixed(2)} s`);
      }
    });
  } finally {
    await browser.close();
  }
  const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
  console.log(JSON.stringify({
    name: 'file_transfer_to_user_64k_chunks', value: Number(median(rates).toFixed(1)), unit: 'MB/s',
    target: '>= 50 MB/s', lower_is_better: false, limit: 50, limit_name: 'target',
  }));
  // What one core of the core process would carry: bytes per CPU second it spent, a figure that
  // the machine's other load does not lower.
  console.log(JSON.stringify({
    name: 'file_transfer_to_user_per_core_cpu_second', value: Number(median(perCpu).toFixed(1)), unit: 'MB/s',
    target: '>= 50 MB/s', lower_is_better: false,
  }));
  // The same for the sending browser, for comparison.
  console.log(JSON.stringify({
    name: 'file_transfer_browser_sender_per_cpu_second', value: Number(median(browserPerCpu).toFixed(1)), unit: 'MB/s',
    lower_is_better: false,
  }));
  process.exit(0);
});
