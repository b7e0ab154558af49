// A signalling service that fails: bad creation replies, a creation that never answers, a
// connection that drops, stalls, or carries oversized and malformed messages, and refused or
// unanswered reconnections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Core, startSignalServer, withCore, assertNoLeak, nextSessionOnline, endAndNext, until,
  joinViewer, sleep } from './fixtures.mjs';

const UNAVAILABLE = 'Servidor indisponível. Tentando novamente...';

// Creation replies that are not a usable session: each is retried after 3 s (scaled).
const BAD_CREATES = [
  ['status 500', { status: 500, body: '{"code":"1","token":"t","ws_url":"ws://127.0.0.1:9/x"}' }],
  ['status 302', { status: 302, body: '' }],
  ['not JSON', { status: 200, body: '<html>proxy error</html>' }],
  ['a JSON array', { status: 200, body: '[1,2]' }],
  ['no token', { status: 200, body: '{"code":"123","ws_url":"ws://127.0.0.1:9/ws"}' }],
  ['blank code', { status: 200, body: '{"code":"","token":"t","ws_url":"ws://127.0.0.1:9/ws"}' }],
  ['wrong types', { status: 200, body: '{"code":5,"token":true,"ws_url":[]}' }],
  ['a huge body', { status: 200, body: '{"code":"1","pad":"' + 'x'.repeat(8 << 20) + '"}' }],
  ['deep nesting', { status: 200, body: '['.repeat(300000) + ']'.repeat(300000) }],
];

test('unusable creation replies are retried until the service answers properly', async () => {
  const service = await startSignalServer();
  service.state.createReply = (n) => (n <= BAD_CREATES.length ? BAD_CREATES[n - 1][1] : {});
  const core = new Core({ TARVO_SERVER_HTTP: service.origin });
  try {
    const session = await nextSessionOnline(service, core, { timeoutMs: 30000 });
    assert.equal(service.state.requests.length, BAD_CREATES.length + 1);
    const statuses = core.lines.filter((l) => l.kind === 'status').map((l) => l.text);
    assert.equal(statuses.filter((t) => t === UNAVAILABLE).length, BAD_CREATES.length);
    assert.equal((await core.call('state.get')).data.code, session.code);
  } finally {
    assert.deepEqual(await core.stopAndCheck(), []);
    await service.close();
  }
});

test('a creation request that is never answered times out after 12 s and is retried', async () => {
  const service = await startSignalServer();
  service.state.stallCreates = 1;
  const core = new Core({ TARVO_SERVER_HTTP: service.origin });
  try {
    await core.status('Criando sessão...');
    await core.status(UNAVAILABLE, { timeoutMs: 16000 });
    await nextSessionOnline(service, core);
  } finally {
    assert.deepEqual(await core.stopAndCheck(), []);
    await service.close();
  }
});

// Messages from the service that end the connection as a read error: the session reconnects
// and goes on with the same code.
const BAD_MESSAGES = [
  ['not JSON', (s) => s.sendRawToClient('{"type":')],
  ['a JSON array', (s) => s.sendRawToClient('[{"type":"session.ended"}]')],
  ['a JSON string', (s) => s.sendRawToClient('"session.ended"')],
  ['a type that is a number', (s) => s.sendRawToClient('{"type":7}')],
  ['a binary frame', (s) => s.sendRawToClient(Buffer.from([0, 1, 2, 0xff]), { binary: true })],
  ['over 6 MiB', (s) => s.sendRawToClient(JSON.stringify({ type: 'chat.message', data: { text: 'x'.repeat(6 << 20) } }))],
  // 2.5 MB of text whose numbers are written out again as 900000000000000.0: 9 MB held.
  ['over 6 MiB once decoded', (s) => s.sendRawToClient('{"type":"chat.message","data":[' + Array(500000).fill('9e14').join(',') + ']}')],
  ['deep nesting', (s) => s.sendRawToClient('{"type":"x","data":' + '['.repeat(200000) + ']'.repeat(200000) + '}')],
];

test('malformed and oversized messages make the session reconnect and keep its code', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    for (const [name, send] of BAD_MESSAGES) {
      const from = core.mark();
      const connections = session.clientConnections;
      assert.ok(send(session), name);
      await core.status('Reconectando ao servidor...', { from }).catch((e) => {
        throw new Error(`${name}: ${e.message}`);
      });
      await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { from });
      assert.equal(session.clientConnections, connections + 1, name);
      assert.ok(!core.kinds(from).includes('code'), `${name}: the session must survive`);
    }
    // Messages of the right shape with odd contents are not read errors.
    const from = core.mark();
    session.sendToClient({ type: 'chat.message', data: 'not an object' });
    session.sendToClient({ type: 'webrtc.ice_candidate', candidate: 12 });
    session.sendToClient({ type: 'session.approval_required', data: [1] });
    session.sendToClient({ type: 'no.such.type', data: { x: 1 } });
    await core.event('approval', { from });
    assert.equal(session.clientConnections, 1 + BAD_MESSAGES.length);
    assert.equal((await core.call('state.get')).data.code, session.code);
    await endAndNext(service, core, session);
    await assertNoLeak(core, baseline);
  });
});

test('a stalled service: the user can still end the session and the next one starts', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    session.stallClient();
    // The session does not notice a silent connection; chat goes out into the void.
    assert.equal((await core.call('state.get')).data.code, session.code);
    const from = core.mark();
    const fromCreated = service.created.length;
    assert.equal((await core.call('session.disconnect')).ok, true);
    await core.status('Atendimento finalizado', { from });
    await nextSessionOnline(service, core, { from, fromCreated });
    await assertNoLeak(core, baseline);
  });
});

