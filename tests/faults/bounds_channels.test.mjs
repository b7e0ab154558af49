// What a hostile viewer can make the core hold with data channels: a technician on our own stack
// (faults_hostile_viewer) that refuses every stream reset opens many channels the core refuses
// (other labels, and "control" channels past the core's limit) and stuffs each with 1 MiB. The
// core must drop what arrives on them instead of keeping it: its resident memory, threads and
// descriptors are printed before and after and must stay within the bounds below, it must not
// crash, and the technician's first control channel must still carry input to the helper.
// A second scenario fills the queues of the four control channels the core accepts behind a
// helper that never answers (one to just below its bound, three past it), floods refused
// channels beside them, and checks the core's growth against the worst case of one hostile
// viewer (docs/SECURITY.md); once the helper answers again, no input within the bounds is lost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { withCore, joinViewer, scratchDir, script, settled, until } from './fixtures.mjs';

const VIEWER = process.env.KELTO_HOSTILE_VIEWER || 'build/bin/faults_hostile_viewer';
const MIB = 1024 * 1024;
// The channels of one flood: 48 of other labels, and 8 "control" ones, of which the core takes
// three beside the technician's (four a connection) and refuses the rest.
const LABELS = [...Array.from({ length: 48 }, (_, i) => `junk-${i}`), ...Array(8).fill('control')];
// Growth of the core's resident memory allowed after all the floods (the data sent is 56 MiB a
// flood, 112 MiB in all): what a connection may hold in messages waiting for a hook (16 MiB),
// in its association's receive buffer (1 MiB) and in the three extra control channels' queues
// while they drain, with room for the allocator. Kept on a refused channel, one flood alone
// would pass it.
const MAX_RSS_GROWTH_KIB = 24 * 1024;
// Threads and descriptors: each accepted control channel has two threads of its own for as long
// as the connection lasts (three extra channels); nothing else may stay.
const MAX_EXTRA_THREADS = 6;
const MAX_EXTRA_FDS = 0;

// The hostile viewer process: JSON lines both ways.
class HostileViewer {
  constructor() {
    this.events = [];
    this.log = [];
    this.proc = spawn(VIEWER, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdin.on('error', () => {});
    this.exit = new Promise((res) => this.proc.on('exit', (code) => res(code)));
    readline.createInterface({ input: this.proc.stderr }).on('line', (l) => this.log.push('viewer stderr: ' + l));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.log.push('viewer> ' + line.slice(0, 200));
      let m;
      try { m = JSON.parse(line); } catch { return; }
      this.events.push(m);
      if (this.onEvent) this.onEvent(m);
    });
  }
  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }
  async waitFor(pred, what, ms = 20000) {
    return until(`the viewer's ${what}\n${this.log.slice(-20).join('\n')}`, () => this.events.find(pred), ms);
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.send({ type: 'close' });
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exit;
    clearTimeout(timer);
  }
}

const show = (r) => `rss ${(r.rssKiB / 1024).toFixed(1)} MiB, ${r.threads} threads, ${r.fds} fds`;

// A fake kelto-input that notes every request in `log`; it answers none but the monitor list
// while the file `hang` exists.
const helperScript = (log, hang) => `while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) [ -e '${hang}' ] || echo '{"ok":true}' ;;
  esac
done`;

