// Runs the real kelto-desk-core as the UI shell does, against the local signalling service, and
// reads its JSON lines.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { startSignalServer } = require('../../tools/signal-server/server.js');

export const CORE = process.env.KELTO_DESK_CORE || 'build/bin/kelto-desk-core';
// The binary's timers run this many times faster than real time.
export const SCALE = 50;

export class Core {
  constructor(env = {}) {
    this.lines = [];
    this.waiters = [];
    this.nextId = 100;
    this.proc = spawn(CORE, [], {
      env: {
        PATH: process.env.PATH,
        HOME: process.env.HOME || '/tmp',
        TARVO_PANEL_ORIGIN: 'http://127.0.0.1:9',
        TARVO_TEST_TIME_SCALE: String(SCALE),
        ...env,
      },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.type === 'event' && msg.kind !== 'status' && typeof msg.text === 'string' &&
          /^[[{]/.test(msg.text)) {
        msg.data = JSON.parse(msg.text);
      }
      this.lines.push(msg);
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

  event(kind, opts) { return this.waitFor((l) => l.type === 'event' && l.kind === kind, opts); }
  status(text, opts) {
    return this.waitFor((l) => l.type === 'event' && l.kind === 'status' && l.text === text, opts);
  }
  mark() { return this.lines.length; }
  kinds(from = 0) { return this.lines.slice(from).filter((l) => l.type === 'event').map((l) => l.kind); }

  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }

  // Calls a method and resolves with its response.
  call(method, params) {
    const id = this.nextId++;
    const from = this.mark();
    this.send({ type: 'cmd', id, method, ...(params === undefined ? {} : { params }) });
    return this.waitFor((l) => l.type === 'resp' && l.id === id, { from });
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.send({ type: 'cmd', id: 0, method: 'shutdown' });
      this.proc.stdin.end();
    }
    return this.exited;
  }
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
