// The session life of the real kelto-desk-core against the local signalling service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Core, startSignalServer, startConnected, joinViewer, descendants, THIS_MACHINE } from './core_harness.mjs';

async function withSession(env, body) {
  const { service, core, session } = await startConnected(env);
  try {
    await body({ service, core, session });
  } finally {
    await core.stop();
    await service.close();
  }
}

test('creation retries every 3 s while the service is unavailable, then publishes the code', async () => {
  const service = await startSignalServer();
  service.state.refuseCreates = 2;
  const created = service.nextSession();
  // Trailing slashes in the origin still give exactly one slash before the path.
  const core = new Core({ TARVO_SERVER_HTTP: service.origin + '///' });
  try {
    const session = await created;
    const code = await core.event('code');
    assert.equal(code.text, session.code);
    const statuses = core.lines.filter((l) => l.kind === 'status').map((l) => l.text);
    assert.deepEqual(statuses.slice(0, 5), [
      'Criando sessão...', 'Servidor indisponível. Tentando novamente...',
      'Criando sessão...', 'Servidor indisponível. Tentando novamente...', 'Criando sessão...',
    ]);
    // Every status line is preceded by a state line carrying the same status.
    for (let i = 0; i < core.lines.length; i++) {
      if (core.lines[i].kind === 'status') {
        assert.equal(core.lines[i - 1].kind, 'state');
        assert.equal(core.lines[i - 1].data.status, core.lines[i].text);
      }
    }
    const req = service.state.requests[0];
    assert.equal(req.url, '/api/v1/sessions');
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.accept, 'application/json');
    // The client OS is this machine's system and architecture.
    assert.equal(req.body, `{"client_name":"Kelto Desk Desktop","os":"${THIS_MACHINE.os}/${THIS_MACHINE.arch}"}`);
    await core.status('Aguardando conexão...');
    const online = await core.event('server');
    assert.equal(online.text, 'Online');
    const state = await core.waitFor((l) => l.kind === 'state' && l.data.server === 'Online');
    assert.equal(state.data.code, session.code);
  } finally {
    await core.stop();
    await service.close();
  }
});

test('the token replaces the one in the WebSocket address and the query is sorted', async () => {
  const service = await startSignalServer();
  service.state.wsQuery = '&token=stale&a=1+2';
  const created = service.nextSession();
  const core = new Core({ TARVO_SERVER_HTTP: service.origin });
  try {
    const session = await created;
    await core.event('server');
    const dial = new URL(service.state.clientDials[0], 'http://x');
    assert.deepEqual([...dial.searchParams.keys()], ['a', 'session', 'token']);
    assert.equal(dial.searchParams.get('token'), session.token);
    assert.equal(dial.searchParams.get('a'), '1 2');
  } finally {
    await core.stop();
    await service.close();
  }
});

test('manual approval, chat both ways, and the end of the session', async () => {
  await withSession({}, async ({ service, core, session }) => {
    const viewer = await joinViewer(service, session.code);
    const tech = await core.event('tech');
    assert.deepEqual(tech.data, { avatar: null, email: 'ana@example.test', name: 'Ana Técnica' });
    const approval = await core.event('approval');
    assert.deepEqual(approval.data.code, session.code);
    assert.equal(approval.data.data.tech_name, 'Ana Técnica');
    await core.status('Aguardando sua aprovação...');
    const pending = (await core.call('state.get')).data;
    assert.equal(pending.approval_pending, true);
    const id = pending.approval_id;

    assert.equal((await core.call('chat.send', { text: 'oi' })).error, 'session_not_active');
    assert.equal((await core.call('session.approve', { approval_id: id + 1, accept: true })).error,
      'stale_approval');
    assert.equal((await core.call('session.approve', { approval_id: id, accept: true })).ok, true);
    await session.waitForClient((m) => m.type === 'session.approve');
    await core.status('Aprovado, negociando conexão...');
    const approved = (await core.call('state.get')).data;
    assert.equal(approved.session_active, true);
    assert.equal(approved.approval_pending, false);
    assert.equal('approval' in approved, false);

    viewer.sendJSON({ type: 'chat.message', data: { text: 'Olá <b>', from_role: 'support', from_name: 'Ana', at: 17 } });
    const chat = await core.event('chat');
    assert.deepEqual(chat.data, {
      at: 17, avatar: null, from_name: 'Ana', from_role: 'support', kind: 'text', mine: false,
      name: 'Ana', text: 'Olá <b>', time: 17,
    });
    assert.ok(chat.text.includes('\\u003cb\\u003e') || chat.text.includes('\u003cb\u003e'));
    assert.equal((await core.call('chat.send', { text: 'tudo certo' })).ok, true);
    const sent = await session.waitForClient((m) => m.type === 'chat.message');
    assert.deepEqual(sent.data, { kind: 'text', text: 'tudo certo', mime: '', b64: '' });

    // The technician's end: the UI shell sees the code cleared, then the session ended, then
    // the state, then the next session being created.
    const from = core.mark();
    const next = service.nextSession();
    session.end();
    await core.status('Criando sessão...', { from });
    const kinds = core.kinds(from);
    const i = kinds.indexOf('code');
    assert.deepEqual(kinds.slice(i, i + 5), ['code', 'session', 'state', 'state', 'status']);
    const after = core.lines.slice(from).filter((l) => l.type === 'event');
    assert.equal(after[i].text, '');
    assert.deepEqual(after[i + 1].data, { type: 'session.ended', code: session.code });
    assert.equal(after[i + 2].data.code, '');
    assert.equal(after[i + 2].data.session_active, false);
    await next;
    viewer.close();
  });
});

