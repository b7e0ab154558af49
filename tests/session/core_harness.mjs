// Runs the real kelto-desk-core as the UI shell does, against the local signalling service, and
// reads its JSON lines.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { startSignalServer } = require('../../tools/signal-server/server.js');

export const CORE = process.env.KELTO_DESK_CORE || 'build/bin/kelto-desk-core';
// The binary's timers run this many times faster than real time.
export const SCALE = 50;

// What a core on this machine must call its system, worked out here and not by the core: a Mac
// is "darwin" on "amd64" with its two permissions; Linux is "linux" with the machine's
// architecture in Go's naming and no permission.
const GO_ARCH = { x64: 'amd64', arm64: 'arm64', ia32: '386', arm: 'arm', ppc64: 'ppc64le', s390x: 's390x', riscv64: 'riscv64', loong64: 'loong64', mips64el: 'mips64le' };
export const THIS_MACHINE = os.platform() === 'darwin'
  ? { os: 'darwin', arch: 'amd64', inputPermission: 'accessibility', screenPermission: 'screen-recording' }
  : { os: os.platform(), arch: GO_ARCH[os.arch()] || os.arch(), inputPermission: '', screenPermission: '' };

// Every core's temporary folder goes when the test process ends, however the core ended.
const tmpDirs = new Set();
process.on('exit', () => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export class Core {
  // `readStdout: false` leaves the core's standard output unread, as a stuck UI shell does.
  // `captureStderr: true` keeps the first MiB of its standard error in `stderr`.
  constructor(env = {}, { readStdout = true, captureStderr = false } = {}) {
    this.lines = [];
    this.badLines = [];        // output lines that are not JSON
    this.waiters = [];
    this.hooks = [];           // called with every line as it arrives
    this.nextId = 100;
    // A private temporary folder, so that a test can tell whether the core left files behind.
    this.tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-core-'));
    tmpDirs.add(this.tmpDir);
    this.proc = spawn(CORE, [], {
      env: {
        PATH: process.env.PATH,
        HOME: process.env.HOME || '/tmp',
        TMPDIR: this.tmpDir,
        TARVO_PANEL_ORIGIN: 'http://127.0.0.1:9',
        TARVO_TEST_TIME_SCALE: String(SCALE),
        // Tests keep every ICE candidate on loopback.
        TARVO_ICE_LOCAL_ADDRESSES: '127.0.0.1',
        ...env,
      },
      stdio: ['pipe', 'pipe', captureStderr ? 'pipe' : 'inherit'],
    });
    this.pid = this.proc.pid;
    this.stderr = '';
    this.proc.stderr?.on('data', (chunk) => {
      if (this.stderr.length < 1 << 20) this.stderr += chunk.toString('utf8');
    });
    // Writes to a core that has gone are reported by the test's own checks, not as crashes.
    this.proc.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    if (!readStdout) return;
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        this.badLines.push(line);
        return;
      }
      if (msg.type === 'event' && msg.kind !== 'status' && typeof msg.text === 'string' &&
          /^[[{]/.test(msg.text)) {
        msg.data = JSON.parse(msg.text);
      }
      this.lines.push(msg);
      for (const hook of this.hooks) hook(msg);
      for (const w of [...this.waiters]) {
        if (w.index <= this.lines.length - 1 && w.pred(msg)) {
          this.waiters = this.waiters.filter((x) => x !== w);
          w.resolve(msg);
        }
      }
    });
  }

  // The first line from position `from` on for which `pred` holds.
  waitFor(pred, { from = 0, timeoutMs = 8000 } = {}) {
    const found = this.lines.slice(from).find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve, index: from };
      this.waiters.push(w);
      setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error('no such line within ' + timeoutMs + ' ms; last lines:\n' +
          this.lines.slice(-6).map((l) => JSON.stringify(l)).join('\n')));
      }, timeoutMs).unref();
    });
  }

  // Calls `fn` with every line from now on.
  onLine(fn) { this.hooks.push(fn); }

  // Answers the core's platform requests as a UI shell would: `handler(method, params)` returns
  // {ok, data} or null to leave a request unanswered.
  servePlatform(handler) {
    this.onLine((l) => {
      if (l.type !== 'event' || l.kind !== 'platform' || !l.data) return;
      const reply = handler(l.data.method, l.data.params);
      if (reply) this.send({ type: 'cmd', id: 0, method: 'platform.respond', params: { id: l.data.id, ...reply } });
    });
  }

  event(kind, opts) { return this.waitFor((l) => l.type === 'event' && l.kind === kind, opts); }
  status(text, opts) {
    return this.waitFor((l) => l.type === 'event' && l.kind === 'status' && l.text === text, opts);
  }
  mark() { return this.lines.length; }
  kinds(from = 0) { return this.lines.slice(from).filter((l) => l.type === 'event').map((l) => l.kind); }

  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }

  // Calls a method and resolves with its response.
  call(method, params, { timeoutMs = 8000 } = {}) {
    const id = this.nextId++;
    const from = this.mark();
    this.send({ type: 'cmd', id, method, ...(params === undefined ? {} : { params }) });
    return this.waitFor((l) => l.type === 'resp' && l.id === id, { from, timeoutMs });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.send({ type: 'cmd', id: 0, method: 'shutdown' });
      this.proc.stdin.end();
    }
    const exit = await this.exited;
    // stopAndCheck looks into the folder first and removes it itself.
    if (!this.checking) fs.rmSync(this.tmpDir, { recursive: true, force: true });
    return exit;
  }

  // What the running process holds: open descriptors, threads, resident and mapped memory in
  // KiB, and the processes it started that are still there (with their command lines).
  resources() {
    const dir = `/proc/${this.pid}`;
    const status = fs.readFileSync(`${dir}/status`, 'utf8');
    const rss = /VmRSS:\s+(\d+)/.exec(status);
    const vm = /VmSize:\s+(\d+)/.exec(status);
    return {
      fds: fs.readdirSync(`${dir}/fd`).length,
      threads: fs.readdirSync(`${dir}/task`).length,
      rssKiB: rss ? Number(rss[1]) : 0,
      vmKiB: vm ? Number(vm[1]) : 0,
      children: descendants(this.pid),
    };
  }

  // Stops the core and checks that it ended well: exit status 0, every process it started
  // gone, no file left in its temporary folder. Returns the problems found (empty when none).
  async stopAndCheck({ timeoutMs = 8000 } = {}) {
    const children = descendants(this.pid);
    this.checking = true;
    const exit = await Promise.race([
      this.stop(),
      new Promise((resolve) => setTimeout(() => resolve(null), timeoutMs).unref()),
    ]);
    const problems = [];
    if (exit === null) {
      problems.push(`no exit within ${timeoutMs} ms`);
      this.proc.kill('SIGKILL');
      await this.exited;
    } else if (exit.code !== 0) {
      problems.push(`exit ${JSON.stringify(exit)}`);
    }
    // A child is reaped or killed by the core before it exits, or at least loses its parent
    // and ends by itself shortly after.
    const deadline = Date.now() + 3000;
    let alive = children.filter((c) => isAlive(c.pid));
    while (alive.length > 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
      alive = alive.filter((c) => isAlive(c.pid));
    }
    for (const c of alive) {
      problems.push(`child ${c.pid} (${c.cmd}) still running`);
      try { process.kill(c.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
    const left = fs.readdirSync(this.tmpDir);
    if (left.length > 0) problems.push(`temporary files left: ${left.join(', ')}`);
    if (this.badLines.length > 0) problems.push(`non-JSON output: ${this.badLines[0].slice(0, 200)}`);
    fs.rmSync(this.tmpDir, { recursive: true, force: true });
    return problems;
  }
}

function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Every live process below `pid`, as {pid, cmd}.
export function descendants(pid) {
  const parentOf = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      parentOf.set(Number(name), Number(fields[1]));
    } catch { /* ended meanwhile */ }
  }
  const found = [];
  const todo = [pid];
  while (todo.length > 0) {
    const p = todo.pop();
    for (const [child, parent] of parentOf) {
      if (parent !== p) continue;
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0').join(' ').trim(); } catch { /* gone */ }
      found.push({ pid: child, cmd });
      todo.push(child);
    }
  }
  return found;
}

// A core connected to a fresh local service, waiting for its first session to be confirmed.
export async function startConnected(env = {}) {
  const service = await startSignalServer();
  const sessionCreated = service.nextSession();
  const core = new Core({ TARVO_SERVER_HTTP: service.origin, ...env });
  const session = await sessionCreated;
  // The confirmation ends with a state line showing the server online.
  await core.waitFor((l) => l.kind === 'state' && l.data.server === 'Online');
  return { service, core, session };
}

// A viewer joined to the session (raw WebSocket).
export async function joinViewer(service, code, name = 'Ana Técnica') {
  const { WebSocket } = require('../../tools/node_modules/ws');
  const ws = new WebSocket(`ws://127.0.0.1:${service.port}/ws/viewer?code=${code}&name=${encodeURIComponent(name)}&email=ana@example.test`);
  const received = [];
  ws.on('message', (d) => received.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  ws.received = received;
  ws.sendJSON = (m) => ws.send(JSON.stringify(m));
  return ws;
}
