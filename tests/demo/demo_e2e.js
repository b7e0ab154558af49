// The whole product on one machine, as scripts/run.sh assembles it: the local signalling
// service serving the viewer page, the development UI shell running the real kelto-desk-core
// with the real kelto-input on a private Xvfb desktop, and headless Chromium as the technician.
// One session is walked from its code to its end: join (at the address the demo opens the
// viewer at, as scripts/run.sh --open does), approval, control channel, a click and
// typing that land in an X client, clipboard both ways, a file saved by the UI shell, chat both
// ways, disconnect and the next session code. Every socket is on loopback.
//
// Usage: node demo_e2e.js <kelto-desk-core> <kelto-input>
// Environment: KELTO_DEMO_EXPECT_VIDEO=1 also requires decoded video of the desktop's size, the
// encoder report and the connection chart; KELTO_DEMO_EXPECT_FILES=1 also requires the
// clipboard round trip and a file saved through the UI shell (without it, the UI shell's X
// clipboard is still checked on its own);
// KELTO_DEMO_SCREENSHOT=<file.png> saves a picture of the viewer; KELTO_CHROMIUM names the
// browser (default /usr/bin/chromium).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, launchChromium, main, skip, until } = require('../e2e/harness.js');

const ROOT = path.resolve(__dirname, '..', '..');
const [coreBinary, inputBinary] = process.argv.slice(2);
// Parts of the product that the core may not offer yet; each is switched on by one variable.
const EXPECT_VIDEO = process.env.KELTO_DEMO_EXPECT_VIDEO === '1';
const EXPECT_FILES = process.env.KELTO_DEMO_EXPECT_FILES === '1';
const WIDTH = 1280;
const HEIGHT = 720;

function startDemoOrSkip() {
  if (!fs.existsSync(path.join(ROOT, 'tools', 'node_modules', 'ws'))) skip("run 'npm ci' in tools first (scripts/setup.sh does)");
  return require('../../tools/demo/demo.js').startDemo;
}

// The UI shell's answers to the core's clipboard requests, through the X clipboard.
async function checkShellClipboard(shell, desktop) {
  await shell.clipboard.write({ text: 'da shell' });
  assert.equal(desktop.clipboard(), 'da shell');
  const before = await shell.clipboard.read();
  assert.equal(before.text, 'da shell');
  assert.deepEqual(before.files, []);
  desktop.setClipboard('do usuário');
  const after = await shell.clipboard.read();
  assert.equal(after.text, 'do usuário');
  assert.notEqual(after.revision, before.revision);
  await shell.clipboard.write({ files: ['/tmp/um arquivo.txt'] });
  const files = await shell.clipboard.read();
  assert.deepEqual(files.files, ['/tmp/um arquivo.txt']);
  assert.equal(files.text, '');
}

