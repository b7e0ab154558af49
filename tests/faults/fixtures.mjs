// Shared pieces of the fault tests: a core with its local signalling service, the checks every
// fault ends with (the next session works, nothing leaked, a clean stop), and fake outside
// programs written as small shell scripts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Core, startSignalServer, joinViewer } from '../session/core_harness.mjs';

export { Core, startSignalServer, joinViewer };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fake kelto-input that lists one 320x240 monitor and accepts every input request.
export const GOOD_HELPER = `while IFS= read -r line; do
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`;

// An encoder that streams a moving VP8 picture in real time, as the capture would.
export const LIVE_VP8_ENCODER = 'exec ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=15 ' +
  '-c:v libvpx -deadline realtime -b:v 300k -g 30 -f ivf -';

// Polls `fn` until it returns a truthy value; fails after `ms`.
export async function until(what, fn, ms = 8000) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error('timeout waiting for ' + what);
    await sleep(25);
  }
}

// A folder for one test's fake programs and files, removed at the end.
export function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-faults-'));
}

// Writes an executable shell script.
export function script(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
  return file;
}

// The raw offer of a Chromium viewer: one receive-only video section and the "control" data
// channel. Enough for the core to answer and start its capture without a real viewer.
export const VIEWER_OFFER = fs.readFileSync(
  new URL('../rtc/fixtures/chromium_offer_video_recvonly_control.sdp', import.meta.url), 'utf8');

// Waits for the session in `service` created after `fromCreated` sessions and for the core to
// show it online; returns the session.
export async function nextSessionOnline(service, core, { from = 0, fromCreated = 0, timeoutMs = 15000 } = {}) {
  const session = await until('a new session', () => service.created[fromCreated], timeoutMs);
  await core.waitFor((l) => l.type === 'event' && l.kind === 'code' && l.text === session.code,
    { from, timeoutMs });
  await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { from, timeoutMs });
  return session;
}

// The resources of a core that has settled: the counts are taken when two readings 100 ms
// apart agree (a thread or descriptor of a step that just ended may still be closing).
export async function settled(core) {
  let last = core.resources();
  for (let i = 0; i < 40; i++) {
    await sleep(100);
    const now = core.resources();
    if (now.fds === last.fds && now.threads === last.threads &&
        now.children.length === last.children.length) {
      return now;
    }
    last = now;
  }
  return last;
}

// Fails when the core holds more descriptors, threads or child processes than it did at
// `baseline`, after giving it time to close what a finished step left.
export async function assertNoLeak(core, baseline, { children = baseline.children.length } = {}) {
  let now;
  await until('resources back to the baseline', async () => {
    now = await settled(core);
    return now.fds <= baseline.fds && now.threads <= baseline.threads &&
      now.children.length <= children;
  }, 6000).catch(() => {});
  assert.ok(now.fds <= baseline.fds, `descriptors: ${now.fds} now, ${baseline.fds} before`);
  assert.ok(now.threads <= baseline.threads, `threads: ${now.threads} now, ${baseline.threads} before`);
  assert.ok(now.children.length <= children,
    `child processes: ${JSON.stringify(now.children)}, expected at most ${children}`);
  return now;
}

// A core against a fresh local service, its first session online. The body gets
// {service, core, session, baseline}; at the end the core must stop cleanly and leave nothing.
// With `warmUp`, a first session gets an offer and ends before the baseline is taken: the
// WebRTC stack keeps a few process-wide threads and descriptors from its first peer connection.
export async function withCore(env, body, { serviceOptions = {}, coreOptions = {}, warmUp = false } = {}) {
  const service = await startSignalServer(serviceOptions);
  const core = new Core({ TARVO_SERVER_HTTP: service.origin, ...env }, coreOptions);
  let problems = [];
  try {
    let session = await nextSessionOnline(service, core);
    if (warmUp) {
      const viewer = await offerFromViewer(service, session);
      session = await endAndNext(service, core, session);
      viewer.close();
    }
    const baseline = await settled(core);
    await body({ service, core, session, baseline });
  } finally {
    problems = await core.stopAndCheck();
    await service.close();
  }
  assert.deepEqual(problems, []);
}

// Fails unless the core's child processes are exactly those whose command lines match the
// patterns (after giving finished ones time to be reaped).
export async function assertChildren(core, patterns = []) {
  let unexpected = [];
  const matches = () => {
    const children = core.resources().children;
    unexpected = children.filter((c) => !patterns.some((p) => c.cmd.includes(p)));
    return unexpected.length === 0;
  };
  await until('only the expected child processes', matches, 5000).catch(() => {});
  assert.deepEqual(unexpected, [], 'unexpected child processes');
}

// Ends the running session from the service's side and waits for the next one to be online.
export async function endAndNext(service, core, session) {
  const from = core.mark();
  const fromCreated = service.created.length;
  session.end();
  return nextSessionOnline(service, core, { from, fromCreated });
}

// A viewer that joins `session`, is approved automatically (the core runs with
// TARVO_AUTO_APPROVE=1) and sends the offer; resolves once the core has answered.
export async function offerFromViewer(service, session, sdp = VIEWER_OFFER) {
  const viewer = await joinViewer(service, session.code);
  await session.waitForClient((m) => m.type === 'session.approve');
  await until('approval', () => session.approved);
  const answered = session.fromClient.filter((m) => m.type === 'webrtc.answer').length;
  viewer.sendJSON({ type: 'webrtc.offer', sdp });
  await until('the answer',
    () => session.fromClient.filter((m) => m.type === 'webrtc.answer').length > answered);
  return viewer;
}
