// Starts Debian's coturn on loopback for the relay tests, with a fixed test user and, for TLS,
// a throw-away self-signed certificate. Returns null when turnserver is not installed.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { freePort } = require('./harness.js');

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin', '/usr/sbin'])) {
    const p = path.join(dir, cmd);
    if (fs.existsSync(p)) return p;
  }
  return null;
}


async function waitListening(port, ms) {
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    const ok = await new Promise((res) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); res(true); });
      s.once('error', () => res(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// transport: 'udp', 'tcp' or 'tls'. For TLS, `san` is the certificate's subjectAltName.
async function startTurnServer(transport, san = 'DNS:localhost,IP:127.0.0.1') {
  const bin = which('turnserver');
  if (!bin) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-turn-'));
  const port = await freePort();
  const tlsPort = await freePort();
  const user = 'kelto';
  const pass = 'loopback-only';
  const args = [
    '-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', '--listening-port=' + port,
    '--tls-listening-port=' + tlsPort, '--min-port=49152', '--max-port=65535',
    '--realm=kelto.test', '--user=' + user + ':' + pass, '--lt-cred-mech', '--fingerprint',
    '--no-cli', '--no-multicast-peers', '--allow-loopback-peers', '--no-dtls',
    '--log-file=stdout', '--simple-log', '--pidfile=' + path.join(dir, 'turn.pid'),
    '--userdb=' + path.join(dir, 'turndb'),
  ];
  if (transport === 'tls') {
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=' + san], { stdio: 'ignore' });
    args.push('--cert=' + cert, '--pkey=' + key);
  } else {
    args.push('--no-tls');
  }
  const proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((res) => proc.on('exit', res));
  if (!(await waitListening(transport === 'tls' ? tlsPort : port, 5000))) {
    proc.kill('SIGKILL');
    throw new Error('turnserver did not start:\n' + output);
  }
  const url = transport === 'tls' ? `turns:localhost:${tlsPort}?transport=tcp`
    : `turn:127.0.0.1:${port}?transport=${transport}`;
  return {
    url, user, pass, output: () => output, dir,
    cert: transport === 'tls' ? path.join(dir, 'cert.pem') : null,
    async stop() {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startTurnServer };
