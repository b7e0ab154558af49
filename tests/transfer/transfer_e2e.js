// Clipboard and files between the technician's viewer in headless Chromium and the user, through
// the real kelto-desk-core on the "control" data channel: the development UI shell answers the
// core's clipboard requests with the X clipboard of a private Xvfb display and its file offers
// from the test. Each scenario runs in a session of its own, with a core whose temporary
// directory is a fresh folder. Every socket is on loopback.
//
// Usage: node transfer_e2e.js <kelto-desk-core> <kelto-input> [scenario...]
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { Desktop, main, runScenarios, until } = require('../e2e/harness.js');
const { pattern, sha256, withSession } = require('./transfer_session.js');

const [core, input, ...only] = process.argv.slice(2).map((a, i) => (i < 2 ? path.resolve(a) : a));
const KiB = 1024;
const MiB = 1024 * KiB;
let desktop;

function session(browser, body) {
  return withSession({ browser, desktop, core, input }, body);
}

function mode(p) {
  return fs.statSync(p).mode & 0o777;
}

// Entries of a folder, or of every "kelto-clipboard-" folder in it as "folder/name".
function listTree(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) for (const f of fs.readdirSync(path.join(dir, e.name))) out.push(`${e.name}/${f}`);
    else out.push(e.name);
  }
  return out.sort();
}

// The hidden file that a transfer to `finalPath` is written to until it is complete, or null.
function partOf(finalPath) {
  const dir = path.dirname(finalPath);
  const base = path.basename(finalPath);
  const found = fs.readdirSync(dir).filter((n) => n.startsWith(`.${base}.`) && n.endsWith('.kelto-part'));
  return found.length === 1 ? path.join(dir, found[0]) : null;
}

// The receive buffer sizes (bytes the kernel allows) of a process's UDP sockets.
function udpReceiveBuffers(pid) {
  const r = spawnSync('ss', ['-uampn'], { encoding: 'utf8' });
  assert.equal(r.status, 0, 'ss lists the sockets');
  const lines = r.stdout.split('\n');
  const out = [];
  for (const [i, line] of lines.entries()) {
    if (!line.includes(`pid=${pid},`)) continue;
    const rb = /rb(\d+)/.exec(lines[i + 1] || '');
    if (rb) out.push(Number(rb[1]));
  }
  return out;
}

async function reply(s, id, types = ['file.done', 'file.error']) {
  return until(`${types.join('/')} for transfer ${id}`, () => s.k(([i, t]) => window.kelto.received.find((m) => t.includes(m.type) && m.data && m.data.id === i), [id, types]));
}

const replies = (s, id) => s.k((i) => window.xfer.replies(i), id);

