// The outside programs the core starts, failing: an encoder that dies, floods its standard
// error, writes garbage or hangs, and a kelto-input that is missing, crashes, hangs or answers
// garbage. The viewer is a raw WebSocket that sends a recorded Chromium offer: the core answers
// and starts its capture even though no media will flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withCore, assertNoLeak, assertChildren, endAndNext, offerFromViewer, scratchDir, script, until, sleep,
  GOOD_HELPER }
  from './fixtures.mjs';

const CAPTURE_FAILED = 'Não foi possível iniciar a imagem. Confira a autorização de compartilhamento e os ' +
  'componentes de captura, depois reconecte o atendimento.';

const PREPARING = 'Preparando compartilhamento da tela…';
const CAPTURE_TEXTS = [PREPARING, 'Conexão estabelecida. Aguardando compartilhamento da tela…', 'Conectado',
  CAPTURE_FAILED];

// A real VP8 stream in IVF from ffmpeg's test source, ignoring the core's arguments.
const REAL_IVF = (seconds) => `exec ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi ` +
  `-i testsrc2=size=320x240:rate=15 ${seconds ? `-t ${seconds}` : ''} -c:v libvpx -deadline realtime ` +
  `-b:v 200k -f ivf -`;


const ENCODERS = [
  {
    name: 'streams a real IVF for a second, then exits',
    body: REAL_IVF(1),
    framesFirst: true,
  },
  {
    name: 'exits at once with an error text',
    body: 'echo "Unknown input format: x11grab" >&2; exit 1',
  },
  {
    name: 'floods its standard error while streaming, then exits',
    body: `head -c 40000000 /dev/zero | tr '\\0' 'e' >&2 & ${REAL_IVF(2)}`,
    framesFirst: true,
    // The core keeps a bounded tail of the encoder's standard error, not all 40 MB.
    maxRssGrowthKiB: 16 * 1024,
  },
  {
    name: 'writes garbage instead of IVF',
    body: 'head -c 100000 /dev/urandom; sleep 0.2',
  },
  {
    name: 'writes a valid IVF header, then a frame cut short',
    body: `printf 'DKIF\\000\\000\\040\\000VP80\\100\\001\\360\\000\\017\\000\\000\\000\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000' ;
           printf '\\377\\377\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000abc'`,
  },
];