test('automatic approval shows the technician but asks nothing', async () => {
  await withSession({ TARVO_AUTO_APPROVE: '1' }, async ({ service, core, session }) => {
    const from = core.mark();
    await joinViewer(service, session.code);
    await session.waitForClient((m) => m.type === 'session.approve');
    await core.status('Aprovado, negociando conexão...', { from });
    const kinds = core.kinds(from);
    assert.ok(kinds.includes('tech'));
    assert.ok(!kinds.includes('approval'));
    assert.ok(!core.lines.slice(from).some((l) => l.text === 'Aguardando sua aprovação...'));
  });
});

test('an unanswered approval is rejected after 90 s and a late answer is stale', async () => {
  await withSession({}, async ({ service, core, session }) => {
    await joinViewer(service, session.code);
    const approval = await core.event('approval');
    const id = (await core.call('state.get')).data.approval_id;
    await session.waitForClient((m) => m.type === 'session.reject', 8000);
    await core.status('Tempo de aprovação esgotado');
    assert.equal((await core.call('session.approve', { approval_id: id, accept: true })).error,
      'stale_approval');
    assert.ok(approval);
  });
});

test('service errors: mapped media codes, and the two that end the session', async () => {
  await withSession({}, async ({ service, core, session }) => {
    let from = core.mark();
    session.sendToClient({ type: 'error', error: 'view only' });
    session.sendToClient({ type: 'error', error: 'something else' });
    await core.waitFor((l) => l.kind === 'signal.error' && l.data.message === 'something else', { from });
    assert.deepEqual(core.lines.slice(from).filter((l) => l.type === 'event').map((l) => [l.kind, l.text]), [
      ['media.error', '{"code":"view_only"}'],
      ['signal.error', '{"message":"view only"}'],
      ['signal.error', '{"message":"something else"}'],
    ]);
    // A message for another session is ignored, whatever its type.
    session.sendToClient({ type: 'session.ended', code: 'other' });
    from = core.mark();
    const next = service.nextSession();
    session.sendToClient({ type: 'error', error: 'session not found' });
    await core.event('session', { from });
    const ending = core.kinds(from).filter((k) => k !== 'media.transport');
    assert.deepEqual(ending.slice(0, 3), ['media.error', 'signal.error', 'code']);
    const second = await next;
    await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { from });
    from = core.mark();
    const third = service.nextSession();
    second.sendToClient({ type: 'error', error: 'company_disabled' });
    await third;
    const relevant = ['media.error', 'signal.error', 'code'];
    assert.deepEqual(core.kinds(from).filter((k) => relevant.includes(k)).slice(0, 2),
      ['signal.error', 'code']);
  });
});

