// A UI shell that misbehaves: garbage on the command pipe, a flood of commands, a line too long,
// and a shell that stops reading the core's output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Core, startSignalServer, withCore, settled, assertNoLeak, nextSessionOnline, endAndNext, sleep,
  offerFromViewer, until } from './fixtures.mjs';

const deep = (n) => '['.repeat(n) + ']'.repeat(n);

// Lines the command reader must ignore without a reply and without harm.
const GARBAGE = [
  ['not JSON', 'hello'],
  ['a truncated object', '{"type":"cmd","id":41,"method":"state.get"'],
  ['an id that is a string', '{"type":"cmd","id":"42","method":"state.get"}'],
  ['an id that is a fraction', '{"type":"cmd","id":4.5,"method":"state.get"}'],
  ['an id beyond 64 bits', '{"type":"cmd","id":18446744073709551616,"method":"state.get"}'],
  ['an unknown type', '{"type":"evt","id":43,"method":"state.get"}'],
  ['a method that is a number', '{"type":"cmd","id":44,"method":17}'],
  ['an array', '[1,2,3]'],
  ['a bare string', '"cmd"'],
  ['bytes that are not UTF-8', Buffer.from([0xff, 0xfe, 0x7b, 0x80, 0xc3, 0x28]).toString('latin1')],
  ['a NUL byte', '{"type":"cmd","id":45,\u0000"method":"state.get"}'],
  ['deeply nested params', `{"type":"cmd","id":46,"method":"state.get","params":${deep(200000)}}`],
  ['a deeply nested line', deep(500000)],
  ['a huge number id', '{"type":"cmd","id":1e400,"method":"state.get"}'],
];

// Commands that do reach the dispatcher with bad parameters: each gets its error code.
const BAD_PARAMS = [
  ['session.approve', { accept: 'yes' }, 'invalid_params'],
  ['session.approve', { approval_id: -3, accept: true }, 'invalid_params'],
  ['session.auto_approve.set', {}, 'invalid_params'],
  ['device.auth.set', { mode: 'never' }, 'invalid_params'],
  ['capture.select', { kind: 'window', index: 0 }, 'not_supported'],
  ['capture.select', { kind: 'monitor', index: 'first' }, 'invalid_params'],
  ['platform.respond', { id: 'x' }, 'invalid_params'],
  ['platform.respond', { id: 999, ok: true }, 'stale_request'],
  ['media.send', { type: 'voice.offer' }, 'invalid_params'],
  ['no.such.method', {}, 'unknown_method'],
];

test('garbage lines get no reply, bad parameters get their code, and the core carries on', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    const from = core.mark();
    for (const [, line] of GARBAGE) core.proc.stdin.write(line + '\n');
    for (const [method, params, code] of BAD_PARAMS) {
      const resp = await core.call(method, params);
      assert.equal(resp.error, code, `${method} ${JSON.stringify(params)}`);
      assert.equal(resp.ok, false);
    }
    const state = await core.call('state.get');
    assert.equal(state.data.code, session.code);
    // Only the answers to the calls above were written: nothing for the garbage.
    const replies = core.lines.slice(from).filter((l) => l.type === 'resp');
    assert.deepEqual(replies.map((r) => r.id).sort(), replies.map((r) => r.id).filter((id) => id >= 100).sort());
    assert.equal(replies.length, BAD_PARAMS.length + 1);
    await assertNoLeak(core, baseline);
    await endAndNext(service, core, session);
  });
});

test('a flood of commands is answered in order without blocking the session', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    const from = core.mark();
    const N = 3000;
    let batch = '';
    for (let i = 0; i < N; i++) {
      const method = ['state.get', 'capabilities.get', 'chat.send', 'capture.monitors'][i % 4];
      // Every fourth command has id 0: carried out, never answered.
      const id = i % 4 === 2 ? 0 : 10000 + i;
      batch += JSON.stringify({ type: 'cmd', id, method, params: { text: 'x' } }) + '\n';
    }
    core.proc.stdin.write(batch);
    const last = await core.waitFor((l) => l.type === 'resp' && l.id === 10000 + N - 1,
      { from, timeoutMs: 20000 });
    assert.equal(last.ok, true);
    const ids = core.lines.slice(from).filter((l) => l.type === 'resp').map((l) => l.id);
    assert.equal(ids.length, N - N / 4);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    // The session still works: the technician's end leads to the next session.
    await endAndNext(service, core, session);
    const after = await settled(core);
    assert.ok(after.rssKiB < baseline.rssKiB + 64 * 1024, `RSS ${baseline.rssKiB} -> ${after.rssKiB} KiB`);
    await assertNoLeak(core, baseline);
  });
});

test('a command line over 4 MiB stops the core in order', async () => {
  const service = await startSignalServer();
  const core = new Core({ TARVO_SERVER_HTTP: service.origin });
  try {
    await nextSessionOnline(service, core);
    core.proc.stdin.write('{"type":"cmd","id":5,"method":"chat.send","params":{"text":"' +
      'a'.repeat(4 * 1024 * 1024 + 16) + '"}}\n');
    const exit = await Promise.race([core.exited, sleep(8000).then(() => 'hung')]);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(core.lines.filter((l) => l.type === 'resp' && l.id === 5).length, 0);
  } finally {
    assert.deepEqual(await core.stopAndCheck(), []);
    await service.close();
  }
});

test('a UI shell that stops reading: the core still stops when its input ends', async () => {
  const service = await startSignalServer();
  const core = new Core({ TARVO_SERVER_HTTP: service.origin }, { readStdout: false });
  try {
    await service.nextSession();
    // Fill the pipe: every reply is a few hundred bytes and nobody reads them.
    let batch = '';
    for (let i = 0; i < 2000; i++) batch += JSON.stringify({ type: 'cmd', id: i + 1, method: 'capabilities.get' }) + '\n';
    core.proc.stdin.write(batch);
    await sleep(500);
    assert.equal(core.proc.exitCode, null, 'the core must wait for its reader, not give up');
    const start = Date.now();
    core.proc.stdin.end();
    const exit = await Promise.race([core.exited, sleep(9000).then(() => 'hung')]);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(Date.now() - start < 7000, `stopped after ${Date.now() - start} ms`);
  } finally {
    assert.deepEqual(await core.stopAndCheck(), []);
    await service.close();
  }
});

test('a UI shell that closes the output pipe stops the core', async () => {
  const service = await startSignalServer();
  const core = new Core({ TARVO_SERVER_HTTP: service.origin }, { readStdout: false });
  try {
    await sleep(300);
    core.proc.stdout.destroy();
    core.send({ type: 'cmd', id: 1, method: 'state.get' });
    const exit = await Promise.race([core.exited, sleep(9000).then(() => 'hung')]);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    assert.deepEqual(await core.stopAndCheck(), []);
    await service.close();
  }
});

test('debug messages of the libraries, when asked for, go to standard error and never into the protocol', async () => {
  // withCore fails on any output line that is not JSON.
  await withCore({ TARVO_AUTO_APPROVE: '1', G_MESSAGES_DEBUG: 'all', NICE_DEBUG: 'all' }, async ({ service, core, session }) => {
    const viewer = await offerFromViewer(service, session);
    try {
      await until('the ICE library\'s debug messages',
        () => core.badLines.length > 0 || core.stderr.includes('libnice-DEBUG'), 10000);
      assert.deepEqual(core.badLines, []);
    } finally {
      viewer.close();
    }
  }, { coreOptions: { captureStderr: true } });
});
