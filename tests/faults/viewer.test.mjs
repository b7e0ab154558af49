// A viewer in headless Chromium that misbehaves on the "control" data channel: oversized,
// malformed and unknown messages, input the helper refuses, floods, and file transfers whose
// messages are invalid or out of order, or that stop half way. Run through
// tests/e2e/run_isolated.sh (a private network namespace); exits 77 when Chromium is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, assertNoLeak, assertChildren, endAndNext, scratchDir, script, settled, until }
  from './fixtures.mjs';
import { browserMissing, isolatedNetwork, launchBrowser, killBrowser, viewerPageHandler, Viewer,
  chunk } from './browser_viewer.mjs';

const missing = browserMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const NOT_AUTHORIZED = 'autorize Kelto Desk em Ajustes do Sistema > Privacidade e Segurança > Acessibilidade';

// A helper that refuses key input (as without accessibility permission) and accepts the rest.
const HELPER = `while IFS= read -r line; do
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *'"type":"key"'*) echo '{"ok":false,"error":"accessibility_permission_required"}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`;

// The first message of the type the viewer received since `from`, once there is one.
async function nextOfType(viewer, type, from) {
  const [first] = await until(type, async () => {
    const all = await viewer.ofType(type, from);
    return all.length > 0 && all;
  });
  return first;
}