test('a short signalling outage keeps the session; one past 25 s ends it', async () => {
  await withSession({}, async ({ service, core, session }) => {
    await joinViewer(service, session.code);
    await core.event('approval');
    const id = (await core.call('state.get')).data.approval_id;
    let from = core.mark();
    session.dropClient();
    const offline = await core.event('server', { from });
    assert.equal(offline.text, 'Offline');
    await core.status('Reconectando ao servidor...', { from });
    await core.waitFor((l) => l.kind === 'server' && l.text === 'Online', { from });
    assert.equal(session.clientConnections, 2);
    // The approval request survived the outage.
    assert.equal((await core.call('session.approve', { approval_id: id, accept: true })).ok, true);
    await session.waitForClient((m) => m.type === 'session.approve');

    from = core.mark();
    const next = service.nextSession();
    service.state.refuseClientDials = true;
    session.dropClient();
    await core.status('Reconectando ao servidor...', { from });
    await core.event('code', { from });
    service.state.refuseClientDials = false;
    await next;
    assert.ok(service.state.clientDials.length >= 4);
  });
});

test('a disconnect while the signalling service is away ends the session at once', async () => {
  await withSession({}, async ({ service, core, session }) => {
    await joinViewer(service, session.code);
    await core.event('approval');
    const id = (await core.call('state.get')).data.approval_id;
    assert.equal((await core.call('session.approve', { approval_id: id, accept: true })).ok, true);
    await session.waitForClient((m) => m.type === 'session.approve');

    const from = core.mark();
    service.state.stallClientDials = true;  // each redial hangs in its handshake
    session.dropClient();
    await core.status('Reconectando ao servidor...', { from });
    const dialsOf = () => service.state.clientDials.filter((u) => u.includes(session.code)).length;
    const before = dialsOf();
    while (dialsOf() === before) await new Promise((r) => setTimeout(r, 50));

    const asked = Date.now();
    const next = service.nextSession();
    assert.equal((await core.call('session.disconnect')).ok, true);
    await core.status('Atendimento finalizado', { from, timeoutMs: 1000 });
    const cleared = await core.event('code', { from, timeoutMs: 1000 });
    assert.equal(cleared.text, '');
    assert.ok(Date.now() - asked < 1000, `ended after ${Date.now() - asked} ms`);
    service.state.stallClientDials = false;
    await next;
    const ended = dialsOf();
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(dialsOf(), ended, 'the ended session dialled again');
  });
});

test('a disconnect asked between sessions ends the next session at once', async () => {
  const service = await startSignalServer();
  service.state.refuseCreates = 1000;
  const core = new Core({ TARVO_SERVER_HTTP: service.origin });
  try {
    await core.status('Servidor indisponível. Tentando novamente...');
    assert.equal((await core.call('session.disconnect')).ok, true);
    assert.equal((await core.call('session.disconnect')).ok, true);
    const created = service.nextSession();
    service.state.refuseCreates = 0;
    const session = await created;
    await session.waitForClient((m) => m.type === 'session.end');
    await core.status('Atendimento finalizado');
  } finally {
    await core.stop();
    await service.close();
  }
});

test('call signalling passes the media bridge in both directions', async () => {
  await withSession({}, async ({ service, core, session }) => {
    const code = session.code;
    assert.equal((await core.call('media.config.get', { type: 'voice.request', code })).error,
      'session_not_active');
    const transport = core.lines.filter((l) => l.kind === 'media.transport').map((l) => l.data);
    assert.deepEqual(transport.at(-1), { code, connected: true, approved: false });

    const viewer = await joinViewer(service, code);
    await core.event('approval');
    const id = (await core.call('state.get')).data.approval_id;
    await core.call('session.approve', { approval_id: id, accept: true });
    await core.waitFor((l) => l.kind === 'media.transport' && l.data.approved);
    const config = await core.call('media.config.get', { type: 'voice.request', code });
    assert.deepEqual(config.data, { iceServers: [], code, connected: true, approved: true });
    assert.equal((await core.call('media.config.get', { type: 'voice.request', code: 'x' })).error,
      'stale_session');

    assert.equal((await core.call('media.send', { type: 'voice.request', code, error: 'e' })).ok, true);
    const out = await session.waitForClient((m) => m.type === 'voice.request');
    assert.deepEqual(out, { type: 'voice.request' });
    assert.equal((await core.call('media.send', { type: 'voice.offer', code })).error, 'invalid_params');

    viewer.sendJSON({ type: 'video.offer', sdp: 'v=0' });
    const voice = await core.event('voice');
    assert.deepEqual(voice.data, { type: 'video.offer', code, sdp: 'v=0' });
  });
});

