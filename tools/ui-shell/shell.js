'use strict';
// The development UI shell: starts kelto-desk-core as the desktop application does, reads its
// JSON lines, answers its platform requests (the X clipboard through xclip, file offers saved
// into a folder) and drives it with the UI methods (approval, automatic approval, chat,
// disconnect). Used by the terminal front-end (main.js) and scripted by the demo test.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

// Runs a program with `input` on its standard input; resolves with {code, stdout}. Output is
// bounded; the program is killed after `timeoutMs`. With `output` false its standard output is
// not read and the result comes when it exits (xclip -i leaves a child behind that owns the
// selection and would keep an output pipe open).
function run(cmd, args, { input, env, timeoutMs = 5000, output = true } = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(cmd, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', output ? 'pipe' : 'ignore', 'ignore'] });
    } catch (e) {
      resolve({ code: -1, stdout: Buffer.alloc(0), error: e });
      return;
    }
    const chunks = [];
    let size = 0;
    if (output) {
      child.stdout.on('data', (c) => {
        size += c.length;
        if (size <= 8 << 20) chunks.push(c);
      });
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      resolve({ code: -1, stdout: Buffer.alloc(0), error });
    });
    child.on(output ? 'close' : 'exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout: Buffer.concat(chunks) });
    });
    if (input !== undefined) {
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}

// The X clipboard (the CLIPBOARD selection) through xclip. Files travel as a text/uri-list.
// The revision is derived from the content, so it changes exactly when the content does.
class XClipboard {
  constructor(env = process.env) {
    this.env = env;
  }

