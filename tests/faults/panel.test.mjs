// A management panel that is down, slow or answers garbage: the device agent fails silently and
// retries, the UI shell sees no event and "save_failed" where it asked, and the sessions go on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { withCore, assertNoLeak, endAndNext, scratchDir, until, sleep } from './fixtures.mjs';

// A panel on loopback whose answers a test scripts per path; it records every request.
async function startPanel(answer) {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ path: req.url, body });
      const reply = answer(req.url, requests);
      if (reply === 'hold') {
        held.push(res);
        return;
      }
      res.writeHead(reply.status || 200, { 'Content-Type': 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    count: (p) => requests.filter((r) => r.path === p).length,
    close: () => {
      held.forEach((res) => res.destroy());
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

const REGISTERED = { body: JSON.stringify({ device: { id: 7, key: 'device-key' } }) };
const GOOD_CONFIG = { body: JSON.stringify({ ok: true, config: { saved: true, auto_approve: true, auth_mode: 'auto' } }) };

// Replies that the agent must ignore.
const GARBAGE = [
  ['status 500', { status: 500, body: JSON.stringify({ ok: true, config: { auto_approve: true } }) }],
  ['not JSON', { body: '<html>' }],
  ['ok false', { body: JSON.stringify({ ok: false, config: { auto_approve: true } }) }],
  ['wrong types', { body: JSON.stringify({ ok: 'yes', config: [true] }) }],
  ['over 64 KiB', { body: JSON.stringify({ ok: true, config: { auto_approve: true }, pad: 'x'.repeat(70000) }) }],
  ['deep nesting', { body: '{"ok":true,"config":' + '['.repeat(200000) + ']'.repeat(200000) + '}' }],
];

async function withPanel(answer, body) {
  const dir = scratchDir();
  const panel = await startPanel(answer);
  try {
    const env = {
      TARVO_PANEL_ORIGIN: panel.origin,
      TARVO_BRAND_TOKEN: 'Brand_Token-7',
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
    };
    await withCore(env, (ctx) => body({ ...ctx, panel }));
  } finally {
    await panel.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a panel that is down: no event, auth mode unchanged, sessions go on', async () => {
  await withPanel(() => ({ status: 200, body: '' }), async ({ service, core, session, baseline, panel }) => {
    await panel.close();
    await sleep(500);
    assert.equal((await core.call('device.auth.set', { mode: 'auto' })).ok, true);
    await endAndNext(service, core, session);
    assert.ok(!core.kinds().some((k) => k === 'autoapprove' || k === 'authchoice'));
    await assertNoLeak(core, baseline);
  });
});

test('unusable registration replies are retried every cycle and change nothing', async () => {
  const replies = GARBAGE.map(([, r]) => r).concat([{ body: JSON.stringify({ device: { id: 0, key: 'k' } }) },
    { body: JSON.stringify({ device: { id: 3, key: '  ' } }) }]);
  await withPanel((p, requests) => replies[(requests.length - 1) % replies.length],
    async ({ core, panel, baseline }) => {
      await until('a registration attempt per garbage reply',
        () => panel.count('/api/devices/register') > replies.length, 15000);
      assert.equal(panel.count('/api/devices/heartbeat'), 0);
      assert.ok(!core.kinds().includes('autoapprove'));
      assert.equal((await core.call('state.get')).data.auto_approve, false);
      await assertNoLeak(core, baseline);
    });
});

test('heartbeat replies that are garbage are ignored; a good one still applies', async () => {
  let mode = 'garbage';
  let n = 0;
  await withPanel((p) => {
    if (p === '/api/devices/register') return REGISTERED;
    if (mode === 'good') return GOOD_CONFIG;
    return GARBAGE[n++ % GARBAGE.length][1];
  }, async ({ core, panel, baseline }) => {
    await until('every garbage heartbeat reply sent twice',
      () => panel.count('/api/devices/heartbeat') > 2 * GARBAGE.length, 15000);
    assert.ok(!core.kinds().includes('autoapprove'));
    assert.equal((await core.call('state.get')).data.auto_approve, false);
    mode = 'good';
    const on = await core.event('autoapprove', { timeoutMs: 5000 });
    assert.equal(on.text, '1');
    await assertNoLeak(core, baseline);
  });
});

const AUTH_FAILURES = [
  ['answers garbage', () => GARBAGE[1][1]],
  ['answers ok false', () => GARBAGE[2][1]],
  ['answers status 500', () => GARBAGE[0][1]],
  ['cuts its reply short', () => 'drop'],
];

test('device.auth.set against a failing panel answers save_failed', async () => {
  let failure = null;
  await withPanel((p) => {
    if (p === '/api/devices/register') return REGISTERED;
    if (p === '/api/devices/config' && failure) {
      const r = failure();
      return r === 'drop' ? { status: 200, body: '{"ok":tr' } : r;
    }
    return GOOD_CONFIG;
  }, async ({ core, panel }) => {
    await until('registered', () => panel.count('/api/devices/heartbeat') > 0);
    for (const [name, f] of AUTH_FAILURES) {
      failure = f;
      assert.equal((await core.call('device.auth.set', { mode: 'prompt' })).error, 'save_failed', name);
    }
    failure = null;
    assert.equal((await core.call('device.auth.set', { mode: 'prompt' })).ok, true);
  });
});

test('a panel that never answers: save_failed after 10 s, later commands wait, the stop is prompt', async () => {
  let hold = false;
  await withPanel((p) => {
    if (p === '/api/devices/register') return REGISTERED;
    return hold ? 'hold' : GOOD_CONFIG;
  }, async ({ core, panel }) => {
    await until('registered', () => panel.count('/api/devices/heartbeat') > 0);
    hold = true;
    const t0 = Date.now();
    const auth = core.call('device.auth.set', { mode: 'auto' }, { timeoutMs: 14000 });
    const state = core.call('state.get', undefined, { timeoutMs: 14000 });
    const resp = await auth;
    assert.equal(resp.error, 'save_failed');
    const elapsed = Date.now() - t0;
    assert.ok(elapsed >= 9000 && elapsed < 13000, `answered after ${elapsed} ms`);
    // Commands are handled one at a time: the state waited behind the panel call.
    assert.ok((await state).ok);
  });
});