async function run(browser, startDemo, desktop, downloads) {
  // The address the demo opens the viewer at (scripts/run.sh --open gives it to Chromium).
  let openedAt;
  const opened = new Promise((resolve) => { openedAt = resolve; });
  const demo = await startDemo({
    port: 0, core: coreBinary, input: inputBinary, display: desktop.display,
    downloads, acceptFiles: true, openViewer: (url) => openedAt(url),
  });
  const { shell } = demo;
  const log = [];
  shell.on('event', (kind, data) => log.push(`${kind} ${typeof data === 'string' ? data : JSON.stringify(data)}`.slice(0, 300)));
  shell.on('stderr', (l) => log.push('core stderr: ' + l));
  shell.exited.then((r) => log.push('core exited ' + JSON.stringify(r)));
  shell.on('platform', (r) => log.push('platform ' + JSON.stringify(r)));
  const page = await browser.newPage();
  page.on('console', (m) => log.push('page: ' + m.text()));
  const k = (expr, arg) => page.evaluate(expr, arg);
  try {
    // The code offered to the user; the viewer opened by the demo joins with it, untyped.
    const code = await until('session code', () => shell.code);
    const url = new URL(await opened);
    assert.equal(url.searchParams.get('code'), code);
    url.searchParams.set('gum', '1');
    url.searchParams.set('name', 'Ana Técnica');
    const approval = new Promise((resolve) => shell.once('approval', resolve));
    await page.goto(url.href);
    const asked = await approval;
    assert.equal(asked.data.tech_name, 'Ana Técnica');
    assert.equal(shell.tech.name, 'Ana Técnica');
    assert.equal(shell.status, 'Aguardando sua aprovação...');
    assert.equal((await shell.approve(true)).ok, true);

    // The control channel opens and the monitor list arrives.
    await until('control channel', () => k(() => window.kelto.controlOpen && window.kelto.monitors.length > 0));
    const selected = await k(() => window.kelto.selected);
    assert.equal(selected.w, WIDTH);
    assert.equal(selected.h, HEIGHT);

    if (EXPECT_VIDEO) {
      const first = await until('decoded video', async () => {
        const s = await k(() => window.kelto.stats.at(-1));
        return s && s.framesDecoded > 0 ? s : null;
      }, 30000);
      const later = await until('more frames', async () => {
        const s = await k(() => window.kelto.stats.at(-1));
        return s && s.framesDecoded > first.framesDecoded + 5 ? s : null;
      });
      assert.equal(later.frameWidth, WIDTH);
      assert.equal(later.frameHeight, HEIGHT);
      assert.deepEqual(await k(() => window.kelto.frame), { w: WIDTH, h: HEIGHT });
      await until('encoder report', () => k(() => window.kelto.encoder));
      assert.match((await k(() => window.kelto.encoder)).backend, /^ffmpeg-/);
    }

    // A left click at the centre of the picture lands at the centre of the desktop.
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const click = await until('the click', () => desktop.events.find((e) => e.type === 'ButtonPress'));
    assert.equal(click.button, 1);
    assert.ok(Math.abs(click.x - WIDTH / 2) <= 1 && Math.abs(click.y - HEIGHT / 2) <= 1, `click at ${click.x},${click.y}`);
    await until('the release', () => desktop.events.find((e) => e.type === 'ButtonRelease' && e.button === 1));

    // The wheel turned down over the picture scrolls down (X button 5).
    await page.mouse.wheel(0, 300);
    await until('the wheel', () => desktop.events.find((e) => e.type === 'ButtonPress' && e.button === 5));
    assert.ok(!desktop.events.some((e) => e.type === 'ButtonPress' && e.button === 4), 'no scroll up');

    // The UI shell sees the same monitor, and selecting it again is accepted.
    const monitors = await shell.monitors();
    assert.deepEqual(monitors.data.map((m) => [m.w, m.h, m.x, m.y]), [[WIDTH, HEIGHT, 0, 0]]);
    const lists = await k(() => window.kelto.received.filter((m) => m.type === 'screen.monitors').length);
    await k(() => window.kelto.control({ type: 'screen.select', data: { index: 0 } }));
    await until('the monitor list again', () => k((n) => window.kelto.received.filter((m) => m.type === 'screen.monitors').length > n, lists));

    // A key pressed on the picture and a text typed through the text box.
    await page.locator('#screen').press('KeyK');
    await page.fill('#text-input', 'Olá!');
    await page.click('#text-send');
    const typed = () => desktop.events.filter((e) => e.type === 'KeyPress')
      .map((e) => e.keysym).filter((s) => (s >= 0x20 && s <= 0xff) || s >= 0x1000000)
      .map((s) => String.fromCodePoint(s >= 0x1000000 ? s - 0x1000000 : s)).join('');
    await until('the typed keys', () => typed() === 'kOlá!');
    assert.ok(!log.some((l) => l.startsWith('input.error')), 'no input error');

    if (EXPECT_FILES) {
      // Clipboard: the technician's text reaches the X clipboard, the user's text comes back.
      await k(() => window.kelto.clipboardSet('texto do técnico'));
      await until('clipboard.applied', () => k(() => window.kelto.clipboard && window.kelto.clipboard.reply === 'clipboard.applied'));
      assert.equal(desktop.clipboard(), 'texto do técnico');
      desktop.setClipboard('texto do usuário');
      await k(() => window.kelto.clipboardGet());
      await until('clipboard text', () => k(() => window.kelto.clipboard && window.kelto.clipboard.text === 'texto do usuário'));

      // A file on the user's clipboard is read by the technician in chunks.
      const shared = path.join(downloads, 'compartilhado.txt');
      fs.writeFileSync(shared, 'x'.repeat(40000) + 'fim');
      await shell.clipboard.write({ files: [shared] });
      await k(() => window.kelto.clipboardGet());
      await until('clipboard files', () => k(() => window.kelto.clipboard && window.kelto.clipboard.files));
      assert.deepEqual(await k(() => window.kelto.clipboard.files.map((f) => [f.name, f.size])), [['compartilhado.txt', 40003]]);
      await k(() => window.kelto.readClipboardFile(0));
      const read = await k(() => window.kelto.lastDownload);
      assert.equal(read.size, 40003);
      assert.ok(read.text.endsWith('fim'));

      // A file sent by the technician is saved by the UI shell.
      const fileId = await k(() => window.kelto.offerFile('nota.txt', 'conteúdo do arquivo\n'));
      await until('file.done', () => k((id) => window.kelto.files[id].state === 'concluído', fileId));
      assert.equal(fs.readFileSync(path.join(downloads, 'nota.txt'), 'utf8'), 'conteúdo do arquivo\n');
      await until('file progress 100', () => shell.chat.find((c) => c.kind === 'file_progress' && c.file_percent === 100));
    } else {
      await checkShellClipboard(shell, desktop);
    }

    // Chat both ways.
    await k(() => window.kelto.sendChat('Olá, posso ajudar?'));
    const got = await until('chat at the user', () => shell.chat.find((c) => c.text === 'Olá, posso ajudar?'));
    assert.equal(got.mine, false);
    assert.equal((await shell.sendChat('Sim, obrigado')).ok, true);
    await until('chat at the technician', () => k(() => window.kelto.chat.some((c) => !c.mine && c.text === 'Sim, obrigado')));

    if (process.env.KELTO_DEMO_SCREENSHOT) await page.screenshot({ path: process.env.KELTO_DEMO_SCREENSHOT });

    // The user ends the session: the viewer hears of it and the next code is offered.
    const ended = new Promise((resolve) => shell.on('event', (kind, data) => { if (kind === 'code' && data === '') resolve(); }));
    assert.equal((await shell.disconnect()).ok, true);
    await ended;
    await until('the viewer sees the end', () => k(() => window.kelto.status === 'Sessão encerrada'));
    const next = await until('next code', () => shell.code && shell.code !== code && shell.code);
    assert.match(next, /^\d+$/);
    assert.equal(shell.proc.exitCode, null, 'the core runs on after the session');
    assert.equal(shell.proc.signalCode, null, 'the core runs on after the session');
  } catch (e) {
    e.message += '\n--- log ---\n' + log.slice(-40).join('\n') +
      '\n--- page ---\n' + JSON.stringify(await k(() => ({ status: window.kelto.status, errors: window.kelto.errors, control: window.kelto.received.map((m) => m.type).filter((t) => t !== 'video.encoder'), clipboard: window.kelto.clipboard })).catch(() => null)) +
      '\n--- X events ---\n' + JSON.stringify(desktop.events.slice(-20));
    throw e;
  } finally {
    // The browser goes first: its open connections would hold the service's HTTP server.
    await browser.close().catch(() => {});
    const t = Date.now();
    const r = await demo.stop();
    assert.equal(r.code, 0, `kelto-desk-core exits with status 0 (${JSON.stringify(r)} after ${Date.now() - t} ms)`);
  }
}

main(async () => {
  if (!coreBinary || !inputBinary) throw new Error('usage: node demo_e2e.js <kelto-desk-core> <kelto-input>');
  const startDemo = startDemoOrSkip();
  const desktop = await new Desktop(WIDTH, HEIGHT).start();
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-downloads-'));
  let browser;
  let failed = false;
  const t0 = Date.now();
  try {
    browser = await launchChromium({ viewport: { width: 1400, height: 800 } });
    await run(browser, startDemo, desktop, downloads);
    console.log(`ok   demo session (${Date.now() - t0} ms${EXPECT_VIDEO ? ', with video' : ''}${EXPECT_FILES ? ', with files' : ''})`);
  } catch (e) {
    failed = true;
    console.log(`FAIL demo session: ${e.stack || e}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    desktop.stop();
    fs.rmSync(downloads, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
});