// The session's signalling write and handshake deadlines, in real time (not scaled in tests).
const WRITE_DEADLINE_MS = 5000;
const HANDSHAKE_DEADLINE_MS = 8000;

// Asks for the stop and waits for the ended session; returns how long it took.
async function stopAndTime(core) {
  const from = core.mark();
  const asked = Date.now();
  assert.equal((await core.call('session.disconnect')).ok, true);
  await core.status('Atendimento finalizado', { from });
  const cleared = await core.waitFor((l) => l.kind === 'code', { from });
  assert.equal(cleared.text, '');
  return Date.now() - asked;
}

// The user's stop must not wait for a network operation that cannot finish: the session's
// write or dial is aborted. Each case passes only if the stop ends the session well before
// that operation's own deadline would have.
test('a stop while a write is stuck on a service that stopped reading ends the session at once', async () => {
  await withCore({ TARVO_AUTO_APPROVE: '1' }, async ({ service, core, session, baseline }) => {
    const viewer = await joinViewer(service, session.code);
    await core.status('Aprovado, negociando conexão...');
    session.stallClient();
    // Large chat messages until the session's write waits for the service, which no longer
    // reads: the session loop then stops taking messages, and small ones fill its queue (32).
    const b64 = 'A'.repeat(3 << 20);
    const loopBlocked = async () => {
      const answers = await Promise.all(Array.from({ length: 33 },
        () => core.call('chat.send', { text: 'x' })));
      return answers.some((a) => a.error === 'busy');
    };
    let blocked = false;
    for (let i = 0; i < 12 && !blocked; i++) {
      assert.equal((await core.call('chat.send', { kind: 'image', b64 })).ok, true);
      await sleep(100);
      blocked = await loopBlocked();
    }
    assert.ok(blocked, 'the session never waited for the service');
    const fromCreated = service.created.length;
    const from = core.mark();
    const took = await stopAndTime(core);
    console.log(`stop with a write stuck: ended after ${took} ms`);
    assert.ok(took < WRITE_DEADLINE_MS / 2, `ended after ${took} ms`);
    viewer.close();
    await nextSessionOnline(service, core, { from, fromCreated });
    await assertNoLeak(core, baseline);
  });
});

test('a stop while the session dials a service that never answers the handshake ends it at once', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    service.state.stallClientDials = true;
    const dials = service.state.clientDials.length;
    const fromCreated = service.created.length;
    session.end();
    await until('the next session', () => service.created[fromCreated]);
    await until('its dial', () => service.state.clientDials.length > dials);
    const from = core.mark();
    const took = await stopAndTime(core);
    console.log(`stop while dialling: ended after ${took} ms`);
    assert.ok(took < HANDSHAKE_DEADLINE_MS / 2, `ended after ${took} ms`);
    assert.ok(!core.lines.slice(from).some((l) => l.text === 'Falha ao conectar ao servidor'));
    service.state.stallClientDials = false;
    await nextSessionOnline(service, core, { from, fromCreated: fromCreated + 1 });
    await assertNoLeak(core, baseline);
  });
});

// Reconnections that fail in different ways: after 25 s (scaled) the session ends and the next
// one is created.
const REFUSED = [
  ['refused handshakes', (state) => { state.refuseClientDials = true; }],
  ['handshakes never answered', (state) => { state.stallClientDials = true; }],
];

for (const [name, refuse] of REFUSED) {
  test(`reconnection with ${name} ends the session after 25 s; the next one works`, async () => {
    await withCore({}, async ({ service, core, session, baseline }) => {
      const from = core.mark();
      const fromCreated = service.created.length;
      refuse(service.state);
      session.dropClient();
      await core.status('Reconectando ao servidor...', { from });
      await core.waitFor((l) => l.kind === 'code' && l.text === '', { from, timeoutMs: 20000 });
      service.state.refuseClientDials = false;
      service.state.stallClientDials = false;
      await nextSessionOnline(service, core, { from, fromCreated });
      await assertNoLeak(core, baseline);
    });
  });
}

// Each connection has a reader thread; one whose connection was replaced must be joined then,
// not at the session's end. An ended thread that is never joined keeps its stack mapped (and
// leaves the kernel's thread count), so the bound is on the core's mapped memory: 40 readers
// left behind would keep 40 stacks of 8 MiB.
const DROPS = 40;
const READER_STACK_KIB = 8 << 10;

test('the service dropping the connection again and again never ends a live session', async () => {
  await withCore({}, async ({ service, core, session, baseline }) => {
    for (let i = 0; i < DROPS; i++) {
      const from = core.mark();
      session.dropClient();
      await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { from });
    }
    assert.equal(session.clientConnections, DROPS + 1);
    const after = core.resources();
    console.log(`after ${DROPS} reconnections: ${after.threads} threads (${baseline.threads} before), ` +
      `${after.vmKiB} KiB mapped (${baseline.vmKiB} before)`);
    assert.ok(after.vmKiB - baseline.vmKiB < (DROPS / 4) * READER_STACK_KIB,
      `mapped memory grew by ${after.vmKiB - baseline.vmKiB} KiB`);
    await until('the session kept', async () => (await core.call('state.get')).data.code === session.code);
    await endAndNext(service, core, session);
    await assertNoLeak(core, baseline);
  });
});
