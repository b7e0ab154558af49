// A viewer in headless Chromium that offers files and cancels each offer at once, thousands of
// times, while the UI shell never answers the save dialog: each cancel must end its offer's
// task and platform request, so the core's threads, descriptors and memory stay bounded, it
// does not crash, and the session goes on (input reaches the helper, a file still arrives).
// Then offers under an address-space limit that leaves no room for their threads' stacks: they
// are refused, and the core goes on.
// Run through tests/e2e/run_isolated.sh (a private network namespace); exits 77 when Chromium
// is missing. The figures it prints are kept in tests/faults/README.md.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, assertNoLeak, endAndNext, scratchDir, script, settled, until }
  from './fixtures.mjs';
import { browserMissing, launchBrowser, viewerPageHandler, Viewer, chunk } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

// Offer tasks one control channel may have: its bound of offers and transfers.
const MAX_OFFER_TASKS = 32;
// Threads a thread that has just been joined may still be listed for.
const THREAD_SLACK = 2;
// Resident memory the pairs may add (allocator caches, the channel's queue at its fullest).
const MAX_RSS_GROWTH_KIB = 16 * 1024;

// A helper that lists one monitor and writes every other request to `log`.
const helperScript = (log) => `while IFS= read -r line; do
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) printf '%s\\n' "$line" >> '${log}'; echo '{"ok":true}' ;;
  esac
done`;

// Sends `n` offer+cancel pairs from id `from` on, in one go from the page.
function offerAndCancel(viewer, from, n) {
  return viewer.page.evaluate(([first, count]) => {
    for (let id = first; id < first + count; id++) {
      window.v.dc.send(JSON.stringify({ type: 'file.offer', data: { id, name: 'f.bin', size: 1, mime: 'application/octet-stream' } }));
      window.v.dc.send(JSON.stringify({ type: 'file.cancel', data: { id } }));
    }
  }, [from, n]);
}

// "file.error" codes the viewer received for ids from `from` to `to`, counted by code.
function errorCodes(viewer, from, to) {
  return viewer.page.evaluate(([lo, hi]) => {
    const counts = {};
    for (const m of window.v.received) {
      if (m.type !== 'file.error' || m.data.id < lo || m.data.id > hi) continue;
      counts[m.data.code] = (counts[m.data.code] || 0) + 1;
    }
    return counts;
  }, [from, to]);
}

