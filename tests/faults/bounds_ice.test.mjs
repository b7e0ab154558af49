// A signalling service that hands out an ICE server list of 1000 URLs (500 servers, each a
// "turns:" and a "turn:" URL, plus one STUN server listed again and again), and a viewer in
// headless Chromium that connects with it over loopback. The core keeps the first 64 URLs it
// reads, and a connection uses the first distinct STUN server and the first eight TURN servers
// (libnice's limit): only the "turns:" ones among those start a TLS proxy. The connection comes
// up and carries the technician's input to the helper; while it comes up the core holds at most
// `ICE_EXTRA` threads and descriptors more than a connection with no ICE server at all; once the
// session ends it is back to its baseline. The figures are printed (tests/faults/README.md).
// Run through tests/e2e/run_isolated.sh (a private network namespace); exits 77 when Chromium
// is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, assertNoLeak, endAndNext, scratchDir, script, settled, sleep, until }
  from './fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

// Lists one monitor, notes every request in `log` and accepts it.
const loggingHelper = (log) => `while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`;

// What the eight TURN servers kept may cost beyond a connection without servers: per TLS proxy
// (four of the eight are "turns:") its accepting thread, its listener and stop pipe; per TURN
// server the agent's TCP connection and, through a proxy, a relay thread with its two sockets
// while the relay tries the (closed) server port.
const ICE_EXTRA = { threads: 4 + 4, fds: 4 * 3 + 8 + 4 * 2 };

// 500 servers on closed loopback ports, each a "turns:" and a "turn:" URL over TCP, and a STUN
// server repeated in every one of them: 1000 distinct TURN URLs in all, and 500 repeats.
function thousandUrls() {
  const servers = [];
  for (let i = 0; i < 500; i++) {
    servers.push({
      urls: [`turns:127.0.0.1:${20000 + i}`, `turn:127.0.0.1:${21000 + i}?transport=tcp`,
        'stun:127.0.0.1:19302'],
      username: 'u' + i, credential: 'p' + i,
    });
  }
  return servers;
}

// Opens a viewer on `session` and returns it with the most threads and descriptors the core
// held from the offer until 500 ms after the control channel opened.
async function connectAndMeasure(browser, service, core, session) {
  let peak = core.resources();
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const r = core.resources();
      peak = { threads: Math.max(peak.threads, r.threads), fds: Math.max(peak.fds, r.fds) };
      await sleep(10);
    }
  })();
  let viewer;
  try {
    viewer = await Viewer.open(browser, service, session);
    await sleep(500);
  } catch (e) {
    e.message += ` (the core held up to ${peak.threads} threads, ${peak.fds} descriptors)`;
    throw e;
  } finally {
    sampling = false;
    await sampler;
  }
  return { viewer, peak };
}

test('an ICE server list of 1000 URLs still connects, within a bounded cost', async () => {
  const dir = scratchDir();
  const browser = await launchBrowser();
  const helperLog = path.join(dir, 'helper.log');
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8',
    TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', 'exec sleep 600'),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', loggingHelper(helperLog)) };
  try {
    await withCore(env, async ({ service, core, session: first }) => {
      // A first connection with no ICE server: the stack's process-wide threads start, and
      // it is what the long list is measured against.
      const plain = await connectAndMeasure(browser, service, core, first);
      await plain.viewer.close();
      service.state.iceServers = thousandUrls();  // for the sessions created from now on
      const session = await endAndNext(service, core, first);
      const baseline = await settled(core);

      const long = await connectAndMeasure(browser, service, core, session);
      try {
        assert.equal(await long.viewer.connectionState(), 'connected');
        console.log(`plain connection: ${plain.peak.threads} threads, ${plain.peak.fds} descriptors; ` +
          `with 1000 ICE URLs: ${long.peak.threads} threads, ${long.peak.fds} descriptors; ` +
          `baseline ${baseline.threads} threads, ${baseline.fds} descriptors`);
        assert.ok(long.peak.threads <= plain.peak.threads + ICE_EXTRA.threads,
          `threads: ${long.peak.threads} with the list, ${plain.peak.threads} without`);
        assert.ok(long.peak.fds <= plain.peak.fds + ICE_EXTRA.fds,
          `descriptors: ${long.peak.fds} with the list, ${plain.peak.fds} without`);
        // The technician's input reaches the helper on this connection.
        await long.viewer.send({ type: 'mouse', event: 'move', x: 17, y: 23 });
        await until('the input at the helper', () => fs.existsSync(helperLog) &&
          fs.readFileSync(helperLog, 'utf8').includes('"x":17'), 5000);
      } finally {
        await long.viewer.close();
      }
      await endAndNext(service, core, session);
      const after = await assertNoLeak(core, baseline, { children: 1 });
      console.log(`resident memory: ${baseline.rssKiB} KiB before the long list, ${after.rssKiB} KiB after`);
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
