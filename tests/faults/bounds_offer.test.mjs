// The viewer's screen offer and its candidates are bounded: an offer over 128 KiB gets the
// negotiation-failed text (its cause on the core's standard error), candidates past the ICE
// agent's 64 are dropped with one line, and the session goes on answering offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { withCore, offerFromViewer, scratchDir, script, until, VIEWER_OFFER, GOOD_HELPER }
  from './fixtures.mjs';

const NEGOTIATION_FAILED =
  'Não foi possível negociar a conexão de vídeo. Atualize os aplicativos e reconecte o atendimento.';

test('an oversized offer is refused, and candidates past the bound are dropped and told once', async () => {
  const dir = scratchDir();
  const env = { TARVO_AUTO_APPROVE: '1', TARVO_VIDEO_CODEC: 'vp8',
    TARVO_FFMPEG_PATH: script(dir, 'ffmpeg', 'exec sleep 600'),
    TARVO_NATIVE_INPUT_PATH: script(dir, 'kelto-input', GOOD_HELPER) };
  try {
    await withCore(env, async ({ service, core, session }) => {
      const viewer = await offerFromViewer(service, session);
      const answers = () => session.fromClient.filter((m) => m.type === 'webrtc.answer').length;

      // Just over 128 KiB: a browser's offer with attribute lines added.
      const pad = Array(132).fill('a=x-pad:' + 'x'.repeat(1016)).join('\r\n') + '\r\n';
      const oversized = VIEWER_OFFER + pad;
      assert.ok(oversized.length > 128 * 1024);
      const from = core.mark();
      const before = answers();
      viewer.sendJSON({ type: 'webrtc.offer', sdp: oversized });
      await core.status(NEGOTIATION_FAILED, { from });
      const error = await core.event('capture.error', { from });
      assert.deepEqual(error.data, { message: NEGOTIATION_FAILED });
      await until('the cause on standard error', () => /offer \(\d+ bytes\) was refused: session description too large/.test(core.stderr));
      assert.equal(answers(), before, 'no answer to a refused offer');

      // A good offer is answered again; 100 trickled candidates go past the agent's 64.
      viewer.sendJSON({ type: 'webrtc.offer', sdp: VIEWER_OFFER });
      await until('the answer', () => answers() > before);
      for (let port = 20000; port < 20100; port++) {
        viewer.sendJSON({ type: 'webrtc.ice_candidate',
          candidate: { candidate: `candidate:9 1 udp 1 127.0.0.1 ${port} typ host`, sdpMid: '0', sdpMLineIndex: 0 } });
      }
      await until('the dropped candidates told', () => /candidates past 64 are dropped/.test(core.stderr));
      // A last offer still gets its answer, after the flood has been taken in.
      const answered = answers();
      viewer.sendJSON({ type: 'webrtc.offer', sdp: VIEWER_OFFER });
      await until('the answer', () => answers() > answered);
      assert.equal(core.stderr.split('\n').filter((l) => /candidates past 64/.test(l)).length, 1,
        'told once for the connection, not once a candidate');
      viewer.close();
    }, { coreOptions: { captureStderr: true } });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
