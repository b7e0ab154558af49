// The network between the viewer and the core loses 5 % of its packets, then blacks out for
// 10 s: the picture and the control channel go on through the loss and come back after the
// blackout, in the same session. Packets are dropped with nftables inside the private network
// namespace of tests/e2e/run_isolated.sh; exits 77 outside one or without Chromium or nft.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { withCore, assertChildren, endAndNext, scratchDir, script, until, sleep, GOOD_HELPER, LIVE_VP8_ENCODER } from './fixtures.mjs';
import { browserMissing, isolatedNetwork, launchBrowser, viewerPageHandler, Viewer } from './browser_viewer.mjs';

const nft = (...args) => spawnSync('nft', args, { encoding: 'utf8' });
const missing = browserMissing() ||
  (isolatedNetwork() ? null : 'not in a private network namespace (run through tests/e2e/run_isolated.sh as root)') ||
  (nft('list', 'tables').status === 0 ? null : 'nft is not available');
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

// Drops UDP on loopback as it arrives (a drop on the way out would fail the sender's own send,
// which a lossy network never does): `rule` is an nft expression, null to stop dropping.
function dropUdp(rule) {
  nft('delete', 'table', 'inet', 'kelto_faults');
  if (!rule) return;
  for (const cmd of [
    ['add', 'table', 'inet', 'kelto_faults'],
    ['add', 'chain', 'inet', 'kelto_faults', 'in', '{ type filter hook input priority 0; }'],
    ['add', 'rule', 'inet', 'kelto_faults', 'in', 'meta', 'l4proto', 'udp', ...rule, 'drop'],
  ]) {
    const r = nft(...cmd);
    assert.equal(r.status, 0, r.stderr);
  }
}


async function roundTrip(viewer, ms = 15000) {
  const before = (await viewer.ofType('privacy.status')).length;
  await viewer.send({ type: 'privacy.get' });
  await until('a control round trip', async () => (await viewer.ofType('privacy.status')).length > before, ms);
}

async function framesGrow(viewer, by, ms) {
  const start = await viewer.framesDecoded();
  await until(`${by} more decoded frames`, async () => (await viewer.framesDecoded()) >= start + by, ms);
}

test('5 % packet loss, then a 10 s blackout: the picture and control go on through the loss; the session survives the blackout and the viewer gets both back', async () => {
  const dir = scratchDir();
  const browser = await launchBrowser();
  const env = {
    TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', LIVE_VP8_ENCODER),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', GOOD_HELPER),
    // Media timers (encoder restarts, reports, pacing) run in real time here.
    TARVO_TEST_TIME_SCALE: '1',
  };
  try {
    await withCore(env, async ({ service, core, session }) => {
      const viewer = await Viewer.open(browser, service, session);
      try {
        await framesGrow(viewer, 15, 15000);
        const from = core.mark();

        dropUdp(['numgen', 'random', 'mod', '100', '<', '5']);
        await framesGrow(viewer, 45, 15000);
        await roundTrip(viewer);
        await viewer.send({ type: 'mouse', event: 'move', x: 10, y: 10 });

        dropUdp(['counter']);
        const frozen = await viewer.framesDecoded();
        const blackout = core.mark();
        await sleep(10000);
        assert.ok((await viewer.framesDecoded()) - frozen < 15, 'the blackout stops the picture');
        // The user sees the interruption while it lasts...
        await core.status('Conexão interrompida. Reconectando...', { from: blackout, timeoutMs: 1 });
        const back = core.mark();
        dropUdp(null);

        // The connection comes back in the same session.
        await until('the connection back', async () => (await viewer.states()).at(-1) === 'connected', 30000);
        assert.ok(!core.kinds(from).includes('code'), 'the session survives');
        assert.equal((await core.call('state.get')).data.code, session.code);
        // Picture and control resume by themselves, without a new offer. SCTP's retransmission
        // timer has backed off to its 5 s ceiling during the blackout, so the first control
        // reply may take that long after the connection is back; on a loaded machine, more.
        await Promise.all([framesGrow(viewer, 30, 15000), roundTrip(viewer, 15000)]);
        // ...and the connection back.
        await core.status('Conectado', { from: back, timeoutMs: 1 });
      } finally {
        dropUdp(null);
        await viewer.close();
      }
      await endAndNext(service, core, session);
      await assertChildren(core, ['kelto-input']);
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
