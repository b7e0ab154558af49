// The Linux host as the technician meets it, through the real kelto-desk-core: a viewer in
// headless Chromium joins a session of the local signalling service, the core drives the real
// kelto-input on a private Xvfb display, and an X client of the test there (xev, one window over
// the whole screen) logs every key that arrives. The control channel names this machine's system
// in its capabilities, answers "privacy.status", and the technician's Control+V reaches the
// desktop as Control+V. Run through tests/e2e/run_isolated.sh; exits 77 when Chromium, the npm
// packages, Xvfb or xev are missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { withCore, scratchDir, script, until } from '../faults/fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer } from '../faults/browser_viewer.mjs';
import { THIS_MACHINE } from '../session/core_harness.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}
const { Desktop } = createRequire(import.meta.url)('../e2e/harness.js');
const INPUT = process.env.KELTO_INPUT || 'build/bin/kelto-input';

// X key symbols and modifier bits.
const XK = { Control_L: 0xffe3, Super_L: 0xffeb, v: 0x76 };
const ControlMask = 1 << 2;
const Mod4Mask = 1 << 6;

// A core with automatic approval, the real helper on `desktop` and an encoder that only waits;
// the body gets a viewer whose control channel is open.
async function withDesktopViewer(desktop, body) {
  const dir = scratchDir();
  const browser = await launchBrowser();
  const env = {
    TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', 'exec sleep 600'),
    TARVO_NATIVE_INPUT_PATH: INPUT, DISPLAY: desktop.display,
  };
  try {
    await withCore(env, async ({ service, core, session }) => {
      const viewer = await Viewer.open(browser, service, session);
      try {
        await body({ core, viewer });
      } finally {
        await viewer.close();
      }
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the control channel names this system, and Control+V arrives as Control+V', async () => {
  const desktop = await new Desktop(1280, 720).start();
  try {
    await withDesktopViewer(desktop, async ({ core, viewer }) => {
      const [caps] = await until('control.capabilities', async () => {
        const got = await viewer.ofType('control.capabilities');
        return got.length > 0 && got;
      });
      assert.deepEqual(caps.data, {
        clipboard: true, files: true, input: true, monitors: true, os: THIS_MACHINE.os, privacy: false,
      });

      await viewer.send({ type: 'privacy.get' });
      const [privacy] = await until('privacy.status', async () => {
        const got = await viewer.ofType('privacy.status');
        return got.length > 0 && got;
      });
      assert.deepEqual(privacy.data, {
        enabled: false, error: 'Modo privacidade ainda não disponível nesta plataforma', ok: false, supported: false,
      });

      // Control down, V down, V up, Control up, quickly, as a technician pastes.
      for (const [event, vk] of [['down', 17], ['down', 86], ['up', 86], ['up', 17]]) {
        await viewer.send({ type: 'key', event, vk });
      }
      const keys = () => desktop.events.filter((e) => e.type === 'KeyPress' || e.type === 'KeyRelease');
      await until('the shortcut on the desktop', () => keys().filter((e) => e.type === 'KeyRelease').length >= 2);
      const presses = keys().filter((e) => e.type === 'KeyPress');
      assert.deepEqual(presses.map((e) => e.keysym), [XK.Control_L, XK.v], JSON.stringify(keys()));
      assert.ok(presses[1].state & ControlMask, 'V carries the Control modifier');
      assert.ok(!(presses[1].state & Mod4Mask), 'and not Super (Command)');
      assert.ok(!core.lines.some((l) => l.kind === 'input.error'), 'no input error');
    });
  } finally {
    desktop.stop();
  }
});