// A core whose session the hostile viewer joins: its first control channel open, the body gets
// {core, peer, dir, requests (the helper's so far), hang (the file that stalls the helper)}.
async function withHostileViewer(body) {
  const dir = scratchDir();
  const log = path.join(dir, 'requests');
  const hang = path.join(dir, 'hang');
  const helper = script(dir, 'kelto-input', helperScript(log, hang));
  const ffmpeg = script(dir, 'ffmpeg', 'exec sleep 600');
  const requests = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper,
    // Under AddressSanitizer, freed memory would wait in its quarantine (256 MiB) and count as
    // resident: the core's memory is measured without it.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };
  let peer = null;
  try {
    await withCore(env, async ({ service, core, session }) => {
      const ws = await joinViewer(service, session.code);
      await session.waitForClient((m) => m.type === 'session.approve');
      await until('approval', () => session.approved);
      peer = new HostileViewer();
      ws.on('message', (d) => {
        const m = JSON.parse(d.toString());
        if (m.type === 'webrtc.answer') peer.send({ type: 'answer', sdp: m.sdp });
        else if (m.type === 'webrtc.ice_candidate' && m.candidate) peer.send({ type: 'candidate', candidate: m.candidate });
      });
      peer.onEvent = (m) => {
        if (m.type === 'offer') ws.sendJSON({ type: 'webrtc.offer', sdp: m.sdp });
        else if (m.type === 'candidate') ws.sendJSON({ type: 'webrtc.ice_candidate', candidate: m.candidate });
      };
      await peer.waitFor((m) => m.type === 'open', 'control channel open');
      await peer.waitFor((m) => m.type === 'control' && m.kind === 'clipboard.capabilities', 'first control message');
      await body({ core, peer, dir, requests, hang });
      await peer.stop();
      ws.close();
    }, { coreOptions: { captureStderr: true } });
  } finally {
    if (peer) await peer.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Sends the flood of LABELS twice; returns the bytes sent.
async function floodTwice(peer) {
  let sent = 0;
  const before = peer.events.filter((m) => m.type === 'flooded').length;
  for (let round = 0; round < 2; round++) {
    peer.send({ type: 'flood', labels: LABELS, bytes: MIB });
    await until('the flood', () => peer.events.filter((m) => m.type === 'flooded').length > before + round ||
      peer.events.some((m) => m.type === 'error'), 40000);
    const flooded = peer.events.filter((m) => m.type === 'flooded')[before + round];
    assert.ok(flooded, peer.log.slice(-10).join('\n'));
    assert.equal(flooded.channels, LABELS.length);
    sent += flooded.bytes;
  }
  assert.equal(peer.events.filter((m) => m.type === 'error').length, 0, peer.log.slice(-10).join('\n'));
  return sent;
}

test('refused data channels stuffed with data by a viewer that never resets them hold nothing', {
  skip: !fs.existsSync(VIEWER) && `no hostile viewer at ${VIEWER}`,
}, async () => {
  await withHostileViewer(async ({ core, peer, requests }) => {
    const before = await settled(core);
    console.log(`before: ${show(before)}`);
    const sent = await floodTwice(peer);

    // The technician's input still reaches the helper on the connection's first channel.
    peer.send({ type: 'text', text: JSON.stringify({ type: 'mouse', event: 'move', x: 50, y: 50 }) });
    await until('the input at the helper', () => requests().some((l) => l.includes('"event":"move"')), 10000);

    const after = await settled(core);
    console.log(`after ${(sent / MIB).toFixed(0)} MiB on ${2 * LABELS.length} channels: ${show(after)}; ` +
      `growth ${((after.rssKiB - before.rssKiB) / 1024).toFixed(1)} MiB`);
    assert.ok(after.rssKiB - before.rssKiB <= MAX_RSS_GROWTH_KIB,
      `resident memory grew by ${after.rssKiB - before.rssKiB} KiB (at most ${MAX_RSS_GROWTH_KIB})`);
    assert.ok(after.threads - before.threads <= MAX_EXTRA_THREADS,
      `threads: ${after.threads} after, ${before.threads} before`);
    assert.ok(after.fds - before.fds <= MAX_EXTRA_FDS, `descriptors: ${after.fds} after, ${before.fds} before`);
    // Told once a channel at most, never once a message.
    const drops = core.stderr.split('\n').filter((l) => /dropped/.test(l)).length;
    console.log(`${drops} lines about dropped data on the core's standard error`);
    assert.ok(drops <= 2 * LABELS.length + 1, `${drops} lines about dropped data`);
  });
});

// The worst case of one hostile viewer (docs/SECURITY.md, "The worst case of one hostile
// viewer"), in KiB, for the terms a viewer's data channels reach: messages held before a hook
// (16 MiB), four control queues (8 MiB each), the association's receive side (1 MiB and
// 256 KiB), our outgoing queue and usrsctp's send buffer (16 MiB and 1 MiB), the threads of 128
// file offers and 4 channels (136 × 20 KiB).
const CHANNELS_WORST_CASE_KIB = 16 * 1024 + 4 * 8 * 1024 + 1024 + 256 + 17 * 1024 + 136 * 20;
// What this scenario reaches of it: the four queues and the receive side, with room for the
// allocator (a Debug core grows 32.9 MiB). The three channels sent four times their bound hold only their bound: queues of
// twice the bound would hold 24 MiB more, unbounded ones 72 MiB more.
const FILLED_QUEUES_MAX_KIB = 4 * 8 * 1024 + 1024 + 256 + 20 * 1024;
// The sanitizer suite runs this file against an instrumented core, with its options set.
const INSTRUMENTED = Boolean(process.env.ASAN_OPTIONS);
const OVERRUN_FACTOR = 4;
// A control message the worker handles whole (controlChannel::kMaxTextMessage), counted with its
// queue item's 160 B: as many as fit in a queue's 8 MiB.
const CONTROL_MESSAGE = 61440;
const QUEUED_PER_CHANNEL = Math.floor((8 * MIB) / (CONTROL_MESSAGE + 160));
const paddedMove = (x) => {
  const head = JSON.stringify({ type: 'mouse', event: 'move', x, y: 1, pad: '' });
  return head.replace('"pad":""', `"pad":"${'p'.repeat(CONTROL_MESSAGE - head.length)}"`);
};

test('four control channels queued to their bound behind a helper that never answers, beside refused channels, stay within the worst case', {
  skip: !fs.existsSync(VIEWER) && `no hostile viewer at ${VIEWER}`,
}, async () => {
  await withHostileViewer(async ({ core, peer, requests, hang }) => {
    // The three "control" channels the core takes beside the first one.
    peer.send({ type: 'controls', count: 3 });
    await peer.waitFor((m) => m.type === 'controls' || m.type === 'error', 'more control channels');
    for (const channel of [1, 2, 3]) {
      await peer.waitFor((m) => m.type === 'control' && m.kind === 'clipboard.capabilities' && m.channel === channel,
        `capabilities on control channel ${channel}`);
    }
    const before = await settled(core);
    console.log(`before: ${show(before)}`);

    // Each channel's worker blocks in its first input (2 s, then the helper is replaced, which
    // hangs as well). The first channel's queue fills to just below its bound (one more message
    // would overrun it); the three others get four times their bound, and so overrun. The position
    // tells the channels' input apart at the helper.
    fs.writeFileSync(hang, '');
    const sends = [0, 1, 2, 3].map((c) => {
      const text = paddedMove(c + 1);
      assert.equal(text.length, CONTROL_MESSAGE);
      return { text, count: c === 0 ? QUEUED_PER_CHANNEL : OVERRUN_FACTOR * QUEUED_PER_CHANNEL };
    });
    peer.send({ type: 'fill', sends });
    const filled = await peer.waitFor((m) => m.type === 'filled' || m.type === 'error', 'the control queues filled', 40000);
    assert.equal(filled.type, 'filled', peer.log.slice(-10).join('\n'));
    assert.equal(filled.channels, 4);
    const sent = await floodTwice(peer);

    const after = await settled(core);
    const growthKiB = after.rssKiB - before.rssKiB;
    console.log(`after ${filled.messages} control messages (${(filled.bytes / MIB).toFixed(1)} MiB) and ` +
      `${(sent / MIB).toFixed(0)} MiB on ${2 * LABELS.length} refused channels: ${show(after)}; ` +
      `growth ${(growthKiB / 1024).toFixed(1)} MiB, worst case ${(CHANNELS_WORST_CASE_KIB / 1024).toFixed(1)} MiB`);
    // An instrumented core also keeps AddressSanitizer's shadow (an eighth of what is touched)
    // and redzones, and its allocator keeps what it frees in its own lists (45 to 64 MiB
    // measured here): it gets a quarter more room, and only the worst case is asserted.
    const worstKiB = INSTRUMENTED ? (CHANNELS_WORST_CASE_KIB * 5) / 4 : CHANNELS_WORST_CASE_KIB;
    assert.ok(growthKiB <= worstKiB, `resident memory grew by ${growthKiB} KiB (worst case ${worstKiB})`);
    if (!INSTRUMENTED) {
      assert.ok(growthKiB <= FILLED_QUEUES_MAX_KIB,
        `resident memory grew by ${growthKiB} KiB (at most ${FILLED_QUEUES_MAX_KIB} for four full queues)`);
    }
    // The refused channels took no thread; the four channels keep their two each for now.
    assert.equal(after.threads, before.threads);
    assert.ok(after.fds <= before.fds, `descriptors: ${after.fds} after, ${before.fds} before`);

    // The helper works again: every input queued on the first channel reaches it, then the
    // technician's; the channels that overran lost what came past their bound.
    fs.rmSync(hang);
    const movesAt = (x) => requests().filter((l) => l.includes('"event":"move"') && l.includes(`"x":${x},`)).length;
    peer.send({ type: 'text', text: JSON.stringify({ type: 'mouse', event: 'move', x: 123, y: 45 }) });
    await until('the input at the helper', () => movesAt(123) === 1, 30000);
    assert.equal(movesAt(1), QUEUED_PER_CHANNEL);
    // Each overrun channel's worker had a full queue when it overran, and drains it on its own.
    await until('the overrun channels\' queued input at the helper',
      () => [2, 3, 4].every((x) => movesAt(x) >= QUEUED_PER_CHANNEL), 30000);
    await settled(core);
    for (const x of [2, 3, 4]) {
      assert.ok(movesAt(x) < 2 * QUEUED_PER_CHANNEL, `${movesAt(x)} moves from channel ${x - 1}`);
    }
    console.log(`drained: ${show(await settled(core))}; from the overrun channels ` +
      `${[2, 3, 4].map(movesAt).join(', ')} of ${OVERRUN_FACTOR * QUEUED_PER_CHANNEL} each`);
  });
});