test('closing standard input stops the program even while a call hangs', async () => {
  const net = await import('node:net');
  const held = [];
  const silent = net.createServer((s) => held.push(s));  // accepts, never answers
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const core = new Core({ TARVO_SERVER_HTTP: `http://127.0.0.1:${silent.address().port}` });
  try {
    await core.status('Criando sessão...');
    await new Promise((r) => setTimeout(r, 200));
    const start = Date.now();
    core.proc.stdin.end();
    const exit = await core.exited;
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(Date.now() - start < 6000);
  } finally {
    held.forEach((s) => s.destroy());
    silent.close();
  }
});

test('the input helper inherits its three standard streams and no secret', async () => {
  // Each of these would leak a token or a proxy password to the helper.
  const secrets = {
    TARVO_CLIENT_TOKEN: 'client-token-secret',
    TARVO_BRAND_TOKEN: 'brand-token-secret',
    TARVO_SESSION_INVITE_TOKEN: 'invite-token-secret',
    HTTPS_PROXY: 'http://user:secret@127.0.0.1:9',
    http_proxy: 'http://user:secret@127.0.0.1:9',
    ALL_PROXY: 'socks5://user:secret@127.0.0.1:9',
  };
  // `cat` as the helper opens nothing of its own and keeps running while the core lives, so what
  // it holds is exactly what it inherited.
  const env = { TARVO_NATIVE_INPUT_PATH: '/bin/cat', NO_PROXY: 'example.test', ...secrets };
  await withSession(env, async ({ core }) => {
    let helper;
    for (let i = 0; i < 200 && !helper; i++) {
      helper = descendants(core.pid).find((c) => c.cmd === '/bin/cat');
      if (!helper) await new Promise((r) => setTimeout(r, 25));
    }
    assert.ok(helper, 'the session starts the helper');
    // The core is connected to the service meanwhile: it holds sockets the helper could get.
    const coreSockets = fs.readdirSync(`/proc/${core.pid}/fd`)
      .filter((fd) => { try { return fs.readlinkSync(`/proc/${core.pid}/fd/${fd}`).startsWith('socket:'); } catch { return false; } });
    assert.ok(coreSockets.length > 0);
    // Every descriptor the core opened is close-on-exec (O_CLOEXEC in the octal "flags" of
    // fdinfo). Descriptors it was started with (the same object at the same number in this test
    // process, which started it) are not its own.
    const target = (pid, fd) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return ''; } };
    const inheritable = fs.readdirSync(`/proc/${core.pid}/fd`).filter((fd) => {
      if (Number(fd) <= 2 || target(core.pid, fd) === target('self', fd)) return false;
      try {
        const flags = /flags:\s+([0-7]+)/.exec(fs.readFileSync(`/proc/${core.pid}/fdinfo/${fd}`, 'utf8'));
        return (parseInt(flags[1], 8) & 0o2000000) === 0;
      } catch {
        return false;  // closed meanwhile
      }
    }).map((fd) => `${fd} -> ${target(core.pid, fd)}`);
    assert.deepEqual(inheritable, []);

    const fds = fs.readdirSync(`/proc/${helper.pid}/fd`).map((fd) => {
      let target = '';
      try { target = fs.readlinkSync(`/proc/${helper.pid}/fd/${fd}`); } catch { /* closed meanwhile */ }
      return `${fd} -> ${target}`;
    });
    assert.deepEqual(fds.map((f) => f.split(' ')[0]).sort(), ['0', '1', '2'], fds.join('\n'));

    const inherited = fs.readFileSync(`/proc/${helper.pid}/environ`, 'utf8').split('\0').filter(Boolean);
    const names = inherited.map((e) => e.slice(0, e.indexOf('=')));
    for (const name of Object.keys(secrets)) assert.ok(!names.includes(name), name);
    assert.ok(!inherited.some((e) => e.includes('secret')));
    // Everything else passes: the core's own mark for children and the proxy exceptions.
    assert.ok(inherited.includes('TARVO_PORTAL_REMOTE_DESKTOP=1'));
    assert.ok(inherited.includes('NO_PROXY=example.test'));
    assert.ok(inherited.includes('TARVO_NATIVE_INPUT_PATH=/bin/cat'));
  });
});