// A core with automatic approval, a helper that logs input and an encoder that waits; its UI
// shell answers "clipboard.read" and leaves the save dialog unanswered unless `state.answer`
// is set. The body gets a connected viewer and the core's resources with it connected.
async function withViewer(body) {
  const dir = scratchDir();
  const log = path.join(dir, 'input.log');
  const browser = await launchBrowser();
  const helper = script(dir, 'kelto-input', helperScript(log));
  const ffmpeg = script(dir, 'ffmpeg', 'exec sleep 600');
  // Real time: the UI shell's 30 s for a decision outlasts the test, as a user who never
  // answers does.
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper, TARVO_TEST_TIME_SCALE: '1' };
  try {
    await withCore(env, async ({ service, core, session: first }) => {
      // The save dialogs asked for: request id and offer id.
      const state = { answer: false, dialogs: [] };
      core.onLine((l) => {
        if (l.type === 'event' && l.kind === 'platform' && l.data?.method === 'files.offer') {
          state.dialogs.push({ request: l.data.id, offer: l.data.params.id });
        }
      });
      core.servePlatform((method, params) => {
        if (method === 'clipboard.read') return { ok: true, data: { revision: 1, text: '', files: [] } };
        if (method === 'files.offer' && state.answer) return { ok: true, data: { accept: true, path: path.join(dir, 'in-' + params.name) } };
        return null;
      });
      // A first viewer connects and leaves: the WebRTC stack keeps some process-wide threads.
      let viewer = await Viewer.open(browser, service, first);
      await viewer.close();
      const session = await endAndNext(service, core, first);
      const baseline = await settled(core);
      viewer = await Viewer.open(browser, service, session);
      try {
        const before = await settled(core);
        console.log(`before: ${JSON.stringify({ threads: before.threads, fds: before.fds, rssKiB: before.rssKiB })}`);
        await body({ core, viewer, before, state, dir });
        assert.equal(core.proc.exitCode, null, 'the core is still running');
        // The session still works: input reaches the helper, and a file the user accepts arrives.
        await viewer.send({ type: 'mouse', event: 'move', x: 10, y: 20, w: 320, h: 240 });
        await until('the input at the helper', () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('"mouse"'));
        state.answer = true;
        const id = 90000;
        await viewer.send({ type: 'file.offer', data: { id, name: 'last.bin', size: 0, mime: 'application/octet-stream' } });
        await until('file.accept', async () => (await viewer.ofType('file.accept')).some((m) => m.data.id === id));
        await viewer.sendBytes(chunk(2, id));
        await until('file.done', async () => (await viewer.ofType('file.done')).some((m) => m.data.id === id));
        assert.ok(fs.existsSync(path.join(dir, 'in-last.bin')));
      } finally {
        await viewer.close();
      }
      await endAndNext(service, core, session);
      await assertNoLeak(core, baseline, { children: 1 });
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('thousands of offers cancelled while the UI shell decides: threads, descriptors and memory stay bounded', async () => {
  await withViewer(async ({ core, viewer, before, state, dir }) => {
    let most = before.threads;
    const sampler = setInterval(() => {
      try { most = Math.max(most, core.resources().threads); } catch { /* the core has gone */ }
    }, 5);
    let sent = 0;
    try {
      for (const pairs of [300, 2700]) {
        await offerAndCancel(viewer, sent + 1, pairs);
        sent += pairs;
        await until(`"cancelled" for all ${sent} offers`, async () => (await errorCodes(viewer, 1, sent)).cancelled === sent, 30000);
        const after = await settled(core);
        console.log(`after ${sent} offer+cancel pairs: ${JSON.stringify({ threads: after.threads, fds: after.fds, rssKiB: after.rssKiB, mostThreads: most })}`);
        assert.ok(after.threads <= before.threads, `threads: ${after.threads} after ${sent} pairs, ${before.threads} before`);
        assert.ok(after.fds <= before.fds, `descriptors: ${after.fds} after ${sent} pairs, ${before.fds} before`);
      }
    } finally {
      clearInterval(sampler);
    }
    const after = await settled(core);
    assert.ok(most <= before.threads + MAX_OFFER_TASKS + THREAD_SLACK,
      `at most ${most} threads during the pairs, ${before.threads} before`);
    assert.ok(after.rssKiB - before.rssKiB <= MAX_RSS_GROWTH_KIB,
      `resident memory grew by ${after.rssKiB - before.rssKiB} KiB`);
    // Each offer was answered once ("cancelled"), or refused while 32 tasks were ending.
    const codes = await errorCodes(viewer, 1, sent);
    assert.deepEqual(Object.keys(codes).filter((c) => c !== 'cancelled' && c !== 'duplicate_or_too_many_files'), []);
    assert.equal((await viewer.ofType('file.accept')).length, 0);
    // Each dialog request ended with its offer: a late answer is stale.
    const requests = state.dialogs.map((d) => d.request);
    assert.ok(requests.length > 0 && requests.length <= sent, `${requests.length} dialogs`);
    for (const id of [requests[0], requests.at(-1)]) {
      const resp = await core.call('platform.respond', { id, ok: true, data: { accept: true, path: path.join(dir, 'late') } });
      assert.equal(resp.error, 'stale_request', `dialog request ${id}`);
    }
  });
});

// Room for a few thread stacks (8 MiB each) above what the core has mapped.
const ADDRESS_SPACE_HEADROOM_KIB = 48 * 1024;

test('offers whose task cannot get a thread (an address-space limit) are refused; the core goes on', async () => {
  await withViewer(async ({ core, viewer, state }) => {
    const vm = Number(/VmSize:\s+(\d+)/.exec(fs.readFileSync(`/proc/${core.pid}/status`, 'utf8'))[1]);
    const limit = (vm + ADDRESS_SPACE_HEADROOM_KIB) * 1024;
    const set = (value) => assert.equal(spawnSync('prlimit', [`--pid=${core.pid}`, `--as=${value}`]).status, 0);
    set(`${limit}:unlimited`);
    const ids = Array.from({ length: MAX_OFFER_TASKS }, (_, i) => 70001 + i);
    try {
      for (const id of ids) {
        await viewer.send({ type: 'file.offer', data: { id, name: 'f.bin', size: 1, mime: 'application/octet-stream' } });
      }
      // Each offer either waits for its dialog or was refused.
      let refused = 0;
      let asked = 0;
      await until('every offer asked or refused', async () => {
        refused = (await errorCodes(viewer, ids[0], ids.at(-1))).duplicate_or_too_many_files || 0;
        asked = state.dialogs.filter((d) => d.offer >= ids[0]).length;
        return refused + asked === ids.length || core.proc.exitCode !== null;
      }, 15000);
      console.log(`address space limited to ${Math.round(limit / 1048576)} MiB: ${refused} of ${ids.length} offers refused, ${asked} asked`);
      assert.equal(core.proc.exitCode, null, 'the core is still running');
      assert.ok(refused > 0, 'the limit left no thread for some offers');
    } finally {
      if (core.proc.exitCode === null) set('unlimited');
    }
    for (const id of ids) await viewer.send({ type: 'file.cancel', data: { id } });
    await until('"cancelled" for every offer', async () => (await errorCodes(viewer, ids[0], ids.at(-1))).cancelled === ids.length);
  });
});