  async targets() {
    const r = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], { env: this.env });
    return r.code === 0 ? r.stdout.toString().split('\n').map((s) => s.trim()).filter(Boolean) : [];
  }

  async read() {
    const targets = await this.targets();
    let files = [];
    if (targets.includes('text/uri-list')) {
      const r = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'text/uri-list'], { env: this.env });
      if (r.code === 0) {
        files = r.stdout.toString().split(/\r?\n/).map((s) => s.trim())
          .filter((s) => s.startsWith('file://'))
          .map((s) => decodeURIComponent(new URL(s).pathname));
      }
    }
    let text = '';
    if (files.length === 0 && targets.some((t) => t === 'UTF8_STRING' || t === 'STRING' || t.startsWith('text/plain'))) {
      const r = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'UTF8_STRING'], { env: this.env });
      if (r.code === 0) text = r.stdout.toString('utf8');
    }
    const digest = crypto.createHash('sha256').update(JSON.stringify([text, files])).digest();
    return { revision: digest.readUInt32BE(0), text, files };
  }

  // Places text or files; xclip stays in the background as the selection owner. xclip returns
  // once a child of its own holds the content, and that child may not own the selection yet:
  // the write is done only when a read gives the new content back.
  async write({ text, files }) {
    let r;
    const want = Array.isArray(files) ? { text: '', files } : { text: String(text ?? ''), files: [] };
    if (Array.isArray(files)) {
      // Each path segment escaped whole: '#', '?' and '%' in a name stay part of the path.
      const list = files.map((f) => 'file://' + f.split('/').map(encodeURIComponent).join('/')).join('\r\n') + '\r\n';
      r = await run('xclip', ['-selection', 'clipboard', '-i', '-t', 'text/uri-list'], { input: list, env: this.env, output: false });
    } else {
      r = await run('xclip', ['-selection', 'clipboard', '-i'], { input: want.text, env: this.env, output: false });
    }
    if (r.code !== 0) throw new Error(r.error ? r.error.message : 'xclip failed');
    const same = (got) => got.text === want.text && JSON.stringify(got.files) === JSON.stringify(want.files);
    for (let tries = 0; !same(await this.read()); tries++) {
      if (tries >= 100) throw new Error('the clipboard did not take the new content');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

class UiShell extends EventEmitter {
  // options: core (path of kelto-desk-core), env (its environment), autoApprove (bool or
  // undefined to leave it to the core), downloads (folder for accepted files),
  // acceptFiles (true: accept every offer into `downloads`; false: ask through the
  // 'file-offer' event and wait for answerFile), clipboard (an XClipboard or a stand-in).
  constructor(options) {
    super();
    this.options = options;
    this.clipboard = options.clipboard || new XClipboard(options.env);
    this.state = {};
    this.code = '';
    this.status = '';
    this.tech = null;
    this.approval = null;
    this.chat = [];
    this.lines = [];
    this.nextId = 1;
    this.pending = new Map();      // command id -> resolve
    this.fileOffers = new Map();   // platform request id -> offer params
  }

  start() {
    const core = this.options.core;
    // In its own process group: a Ctrl-C in the terminal reaches the shell, which stops the core
    // with "shutdown"; if the shell dies, the end of the core's standard input stops it.
    this.proc = spawn(core, [], { env: this.options.env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.on('error', (e) => this.emit('error', e));
    this.proc.stdin.on('error', () => {});
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => this.onLine(l));
    readline.createInterface({ input: this.proc.stderr }).on('line', (l) => this.emit('stderr', l));
    if (this.options.autoApprove !== undefined) this.setAutoApprove(this.options.autoApprove);
    return this;
  }

  onLine(line) {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    this.lines.push(msg);
    if (this.lines.length > 2000) this.lines.splice(0, 1000);
    if (msg.type === 'resp') {
      const resolve = this.pending.get(msg.id);
      if (resolve) {
        this.pending.delete(msg.id);
        resolve(msg);
      }
      return;
    }
    if (msg.type !== 'event') return;
    let data = msg.text;
    if (typeof data === 'string' && /^[[{]/.test(data)) {
      try { data = JSON.parse(data); } catch { /* keep the text */ }
    }
    switch (msg.kind) {
      case 'state':
        this.state = data;
        break;
      case 'status':
        this.status = data;
        break;
      case 'code':
        this.code = data;
        if (data === '') { this.tech = null; this.approval = null; }
        break;
      case 'tech':
        this.tech = data;
        break;
      case 'approval':
        // The state line written just before carries the id of this request.
        this.approval = { ...data, id: this.state.approval_id };
        this.emit('approval', this.approval);
        break;
      case 'chat':
        this.chat.push(data);
        break;
      case 'platform':
        this.onPlatform(data);
        break;
      default:
        break;
    }
    this.emit('event', msg.kind, data);
  }

  send(obj) {
    if (this.proc && this.proc.stdin.writable) this.proc.stdin.write(JSON.stringify(obj) + '\n');
  }

  // Calls a method; resolves with its response.
  call(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.send({ type: 'cmd', id, method, ...(params === undefined ? {} : { params }) });
    });
  }

  approve(accept = true) {
    const id = this.approval ? this.approval.id : this.state.approval_id;
    this.approval = null;
    return this.call('session.approve', { accept, approval_id: id });
  }

  setAutoApprove(enabled) { return this.call('session.auto_approve.set', { enabled: !!enabled }); }
  sendChat(text) { return this.call('chat.send', { kind: 'text', text }); }
  disconnect() { return this.call('session.disconnect'); }
  monitors() { return this.call('capture.monitors'); }
  selectMonitor(index) { return this.call('capture.select', { kind: 'monitor', index }); }

  respond(id, ok, data, error) {
    const params = { id, ok };
    if (data !== undefined) params.data = data;
    if (error) params.error = error;
    return this.call('platform.respond', params);
  }

  async onPlatform(req) {
    if (!req || typeof req.id !== 'number') return;
    const { id, method, params } = req;
    this.emit('platform', req);
    try {
      if (method === 'clipboard.read') {
        await this.respond(id, true, await this.clipboard.read());
      } else if (method === 'clipboard.write') {
        await this.clipboard.write(params || {});
        await this.respond(id, true);
      } else if (method === 'files.offer') {
        if (this.options.acceptFiles) {
          await this.answerFileOffer(id, params, true);
        } else {
          this.fileOffers.set(id, params);
          // The request id answers the offer; the transfer's own id stays as transferId.
          this.emit('file-offer', { ...params, transferId: params && params.id, id });
        }
      } else {
        await this.respond(id, false, undefined, 'not_supported');
      }
    } catch (e) {
      await this.respond(id, false, undefined, String(e.message || e));
    }
  }

  // Accepts (into the downloads folder, under a name that does not exist yet) or declines an
  // offered file.
  answerFileOffer(id, params, accept) {
    this.fileOffers.delete(id);
    if (!accept) return this.respond(id, true, { accept: false, path: '' });
    const dir = path.resolve(this.options.downloads);
    fs.mkdirSync(dir, { recursive: true });
    const base = path.basename(String(params.name || 'arquivo'));
    const ext = path.extname(base);
    const stem = base.slice(0, base.length - ext.length);
    // A file still arriving lies under a hidden ".<name>.<hex>.kelto-part" name: its name is
    // taken too.
    const taken = (p) => fs.existsSync(p) || fs.readdirSync(dir).some(
      (n) => n.startsWith(`.${path.basename(p)}.`) && n.endsWith('.kelto-part'));
    let target = path.join(dir, base);
    for (let n = 1; taken(target) && n < 1000; n++) target = path.join(dir, `${stem} (${n})${ext}`);
    this.emit('file-saving', { id, name: base, path: target });
    return this.respond(id, true, { accept: true, path: target });
  }

  async stop(timeoutMs = 8000) {
    if (!this.proc) return { code: null };
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.send({ type: 'cmd', id: 0, method: 'shutdown' });
      this.proc.stdin.end();
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
      const r = await this.exited;
      clearTimeout(timer);
      return r;
    }
    return this.exited;
  }
}

module.exports = { UiShell, XClipboard };