const scenarios = {
  // The technician reads the user's clipboard text, sets it, and pulls a 200 KiB file in chunks.
  clipboard: (browser) => session(browser, async (s) => {
    desktop.setClipboard('texto do usuário ✓');
    const text = await s.k(() => window.xfer.request('clipboard.get', { files: true }));
    assert.equal(text.type, 'clipboard.text');
    assert.equal(text.text, 'texto do usuário ✓');
    assert.match(text.data.revision, /^\d+$/);
    const unchanged = await s.k((r) => window.xfer.request('clipboard.get', { since_revision: r }), text.data.revision);
    assert.deepEqual([unchanged.type, unchanged.data.revision, unchanged.text], ['clipboard.unchanged', text.data.revision, undefined]);

    const applied = await s.k(() => window.xfer.request('clipboard.set', {}, 'do técnico: <ok> & "aspas"'));
    assert.equal(applied.type, 'clipboard.applied');
    assert.equal(applied.data.ok, true);
    assert.equal(desktop.clipboard(), 'do técnico: <ok> & "aspas"');
    assert.notEqual(applied.data.revision, text.data.revision);

    // The largest text both ways, and one byte more.
    const big = 'ab'.repeat(16383) + 'ç';
    assert.equal(Buffer.byteLength(big), 32768);
    const setBig = await s.k((t) => window.xfer.request('clipboard.set', { text: t }), big);
    assert.equal(setBig.type, 'clipboard.applied');
    assert.equal(desktop.clipboard(), big);
    const getBig = await s.k(() => window.xfer.request('clipboard.get', {}));
    assert.equal(getBig.type, 'clipboard.text');
    assert.equal(getBig.text, big);
    desktop.setClipboard(big + 'x');
    const tooBig = await s.k(() => window.xfer.request('clipboard.get', {}));
    assert.deepEqual([tooBig.type, tooBig.data.code], ['clipboard.error', 'text_too_large']);
    const setTooBig = await s.k((t) => window.xfer.request('clipboard.set', {}, t), big + 'x');
    assert.deepEqual([setTooBig.type, setTooBig.data.code], ['clipboard.error', 'text_too_large']);

    const shared = path.join(s.downloads, 'relatório.bin');
    const bytes = pattern(200 * KiB, 7);
    fs.writeFileSync(shared, bytes);
    await s.shell.clipboard.write({ files: [shared] });
    const listed = await s.k(() => window.xfer.request('clipboard.get', { files: true }));
    assert.equal(listed.type, 'clipboard.files', JSON.stringify(listed));
    assert.match(listed.data.manifest_id, /^[0-9a-f]{32}$/);
    assert.deepEqual(listed.data.files.map((f) => [f.name, f.size, f.mime]), [['relatório.bin', 200 * KiB, 'application/octet-stream']]);
    const pulled = await s.k(([m, f]) => window.xfer.pull(m, f), [listed.data.manifest_id, listed.data.files[0]]);
    assert.deepEqual(pulled, { chunks: 13, size: 200 * KiB, sha256: sha256(bytes) });

    // The snapshot reads strictly forward: going back to offset 0 is refused.
    const back = await s.k(([m, f]) => window.xfer.request('clipboard.file.read', { manifest_id: m, id: f.id, offset: 0, length: 16384 }), [listed.data.manifest_id, listed.data.files[0]]);
    assert.deepEqual([back.type, back.data.code], ['clipboard.error', 'invalid_request']);
  }),

  // A 1 MiB file in 64 KiB chunks to a user who accepts: the same bytes on disk, owner-only.
  'file accepted': (browser) => session(browser, async (s) => {
    const { reply: done } = await s.k(() => window.xfer.sendFile({ id: 101, name: 'manual do cliente.pdf', size: 1 << 20, mime: 'application/pdf' }, 3));
    assert.deepEqual(done, { type: 'file.done', data: { id: 101, name: 'manual do cliente.pdf', size: MiB } });
    assert.deepEqual(s.offers.map((o) => o.params), [{ clipboard: false, id: 101, mime: 'application/pdf', name: 'manual do cliente.pdf', size: MiB }]);
    const saved = s.saved.get(101);
    assert.equal(saved, path.join(s.downloads, 'manual do cliente.pdf'));
    assert.equal(sha256(fs.readFileSync(saved)), sha256(pattern(MiB, 3)));
    assert.equal(mode(saved), 0o600);
    assert.deepEqual(await replies(s, 101), ['file.accept', 'file.done']);
    // The connection's socket holds a whole SCTP window (the kernel doubles the 4 MiB asked,
    // within its own limit).
    const limit = Number(fs.readFileSync('/proc/sys/net/core/rmem_max', 'utf8'));
    const buffers = udpReceiveBuffers(s.shell.proc.pid);
    assert.ok(Math.max(...buffers) >= 2 * Math.min(4 << 20, limit), `receive buffers ${buffers}`);
    const notes = await until('progress 100', () => {
      const n = s.shell.chat.filter((c) => c.kind === 'file_progress' && c.file_id === 101);
      return n.length === 2 && n;
    });
    assert.deepEqual(notes.map((n) => [n.file_percent, n.file_name, n.file_size, n.file_dir, n.mine]),
      [[0, 'manual do cliente.pdf', MiB, 'recv', true], [100, 'manual do cliente.pdf', MiB, 'recv', true]]);
  }),

  // The user's answers that end an offer: each gives its code and writes nothing.
  'offer refused': (browser) => session(browser, async (s) => {
    const existing = path.join(s.downloads, 'existe.txt');
    fs.writeFileSync(existing, 'original');
    const cases = [
      { name: 'recusado.txt', answer: { accept: false, path: '' }, code: 'declined' },
      { name: 'relativo.txt', answer: { accept: true, path: 'relativo.txt' }, code: 'declined' },
      { name: 'sem-resposta.txt', answer: {}, code: 'declined' },
      { name: 'existe.txt', answer: { accept: true, path: existing }, code: 'cannot_create_file' },
      { name: 'pasta.txt', answer: { accept: true, path: path.join(s.downloads, 'não existe', 'pasta.txt') }, code: 'cannot_create_file' },
    ];
    s.onOffer = (params) => cases.find((c) => c.name === params.name).answer;
    for (const [i, c] of cases.entries()) {
      const id = 200 + i;
      await s.k(([n, name]) => window.xfer.offer({ id: n, name, size: 10, mime: 'text/plain' }), [id, c.name]);
      const r = await reply(s, id, ['file.error', 'file.accept']);
      assert.deepEqual([c.name, r.type, r.data], [c.name, 'file.error', { code: c.code, id }]);
    }
    assert.deepEqual(listTree(s.downloads), ['existe.txt']);
    assert.equal(fs.readFileSync(existing, 'utf8'), 'original');
    assert.deepEqual(listTree(s.tmpdir), []);
  }),

  // Chunks out of order, too much data and an early end marker: the transfer fails with its code,
  // the partial file is deleted, and later chunks for it are ignored.
  'bad sequence': (browser) => session(browser, async (s) => {
    const cases = [
      { id: 301, size: 4 * 65536, seqs: [0, 1, 3], code: 'invalid_chunk' },
      { id: 302, size: 50000, fileSize: 65536, seqs: [0, 1], chunkSize: 40000, code: 'invalid_chunk' },
      { id: 303, size: 3 * 65536, seqs: [0, 1], endSeq: 2, code: 'incomplete_file' },
      { id: 304, size: 65536, seqs: [0], endSeq: 5, code: 'incomplete_file' },
    ];
    for (const c of cases) {
      await s.k((x) => { window.xfer.makeFile(x.id, x.fileSize || x.size, x.id); window.xfer.offer({ id: x.id, name: `parte-${x.id}.bin`, size: x.size, mime: '' }); }, c);
      assert.equal((await reply(s, c.id, ['file.accept', 'file.error'])).type, 'file.accept');
      const saved = s.saved.get(c.id);
      const partial = partOf(saved);
      assert.ok(partial, `a hidden file for ${saved} while it is written`);
      assert.ok(!fs.existsSync(saved), `${saved} only when complete`);
      await s.k((x) => window.xfer.send(x.id, { chunkSize: x.chunkSize, seqs: x.seqs, to: x.seqs.length }), c);
      if (c.endSeq !== undefined) await s.k((x) => window.xfer.end(x.id, x.endSeq), c);
      const r = await reply(s, c.id, ['file.error', 'file.done']);
      assert.deepEqual(r.data, { code: c.code, id: c.id }, `transfer ${c.id}`);
      assert.ok(!fs.existsSync(partial), `${partial} is deleted`);
    }
    // After the failure the transfer is unknown: data and end markers get no reply at all.
    await s.k(() => { window.xfer.send(301, { from: 2, to: 4, seqs: [2, 3] }); window.xfer.end(301); });
    const { reply: done } = await s.k(() => window.xfer.sendFile({ id: 305, name: 'depois.bin', size: 1000, mime: '' }, 5));
    assert.equal(done.type, 'file.done');
    for (const c of cases) assert.deepEqual(await replies(s, c.id), ['file.accept', `file.error:${c.code}`]);
    assert.deepEqual(listTree(s.downloads), ['depois.bin']);
  }),

  // The viewer cancels a transfer half-way and another while the user is still deciding.
  cancelled: (browser) => session(browser, async (s) => {
    s.onOffer = (params) => (params.id === 402 ? 'hold' : true);
    await s.k(() => { window.xfer.makeFile(401, 8 * 65536, 1); window.xfer.offer({ id: 401, name: 'metade.bin', size: 8 * 65536, mime: '' }); });
    await reply(s, 401, ['file.accept']);
    await s.k(() => window.xfer.send(401, { to: 4 }));
    await until('half of the file', () => partOf(s.saved.get(401)) && fs.statSync(partOf(s.saved.get(401))).size === 4 * 65536);
    assert.ok(!fs.existsSync(s.saved.get(401)), 'no file under the final name before the end');
    await s.k(() => window.xfer.cancel(401));
    assert.deepEqual((await reply(s, 401, ['file.error'])).data, { code: 'cancelled', id: 401 });
    assert.ok(!fs.existsSync(s.saved.get(401)));
    assert.equal(partOf(s.saved.get(401)), null);

    await s.k(() => window.xfer.offer({ id: 402, name: 'indeciso.txt', size: 5, mime: 'text/plain' }));
    const held = await until('the user is asked', () => s.held.get(402));
    await s.k(() => window.xfer.cancel(402));
    assert.deepEqual((await reply(s, 402, ['file.error'])).data, { code: 'cancelled', id: 402 });
    // The cancel ended the dialog's request: the user's late answer is refused as stale, and
    // nothing is created under the name the user chose.
    const target = path.join(s.downloads, 'indeciso.txt');
    const late = await s.answer(held, { accept: true, path: target });
    assert.equal(late.ok, false);
    assert.equal(late.error, 'stale_request');
    const { reply: done } = await s.k(() => window.xfer.sendFile({ id: 403, name: 'seguinte.txt', size: 3, mime: '' }, 9));
    assert.equal(done.type, 'file.done');
    assert.ok(!fs.existsSync(target) && partOf(target) === null, 'no late file');
    assert.deepEqual(await replies(s, 402), ['file.error:cancelled']);
    assert.deepEqual(listTree(s.downloads), ['seguinte.txt']);
  }),

  // Three clipboard files held back until the viewer commits them, then put on the clipboard
  // together in the order the commit names.
  'deferred clipboard files': (browser) => session(browser, async (s) => {
    desktop.setClipboard('antes dos arquivos');
    const files = [
      { id: 501, name: 'um.txt', size: 1000 },
      { id: 502, name: 'dois.bin', size: 150000 },
      { id: 503, name: 'vazio', size: 0 },
    ];
    for (const f of files) {
      const { reply: done } = await s.k((x) => window.xfer.sendFile({ ...x, mime: '', clipboard: true, clipboard_deferred: true }, x.id), f);
      assert.deepEqual(done.data, { id: f.id, name: f.name, size: f.size });
    }
    assert.deepEqual(s.offers, [], 'clipboard files are not offered to the user');
    assert.equal(desktop.clipboard(), 'antes dos arquivos', 'nothing reaches the clipboard before the commit');
    const stored = listTree(s.tmpdir);
    assert.equal(stored.length, 3);
    for (const entry of stored) {
      assert.match(entry, /^kelto-clipboard-[^/]+\/(um\.txt|dois\.bin|vazio)$/);
      assert.equal(mode(path.join(s.tmpdir, path.dirname(entry))), 0o700);
      assert.equal(mode(path.join(s.tmpdir, entry)), 0o600);
    }
    const order = [503, 501, 502];
    const applied = await s.k((ids) => window.xfer.request('clipboard.files.commit', { ids }), order);
    assert.equal(applied.type, 'clipboard.applied', JSON.stringify(applied));
    const clip = await s.shell.clipboard.read();
    assert.deepEqual(clip.files.map((p) => path.basename(p)), ['vazio', 'um.txt', 'dois.bin']);
    assert.equal(String(clip.revision), applied.data.revision);
    for (const [i, p] of clip.files.entries()) {
      const f = files.find((x) => x.id === order[i]);
      assert.ok(p.startsWith(s.tmpdir + path.sep), p);
      assert.equal(sha256(fs.readFileSync(p)), sha256(pattern(f.size, f.id)));
    }
    // A commit naming a transfer twice is refused.
    const twice = await s.k(() => window.xfer.request('clipboard.files.commit', { ids: [501, 501] }));
    assert.deepEqual([twice.type, twice.data.code], ['clipboard.error', 'unknown_or_incomplete_file']);
  }),

  // Offers checked before the user is asked: bad records, duplicates and the 32-transfer room.
  'offer checks': (browser) => session(browser, async (s) => {
    s.onOffer = () => 'hold';
    const refused = [
      { data: { id: 701, name: 'CON.txt', size: 1 }, code: 'invalid_offer' },
      { data: { id: 702, name: 'ponto.', size: 1 }, code: 'invalid_offer' },
      { data: { id: 703, name: 'a/b.txt', size: 1 }, code: 'invalid_offer' },
      { data: { id: 704, name: 'negativo.bin', size: -1 }, code: 'invalid_offer' },
      { data: { id: 705, name: 'grande.bin', size: 17179869185 }, code: 'invalid_offer' },
      { data: { id: 0, name: 'zero.bin', size: 1 }, code: 'invalid_offer' },
      { data: { id: 706, name: 7, size: 1 }, code: 'invalid_offer' },
    ];
    for (const c of refused) {
      await s.k((d) => window.xfer.offer(d), c.data);
      const r = await reply(s, c.data.id, ['file.error', 'file.accept']);
      assert.deepEqual(r.data, { code: c.code, id: c.data.id }, JSON.stringify(c.data));
    }
    // 16 GiB exactly and an empty file are asked; then 30 more fill the room of 32.
    await s.k(() => window.xfer.offer({ id: 710, name: 'limite.bin', size: 17179869184, mime: '' }));
    await s.k(() => window.xfer.offer({ id: 711, name: 'vazio.txt', size: 0, mime: '' }));
    await until('both asked', () => s.held.size === 2);
    await s.k(() => window.xfer.offer({ id: 711, name: 'de novo.txt', size: 0, mime: '' }));
    assert.deepEqual((await reply(s, 711, ['file.error'])).data, { code: 'duplicate_or_too_many_files', id: 711 });
    await s.k(() => { for (let i = 0; i < 30; i++) window.xfer.offer({ id: 720 + i, name: `f${i}.txt`, size: 1, mime: '' }); });
    await until('32 offers held', () => s.held.size === 32);
    await s.k(() => window.xfer.offer({ id: 760, name: 'demais.txt', size: 1, mime: '' }));
    assert.deepEqual((await reply(s, 760, ['file.error', 'file.accept'])).data, { code: 'duplicate_or_too_many_files', id: 760 });
    assert.equal(s.offers.length, 32, 'the 33rd offer is not asked');

    // The empty file is accepted and completed by a 5-byte end marker; the others are declined.
    const empty = s.held.get(711);
    await s.answer(empty, true);
    await reply(s, 711, ['file.accept']);
    await s.k(() => window.xfer.end(711));
    assert.deepEqual((await reply(s, 711, ['file.done'])).data, { id: 711, name: 'vazio.txt', size: 0 });
    assert.equal(fs.readFileSync(path.join(s.downloads, 'vazio.txt')).length, 0);
    for (const offer of [...s.held.values()]) await s.answer(offer, false);
    await until('every held offer declined', () => s.k(() => window.kelto.received.filter((m) => m.type === 'file.error' && m.data.code === 'declined').length === 31));
    assert.deepEqual(listTree(s.downloads), ['vazio.txt']);
  }),

  // A clipboard file that is not deferred lands on the clipboard alone when it completes; a
  // deferred one whose clipboard changed before the commit is refused and stays until the end.
  'clipboard file at once': (browser) => session(browser, async (s) => {
    const { reply: done } = await s.k(() => window.xfer.sendFile({ id: 801, name: 'colar.txt', size: 2000, mime: 'text/plain', clipboard: true }, 801));
    assert.equal(done.type, 'file.done');
    const clip = await s.shell.clipboard.read();
    assert.equal(clip.files.length, 1);
    assert.match(clip.files[0], /\/kelto-clipboard-[^/]+\/colar\.txt$/);
    assert.equal(sha256(fs.readFileSync(clip.files[0])), sha256(pattern(2000, 801)));

    const { reply: deferred } = await s.k(() => window.xfer.sendFile({ id: 802, name: 'depois.txt', size: 10, mime: '', clipboard: true, clipboard_deferred: true }, 802));
    assert.equal(deferred.type, 'file.done');
    desktop.setClipboard('o usuário copiou outra coisa');
    const commit = await s.k(() => window.xfer.request('clipboard.files.commit', { ids: [802] }));
    assert.deepEqual([commit.type, commit.data.code], ['clipboard.error', 'clipboard_changed_or_expired']);
    assert.equal(desktop.clipboard(), 'o usuário copiou outra coisa');
    assert.equal(listTree(s.tmpdir).length, 2);
    // The session ends: the published file stays where the clipboard refers to it.
    await s.shell.disconnect();
    await until('the deferred file is deleted', () => listTree(s.tmpdir).length === 1);
    assert.ok(fs.existsSync(clip.files[0]), 'the published file stays');
  }),

  // The session ends with clipboard files never committed, a clipboard file and a saved file half
  // received: all of them are deleted and the core's temporary directory is empty again.
  'session end': (browser) => session(browser, async (s) => {
    for (const id of [601, 602]) {
      const { reply: done } = await s.k((i) => window.xfer.sendFile({ id: i, name: `copiado-${i}.txt`, size: 5000, mime: '', clipboard: true, clipboard_deferred: true }, i), id);
      assert.equal(done.type, 'file.done');
    }
    await s.k(() => {
      window.xfer.makeFile(603, 300000, 1);
      window.xfer.offer({ id: 603, name: 'meio.bin', size: 300000, mime: '', clipboard: true, clipboard_deferred: true });
      window.xfer.makeFile(604, 300000, 2);
      window.xfer.offer({ id: 604, name: 'meio-salvo.bin', size: 300000, mime: '' });
    });
    for (const id of [603, 604]) await reply(s, id, ['file.accept']);
    await s.k(() => Promise.all([window.xfer.send(603, { to: 2 }), window.xfer.send(604, { to: 2 })]));
    await until('the partial files', () => listTree(s.tmpdir).length === 3 && partOf(s.saved.get(604)) && fs.statSync(partOf(s.saved.get(604))).size === 2 * 65536);
    assert.ok(!fs.existsSync(s.saved.get(604)), 'no file under the final name before the end');

    const ended = new Promise((resolve) => s.shell.on('event', (kind, data) => { if (kind === 'code' && data === '') resolve(); }));
    assert.equal((await s.shell.disconnect()).ok, true);
    await ended;
    await until('the temporary directory is emptied', () => listTree(s.tmpdir).length === 0);
    assert.ok(!fs.existsSync(s.saved.get(604)), 'the partial saved file is deleted');
    assert.deepEqual(listTree(s.downloads), []);
    await until('the next session', () => s.shell.code && s.shell.code !== s.code);
  }),
};

main(async () => {
  if (!core || !input) throw new Error('usage: node transfer_e2e.js <kelto-desk-core> <kelto-input> [scenario...]');
  await runScenarios(scenarios, only.length ? only : Object.keys(scenarios), {
    before: async () => {
      desktop = await new Desktop(320, 240).start();
      process.on('exit', () => desktop.stop());
    },
  });
});
