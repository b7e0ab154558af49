'use strict';
// The local support session: the signalling service with the technician's viewer page on
// 127.0.0.1, and the development UI shell running kelto-desk-core against it. scripts/run.sh
// prepares the machine and the desktop and runs this file; the demo test uses startDemo.
//
//   node tools/demo/demo.js [--port N] [--core PATH] [--input PATH] [--downloads DIR] [--auto-approve]
//                           [--open-viewer DISPLAY]
//
// --open-viewer starts Chromium (KELTO_CHROMIUM, default "chromium") on the X display DISPLAY,
// joined to the first session as soon as its code is known. It should not be the desktop the
// core captures, or the viewer films itself.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startSignalServer } = require('../signal-server/server.js');
const { viewerHandler } = require('../viewer/serve.js');
const { UiShell } = require('../ui-shell/shell.js');

const ROOT = path.resolve(__dirname, '..', '..');

// Fails with a readable message when the port is taken on 127.0.0.1.
function checkPortFree(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', (e) => {
      reject(e.code === 'EADDRINUSE'
        ? new Error(`port ${port} on 127.0.0.1 is in use: stop the other program or choose another port (KELTO_SIGNAL_PORT)`)
        : e);
    });
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve()));
  });
}

// The viewer page's address that joins the session `code` at once.
function joinUrl(viewerUrl, code) {
  return `${viewerUrl}?code=${encodeURIComponent(code)}&join=1`;
}

// Starts the service, the viewer page and the UI shell with the core. options: port (0 for any),
// core, input (kelto-input), display, downloads, autoApprove, acceptFiles, env (extra
// variables for the core), openViewer (called once with the joining address of the first
// session, as soon as its code is known). Resolves with {service, shell, viewerUrl, stop}.
async function startDemo(options = {}) {
  const core = options.core || path.join(ROOT, 'build', 'bin', 'kelto-desk-core');
  if (!fs.existsSync(core)) throw new Error(`kelto-desk-core not found at ${core}: build it first (scripts/setup.sh)`);
  const port = options.port ?? 8790;
  if (port !== 0) await checkPortFree(port);
  const service = await startSignalServer({ port, onHttp: viewerHandler });
  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME || '/tmp',
    DISPLAY: options.display ?? process.env.DISPLAY ?? '',
    TARVO_SERVER_HTTP: service.origin,
    // No management panel runs here: its requests go to a closed loopback port.
    TARVO_PANEL_ORIGIN: 'http://127.0.0.1:9',
    TARVO_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    TARVO_DEVICE_NAME: 'kelto-demo',
    ...(options.input ? { TARVO_NATIVE_INPUT_PATH: options.input } : {}),
    ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
    ...(options.env || {}),
  };
  const shell = new UiShell({
    core,
    env,
    downloads: options.downloads || path.join(ROOT, 'downloads'),
    acceptFiles: options.acceptFiles ?? false,
    autoApprove: options.autoApprove,
  }).start();
  const viewerUrl = `${service.origin}/`;
  if (options.openViewer) {
    const open = (kind, data) => {
      if (kind !== 'code' || !data) return;
      shell.off('event', open);
      options.openViewer(joinUrl(viewerUrl, data));
    };
    shell.on('event', open);
  }
  const stop = async () => {
    const r = await shell.stop();
    await service.close();
    return r;
  };
  return { service, shell, viewerUrl, stop };
}

// ---- terminal front-end --------------------------------------------------------------------

// Chromium on the X display `display` with a profile of its own, showing `url`. Returns a stop
// function that ends the browser and removes the profile.
function startBrowser(url, display, say) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-viewer-'));
  const flags = ['--no-first-run', '--disable-background-networking', '--disable-sync',
    '--disable-component-update', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--window-position=0,0',
    '--window-size=1400,850', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  const browser = process.env.KELTO_CHROMIUM || 'chromium';
  const child = spawn(browser, [...flags, url], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  const exited = new Promise((resolve) => {
    child.once('close', resolve);
    child.once('error', (e) => {
      say(`[visualizador] ${browser} não iniciou: ${e.message}`);
      resolve();
    });
  });
  say(`[visualizador] ${browser} na tela ${display}: ${url}`);
  return async () => {
    if (child.exitCode === null && child.signalCode === null && child.pid) child.kill('SIGTERM');
    await exited;
    fs.rmSync(profile, { recursive: true, force: true });
  };
}

const HELP = `Comandos:
  a | r          aprovar | recusar o técnico
  auto on|off    aprovação automática
  c <texto>      enviar mensagem de chat
  s <n> | n <n>  salvar | recusar o arquivo oferecido n
  m              listar monitores;  sel <i>  capturar o monitor i
  d              encerrar o atendimento
  q              sair`;

function parseArgs(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') o.port = Number(argv[++i]);
    else if (a === '--core') o.core = argv[++i];
    else if (a === '--input') o.input = argv[++i];
    else if (a === '--downloads') o.downloads = argv[++i];
    else if (a === '--auto-approve') o.autoApprove = true;
    else if (a === '--open-viewer') o.viewerDisplay = argv[++i];
  }
  return o;
}

