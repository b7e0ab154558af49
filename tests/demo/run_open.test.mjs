// scripts/run.sh --open: the browser is started joined to the session the UI shell shows, and
// never on the desktop the core captures (the viewer would film itself). The browser here is a
// stand-in script that records its display and address and waits to be stopped; the viewer
// page's joining with that address runs in Chromium in demo_e2e.js.
//
// Environment: KELTO_BUILD_DIR (the build folder with bin/kelto-desk-core and bin/kelto-input).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function onPath(tool) {
  return (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, tool)));
}
const SKIP = !fs.existsSync(path.join(ROOT, 'tools', 'node_modules', 'ws'))
  ? "the npm packages of tools/ are missing (scripts/setup.sh installs them)"
  : !onPath('Xvfb') ? 'Xvfb is missing' : false;

// A stand-in browser: writes "<pid> <DISPLAY> <arguments>" and runs until it is stopped.
const FAKE_BROWSER = `#!/bin/sh
echo "$$ $DISPLAY $*" > "$KELTO_TEST_BROWSER_LOG"
while :; do sleep 0.1; done
`;

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// An X server of the test, standing for the technician's own screen.
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '640x480x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    x.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    x.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  return { display: `:${number}`, stop: () => x.kill() };
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // already gone
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function waitFor(what, fn, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const look = () => {
      const v = fn();
      if (v) return resolve(v);
      if (Date.now() - t0 > timeoutMs) return reject(new Error(`no ${what} within ${timeoutMs} ms`));
      setTimeout(look, 50);
    };
    look();
  });
}

const CASES = [
  { name: 'without a display: the desktop and the browser each get an Xvfb', ownScreen: false },
  { name: 'on a display: the browser goes there and the desktop gets an Xvfb', ownScreen: true },
];

for (const c of CASES) {
  test(`run.sh --open ${c.name}, joined to the current session`, { skip: SKIP }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-run-open-'));
    const screen = c.ownScreen ? await startXvfb() : null;
    let run;
    let exited;
    try {
      const browser = path.join(dir, 'chromium');
      fs.writeFileSync(browser, FAKE_BROWSER, { mode: 0o755 });
      const log = path.join(dir, 'browser.log');
      const env = { ...process.env, KELTO_CHROMIUM: browser, KELTO_TEST_BROWSER_LOG: log,
        KELTO_SIGNAL_PORT: '0', KELTO_DOWNLOADS: dir };
      delete env.DISPLAY;
      if (screen) env.DISPLAY = screen.display;
      run = spawn(path.join(ROOT, 'scripts', 'run.sh'), ['--open', '--no-build'],
        { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      run.stdout.on('data', (d) => { out += d; });
      run.stderr.on('data', (d) => { out += d; });
      exited = new Promise((resolve) => run.once('exit', resolve));

      const code = await waitFor('session code', () => (out.match(/Código da sessão: (\d+)/) || [])[1]);
      const desktop = (out.match(/started an Xvfb desktop on (:\d+)/) || [])[1];
      assert.ok(desktop, out);
      const line = await waitFor('browser start', () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').split('\n')[0]);
      const [pid, display, ...args] = line.split(' ');
      assert.notEqual(display, desktop, 'the browser is not on the captured desktop');
      if (screen) assert.equal(display, screen.display);
      const url = new URL(args.at(-1));
      assert.equal(url.hostname, '127.0.0.1');
      assert.equal(url.searchParams.get('code'), code);
      assert.equal(url.searchParams.get('join'), '1');
      assert.ok(args.includes('--allow-loopback-in-peer-connection'), line);

      // Ctrl-C stops the browser with the rest.
      process.kill(-run.pid, 'SIGINT');
      await exited;
      run = null;
      await waitFor('the browser to end', () => !running(Number(pid)), 10000);
    } finally {
      // A failed case still lets run.sh clean up (its displays run in sessions of their own).
      if (run) {
        signalGroup(run.pid, 'SIGTERM');
        const ended = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
        if (!ended) signalGroup(run.pid, 'SIGKILL');
      }
      if (screen) screen.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