for (const enc of ENCODERS) {
  test(`the encoder ${enc.name}: capture error, no leak, a new offer and the next session work`, async () => {
    const dir = scratchDir();
    try {
      const ffmpeg = script(dir, 'ffmpeg', enc.body);
      const helper = script(dir, 'kelto-input', GOOD_HELPER);
      const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
        TARVO_NATIVE_INPUT_PATH: helper };
      await withCore(env, async ({ service, core, session, baseline }) => {
        const from = core.mark();
        await offerFromViewer(service, session);
        const failed = await core.event('capture.error', { from, timeoutMs: 15000 });
        assert.deepEqual(failed.data, { message: CAPTURE_FAILED });
        // The run's every status text, in order, and its failure shown before its error event.
        const lines = core.lines.slice(from);
        const statuses = lines.filter((l) => l.kind === 'status').map((l) => l.text);
        assert.deepEqual(statuses.filter((t) => CAPTURE_TEXTS.includes(t)),
          enc.framesFirst ? [PREPARING, 'Conectado', CAPTURE_FAILED] : [PREPARING, CAPTURE_FAILED]);
        const shownAt = lines.findIndex((l) => l.kind === 'status' && l.text === CAPTURE_FAILED);
        assert.ok(shownAt >= 0 && shownAt < lines.indexOf(failed), statuses.join(' | '));
        // Reported once per run.
        await sleep(300);
        assert.equal(core.kinds(from).filter((k) => k === 'capture.error').length, 1);
        if (enc.maxRssGrowthKiB) {
          const rss = core.resources().rssKiB;
          assert.ok(rss < baseline.rssKiB + enc.maxRssGrowthKiB, `RSS ${baseline.rssKiB} -> ${rss} KiB`);
        }
        // The helper stays; the encoder is gone.
        await assertChildren(core, ['kelto-input']);
        // A new offer starts a new capture run.
        const again = core.mark();
        await offerFromViewer(service, session);
        await core.event('capture.error', { from: again, timeoutMs: 15000 });
        await endAndNext(service, core, session);
        await assertNoLeak(core, baseline, { children: 1 });
      }, { warmUp: true });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('an encoder that hangs without output, or is killed mid-stream, leaves nothing behind', async () => {
  const dir = scratchDir();
  try {
    const ffmpeg = script(dir, 'ffmpeg',
      `if [ -e "${dir}/hang" ]; then exec sleep 600; fi; ${REAL_IVF(0)}`);
    const helper = script(dir, 'kelto-input', GOOD_HELPER);
    const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8', TARVO_FFMPEG_PATH: ffmpeg,
      TARVO_NATIVE_INPUT_PATH: helper };
    await withCore(env, async ({ service, core, session, baseline }) => {
      // A real encoder that streams until it is killed from outside.
      let from = core.mark();
      await offerFromViewer(service, session);
      await core.status('Conectado', { from, timeoutMs: 15000 });
      const encoder = core.resources().children.find((c) => c.cmd.includes('ffmpeg'));
      assert.ok(encoder, JSON.stringify(core.resources().children));
      process.kill(encoder.pid, 'SIGKILL');
      const failed = await core.event('capture.error', { from, timeoutMs: 15000 });
      assert.deepEqual(failed.data, { message: CAPTURE_FAILED });
      await assertChildren(core, ['kelto-input']);

      // An encoder that never writes: the capture waits; the end of the session stops it.
      fs.writeFileSync(path.join(dir, 'hang'), '');
      from = core.mark();
      await offerFromViewer(service, session);
      await until('the hanging encoder',
        () => core.resources().children.some((c) => c.cmd.startsWith('sleep')));
      await sleep(500);
      assert.ok(!core.kinds(from).includes('capture.error'));
      await endAndNext(service, core, session);
      await assertNoLeak(core, baseline, { children: 1 });
    }, { warmUp: true });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const FALLBACK = [{ h: 1080, id: 'screen', index: 0, label: 'Tela principal', name: 'Tela principal',
  primary: true, w: 1920, x: 0, y: 0 }];

const HELPERS = [
  { name: 'is missing', path: (dir) => path.join(dir, 'no-such-helper') },
  { name: 'is not executable', path: (dir) => { const f = path.join(dir, 'plain'); fs.writeFileSync(f, 'x'); return f; } },
  { name: 'crashes at once', body: 'kill -SEGV $$' },
  { name: 'exits after reading the request', body: 'read -r line; exit 3' },
  { name: 'hangs without answering', body: 'exec sleep 600' },
  { name: 'answers garbage', body: 'while read -r l; do echo "garbage{"; done' },
  { name: 'answers ok false', body: 'while read -r l; do echo \'{"ok":false,"error":"accessibility_permission_required"}\'; done' },
  { name: 'answers a line of 1 MiB', body: 'read -r l; head -c 1048576 /dev/zero | tr "\\0" "a"; echo; exec cat >/dev/null' },
  { name: 'answers a monitor list of the wrong shape', body: 'while read -r l; do echo \'{"ok":true,"data":{"w":"x"}}\'; done' },
];

for (const h of HELPERS) {
  test(`kelto-input ${h.name}: the session uses the one-monitor fallback and goes on`, async () => {
    const dir = scratchDir();
    try {
      const helper = h.path ? h.path(dir) : script(dir, 'kelto-input', h.body);
      await withCore({ TARVO_NATIVE_INPUT_PATH: helper }, async ({ service, core, session, baseline }) => {
        const monitors = await core.call('capture.monitors');
        assert.deepEqual(monitors.data, FALLBACK);
        // The next session asks again and is served the same way.
        const next = await endAndNext(service, core, session);
        assert.deepEqual((await core.call('capture.monitors')).data, FALLBACK);
        assert.equal((await core.call('state.get')).data.code, next.code);
        // A helper that hangs was given up (killed) after its reply time-out.
        await assertNoLeak(core, baseline, { children: 1 });
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