async function main() {
  const readline = require('node:readline');
  const opts = parseArgs(process.argv.slice(2));
  const say = (s) => process.stdout.write(s + '\n');
  let stopBrowser = async () => {};
  if (opts.viewerDisplay) {
    opts.openViewer = (url) => { stopBrowser = startBrowser(url, opts.viewerDisplay, say); };
  }
  let demo;
  try {
    demo = await startDemo(opts);
  } catch (e) {
    console.error('demo: ' + e.message);
    process.exit(1);
  }
  const { shell, viewerUrl } = demo;
  say(`Visualizador do técnico: ${viewerUrl}`);
  say(HELP);
  shell.on('event', (kind, data) => {
    switch (kind) {
      case 'status': say(`[status] ${data}`); break;
      case 'server': say(`[servidor] ${data}`); break;
      case 'code':
        if (data) say(`\n*** Código da sessão: ${data}   →   ${joinUrl(viewerUrl, data)}\n`);
        else say('[sessão] encerrada; criando a próxima');
        break;
      case 'tech': say(`[técnico] ${data && data.name} <${data && data.email}>`); break;
      case 'chat':
        if (data && data.kind === 'file_progress') say(`[arquivo] ${data.file_name}: ${data.file_percent}%`);
        else if (data) say(`[chat] ${data.mine ? 'você' : data.from_name || 'técnico'}: ${data.text}`);
        break;
      case 'capture.error': case 'input.error': case 'signal.error': case 'media.error':
        say(`[${kind}] ${JSON.stringify(data)}`);
        break;
      default: break;
    }
  });
  shell.on('approval', (a) => say(`[aprovação] ${a.data && a.data.tech_name} quer acessar este computador. Digite "a" para aprovar ou "r" para recusar.`));
  shell.on('file-offer', (o) => say(`[arquivo] oferta ${o.id}: ${o.name} (${o.size} bytes). "s ${o.id}" salva em ${shell.options.downloads}, "n ${o.id}" recusa.`));
  shell.on('file-saving', (f) => say(`[arquivo] salvando em ${f.path}`));
  shell.on('stderr', (l) => say(`[core] ${l}`));

  let stopping = false;
  const finish = async (code = 0) => {
    if (stopping) return;
    stopping = true;
    await stopBrowser();
    await demo.stop();
    process.exit(code);
  };
  shell.exited.then((r) => {
    if (!stopping) {
      say(`kelto-desk-core terminou (${r.code ?? r.signal})`);
      finish(1);
    }
  });
  process.on('SIGINT', () => finish(0));
  process.on('SIGTERM', () => finish(0));

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    const [cmd, ...rest] = line.trim().split(/\s+/);
    const arg = line.trim().slice((cmd || '').length).trim();
    const show = (r) => { if (!r.ok) say(`erro: ${r.error}`); };
    switch (cmd) {
      case 'a': show(await shell.approve(true)); break;
      case 'r': show(await shell.approve(false)); break;
      case 'auto': show(await shell.setAutoApprove(rest[0] === 'on')); break;
      case 'c': if (arg) show(await shell.sendChat(arg)); break;
      case 's': case 'n': {
        const id = Number(rest[0]);
        const offer = shell.fileOffers.get(id);
        if (!offer) say('nenhuma oferta com esse número');
        else show(await shell.answerFileOffer(id, offer, cmd === 's'));
        break;
      }
      case 'm': {
        const r = await shell.monitors();
        say(JSON.stringify(r.data));
        break;
      }
      case 'sel': show(await shell.selectMonitor(Number(rest[0]))); break;
      case 'd': show(await shell.disconnect()); break;
      case 'q': finish(0); break;
      case undefined: case '': break;
      default: say(HELP);
    }
  });
  rl.on('close', () => { if (!process.stdin.isTTY) return; finish(0); });
}

module.exports = { startDemo, joinUrl };

if (require.main === module) main();