// A core with automatic approval, a fake helper and an encoder that waits, whose platform
// requests are answered by `platform`; the body gets a connected viewer.
async function withViewer(platform, body) {
  const dir = scratchDir();
  const browser = await launchBrowser();
  const helper = script(dir, 'kelto-input', HELPER);
  const ffmpeg = script(dir, 'ffmpeg', 'exec sleep 600');
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper };
  try {
    await withCore(env, async ({ service, core, session: first }) => {
      core.servePlatform((method, params) => platform(method, params, dir));
      // A first viewer connects and leaves: the WebRTC stack keeps some process-wide threads.
      let viewer = await Viewer.open(browser, service, first);
      await viewer.close();
      const session = await endAndNext(service, core, first);
      const baseline = await settled(core);
      viewer = await Viewer.open(browser, service, session);
      try {
        await body({ service, core, session, viewer, dir });
      } finally {
        await viewer.close();
      }
      await endAndNext(service, core, session);
      await assertNoLeak(core, baseline, { children: 1 });
      await assertChildren(core, ['kelto-input']);
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Sends a "privacy.get" and waits for its answer: everything sent before it has been handled.
async function roundTrip(viewer) {
  const before = (await viewer.ofType('privacy.status')).length;
  await viewer.send({ type: 'privacy.get' });
  await until('privacy.status', async () => (await viewer.ofType('privacy.status')).length > before);
}

const acceptFiles = (method, params, dir) => {
  if (method === 'files.offer') return { ok: true, data: { accept: true, path: path.join(dir, 'in-' + params.name) } };
  if (method === 'clipboard.read') return { ok: true, data: { revision: 1, text: '', files: [] } };
  return { ok: true, data: null };
};

// Text messages that are dropped without any reply.
const IGNORED = [
  ['over 61440 bytes', JSON.stringify({ type: 'privacy.get', pad: 'x'.repeat(61500) })],
  ['not JSON', '{"type":"privacy.get"'],
  ['a JSON array', '[{"type":"privacy.get"}]'],
  ['a bare number', '42'],
  ['an unknown type', '{"type":"reboot.now"}'],
  ['a type that is a number', '{"type":5}'],
  ['file.cancel with bad data', '{"type":"file.cancel","data":"one"}'],
  ['screen.select with bad data', '{"type":"screen.select","data":[1]}'],
  ['deep nesting', '{"type":"privacy.get","data":' + '['.repeat(30000) + ']'.repeat(30000) + '}'],
];

test('malformed, oversized and unknown control messages get no reply; the channel goes on', async () => {
  await withViewer(acceptFiles, async ({ viewer }) => {
    await roundTrip(viewer);
    const from = await viewer.count();
    for (const [, text] of IGNORED) await viewer.sendText(text);
    await roundTrip(viewer);
    const replies = (await viewer.received()).slice(from).filter((m) => m.type !== 'video.encoder');
    assert.deepEqual(replies.map((m) => m.type), ['privacy.status']);
  });
});

test('refused input reaches the UI shell as input.error; odd input values and a flood do no harm', async () => {
  await withViewer(acceptFiles, async ({ core, viewer }) => {
    const from = core.mark();
    await viewer.send({ type: 'key', event: 'down', vk: 65 });
    const err = await core.event('input.error', { from });
    assert.deepEqual(err.data, { message: NOT_AUTHORIZED });
    const odd = [
      { type: 'mouse', event: 'move', x: 9007199254740991, y: -9007199254740991, w: 1, h: 0 },
      { type: 'mouse', event: 'down', button: 99, w: 70000, h: -5 },
      { type: 'mouse', event: 'wheel', dx: 2147483648, dy: -2147483649 },
      { type: 'mouse', event: 'teleport' },
      { type: 'text', text: 'ç'.repeat(20000) },
      { type: 'text' },
    ];
    for (const m of odd) await viewer.send(m);
    const start = Date.now();
    await viewer.page.evaluate(() => {
      for (let i = 0; i < 5000; i++) window.sendText(JSON.stringify({ type: 'mouse', event: 'move', x: i % 320, y: i % 240 }));
    });
    await roundTrip(viewer);
    assert.ok(Date.now() - start < 15000);
    // Only the refused key reached the UI shell as an error.
    assert.equal(core.kinds(from).filter((k) => k === 'input.error').length, 1);
    assert.equal((await core.call('state.get')).data.session_active, true);
  });
});

test('monitor selection out of range answers screen.error', async () => {
  await withViewer(acceptFiles, async ({ viewer }) => {
    for (const data of [{ index: 7 }, { index: -1 }, { index: 0, id: 'nope' }]) {
      const from = await viewer.count();
      await viewer.send({ type: 'screen.select', data });
      if (data.index === 0) {
        await until('screen.monitors', async () => (await viewer.ofType('screen.monitors', from)).length > 0);
      } else {
        const e = await nextOfType(viewer, 'screen.error', from);
        assert.deepEqual(e.data, { code: 'invalid_monitor' });
      }
    }
  });
});

// File transfers that go wrong: each step is a message, then the file.error code expected for
// the transfer (or none), and whether a file may remain.
const OFFER = (id, size, name = `f${id}.bin`) => ({ type: 'file.offer', data: { id, name, size, mime: 'application/octet-stream' } });
const bytes = (n) => Buffer.alloc(n, 0x61);

const TRANSFERS = [
  ['chunks for an unknown id and short messages are dropped', 0, [
    chunk(1, 4242, 0, bytes(10)), chunk(2, 4242), Buffer.from([1, 2, 3]), Buffer.from([9, 1, 0, 0, 0])], null],
  ['invalid names and sizes', 0, [
    OFFER(11, 5, '../escape'), OFFER(12, 5, 'a/b'), OFFER(13, 5, ''), OFFER(14, -1), OFFER(15, 17179869185), OFFER(0, 5)],
  'invalid_offer'],
  ['a skipped sequence number', 21, [OFFER(21, 30), chunk(1, 21, 0, bytes(10)), chunk(1, 21, 2, bytes(10))], 'invalid_chunk'],
  ['more data than offered', 22, [OFFER(22, 10), chunk(1, 22, 0, bytes(11))], 'invalid_chunk'],
  ['a chunk over 64 KiB', 23, [OFFER(23, 70000), chunk(1, 23, 0, bytes(65537))], 'invalid_chunk'],
  ['an end marker before all bytes', 24, [OFFER(24, 20), chunk(1, 24, 0, bytes(10)), chunk(2, 24)], 'incomplete_file'],
  ['an end marker with a wrong count', 25, [OFFER(25, 10), chunk(1, 25, 0, bytes(10)), chunk(2, 25, 5)], 'incomplete_file'],
  ['an end marker of 7 bytes', 26, [OFFER(26, 0), Buffer.from([2, 26, 0, 0, 0, 0, 0])], 'incomplete_file'],
  ['a cancel mid-transfer', 27, [OFFER(27, 20), chunk(1, 27, 0, bytes(10)), { type: 'file.cancel', data: { id: 27 } }], 'cancelled'],
];

test('invalid and out-of-order file messages: the documented file.error, partial files deleted', async () => {
  await withViewer(acceptFiles, async ({ viewer, dir }) => {
    for (const [name, id, steps, code] of TRANSFERS) {
      const from = await viewer.count();
      for (const step of steps) {
        if (Buffer.isBuffer(step)) await viewer.sendBytes(step);
        else await viewer.send(step);
        if (!Buffer.isBuffer(step) && step.type === 'file.offer' && id && step.data.id === id) {
          await until(`${name}: file.accept`, async () => (await viewer.ofType('file.accept', from)).length > 0);
        }
      }
      await roundTrip(viewer);
      const errors = (await viewer.ofType('file.error', from)).map((m) => m.data);
      if (code === null) {
        assert.deepEqual(errors, [], name);
      } else if (id === 0) {
        assert.ok(errors.length === steps.length && errors.every((e) => e.code === code), `${name}: ${JSON.stringify(errors)}`);
      } else {
        await until(`${name}: ${code}`, async () => (await viewer.ofType('file.error', from)).length > 0);
        assert.deepEqual((await viewer.ofType('file.error', from)).map((m) => m.data), [{ code, id }], name);
        assert.ok(!fs.readdirSync(dir).some((n) => n.startsWith(`.in-f${id}.bin.`) || n === `in-f${id}.bin`),
          `${name}: the partial file is deleted`);
      }
      assert.equal((await viewer.ofType('file.done', from)).length, 0, name);
    }
    // A viewer that keeps sending after file.error is ignored.
    const from = await viewer.count();
    await viewer.sendBytes(chunk(1, 21, 2, bytes(10)));
    await roundTrip(viewer);
    assert.equal((await viewer.ofType('file.error', from)).length, 0);
    // A good transfer still completes.
    await viewer.send(OFFER(7, 3, 'ok.txt'));
    await until('accept', async () => (await viewer.ofType('file.accept', from)).some((m) => m.data.id === 7));
    await viewer.sendBytes(chunk(1, 7, 0, Buffer.from('abc')));
    await viewer.sendBytes(chunk(2, 7, 1));
    const done = await nextOfType(viewer, 'file.done', from);
    assert.deepEqual(done.data, { id: 7, name: 'ok.txt', size: 3 });
    assert.equal(fs.readFileSync(path.join(dir, 'in-ok.txt'), 'utf8'), 'abc');
    // The 33rd open offer and a duplicate id are refused.
    for (let id = 100; id < 133; id++) await viewer.send(OFFER(id, 10));
    await viewer.send(OFFER(100, 10));
    await until('33 accepts', async () => (await viewer.ofType('file.accept', from)).length >= 32);
    await roundTrip(viewer);
    assert.deepEqual((await viewer.ofType('file.error', from)).map((m) => m.data).sort((a, b) => a.id - b.id),
      [{ code: 'duplicate_or_too_many_files', id: 100 }, { code: 'duplicate_or_too_many_files', id: 132 }]);
  });
});

test('a viewer that leaves mid-transfer: the partial files, clipboard ones included, are deleted', async () => {
  await withViewer(acceptFiles, async ({ core, viewer, dir }) => {
    await viewer.send(OFFER(1, 100000, 'half.bin'));
    await viewer.send({ type: 'file.offer', data: { id: 2, name: 'clip.bin', size: 100000, clipboard: true } });
    await until('two accepts', async () => (await viewer.ofType('file.accept')).length === 2);
    await viewer.sendBytes(chunk(1, 1, 0, bytes(50000)));
    await viewer.sendBytes(chunk(1, 2, 0, bytes(50000)));
    await roundTrip(viewer);
    // Written under a hidden name until complete.
    const half = () => fs.readdirSync(dir).filter((n) => n.includes('in-half.bin'));
    assert.equal(half().length, 1);
    assert.match(half()[0], /^\.in-half\.bin\.[0-9a-f]{8}\.kelto-part$/);
    assert.equal(fs.readdirSync(core.tmpDir).length, 1, 'the clipboard file lies in a private temporary folder');
    await viewer.close();
    await until('partial files deleted', () => half().length === 0 && fs.readdirSync(core.tmpDir).length === 0);
  });
});

test('an offer the UI shell never answers is declined after 30 s (scaled), and one it refuses at once', async () => {
  const answers = [];
  await withViewer((method, params, dir) => {
    if (method !== 'files.offer') return acceptFiles(method, params, dir);
    answers.push(params.id);
    if (params.id === 1) return null;
    if (params.id === 2) return { ok: false, data: null };
    return { ok: true, data: { accept: true, path: 'relative/path' } };
  }, async ({ viewer }) => {
    for (const id of [1, 2, 3]) await viewer.send(OFFER(id, 10));
    await until('three file.error', async () => (await viewer.ofType('file.error')).length === 3, 15000);
    assert.deepEqual((await viewer.ofType('file.error')).map((m) => m.data).sort((a, b) => a.id - b.id),
      [1, 2, 3].map((id) => ({ code: 'declined', id })));
    assert.equal((await viewer.ofType('file.accept')).length, 0);
  });
});

test('a viewer killed mid-drag leaves no button or key down', async () => {
  const dir = scratchDir();
  const log = path.join(dir, 'requests');
  const helper = script(dir, 'kelto-input', `while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  case "$line" in
    *monitors*) echo '{"ok":true,"data":[{"id":"1","index":0,"name":"Fake","x":0,"y":0,"w":320,"h":240,"primary":true}]}' ;;
    *) echo '{"ok":true}' ;;
  esac
done`);
  const ffmpeg = script(dir, 'ffmpeg', 'exec sleep 600');
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper };
  const requests = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
  const browser = await launchBrowser();
  try {
    await withCore(env, async ({ service, core, session }) => {
      const viewer = await Viewer.open(browser, service, session);
      await viewer.send({ type: 'key', event: 'down', vk: 16 });
      await viewer.send({ type: 'mouse', event: 'down', x: 10, y: 10, button: 1 });
      await viewer.send({ type: 'mouse', event: 'move', x: 50, y: 50 });
      await until('the drag at the helper', () => requests().some((l) => l.includes('"event":"move"')));
      const from = requests().length;
      const from_core = core.mark();
      killBrowser(browser);
      // Heard from no more, the viewer is taken for gone within seconds: the release follows,
      // long before the session ends.
      await until('the release', () => requests().slice(from).includes('{"type":"release"}'), 15000);
      await core.status('Conexão interrompida. Reconectando...', { from: from_core });
      assert.equal((await core.call('state.get')).data.session_active, true);
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('on a machine with nothing but loopback, a viewer connects without configured addresses', async (t) => {
  if (!isolatedNetwork()) {
    t.skip('needs a private network namespace with only loopback');
    return;
  }
  const dir = scratchDir();
  const helper = script(dir, 'kelto-input', HELPER);
  const ffmpeg = script(dir, 'ffmpeg', 'exec sleep 600');
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
    TARVO_NATIVE_INPUT_PATH: helper, TARVO_ICE_LOCAL_ADDRESSES: '' };
  const browser = await launchBrowser();
  try {
    await withCore(env, async ({ service, core, session }) => {
      const from = core.mark();
      const viewer = await Viewer.open(browser, service, session);
      await nextOfType(viewer, 'control.capabilities', 0);
      assert.equal(core.kinds(from).includes('capture.error'), false);
      await viewer.close();
    }, { serviceOptions: { onHttp: viewerPageHandler } });
  } finally {
    await browser.close().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
