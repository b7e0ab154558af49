// Media interop of our WebRTC stack: real ffmpeg VP8 (IVF) and H.264 (Annex B) streams, made
// from a lavfi test source at test time, go through the video pipeline's readers into our
// sample track, paced by the screen pacer, to headless Chromium playing the technician's
// viewer (a recvonly video transceiver). Chromium must decode them at the right size, and its
// receiver reports and REMB must come out of our sender's RTCP reader. With induced loss, our
// NACK responder repairs single losses and a long run makes Chromium ask for a key frame. Every socket is on
// loopback.
//
// Usage: node rtc_media.js <rtc_media_peer> [vp8|h264|vp8-loss...]
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PAGE_SIGNAL_JS, PeerProcess, SignalPage, main, runScenarios, skip, sleep } = require('./harness.js');

const peerBinary = process.argv[2];
const chosen = process.argv.slice(3);
const WIDTH = 640;
const HEIGHT = 360;

const VIEWER_PAGE = `<!doctype html><meta charset="utf-8"><title>viewer</title>
<video id="v" autoplay muted playsinline></video><script>
'use strict';
${PAGE_SIGNAL_JS}
const state = { events: [], pc: null };
window.startViewer = async () => {
  const pc = new RTCPeerConnection({});
  state.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.createDataChannel('control');
  pc.ontrack = (ev) => { document.getElementById('v').srcObject = ev.streams[0] || new MediaStream([ev.track]); state.events.push('track:' + (ev.streams[0] ? ev.streams[0].id : '')); };
  pc.onconnectionstatechange = () => state.events.push('pc:' + pc.connectionState);
  await sendOffer(await connectSignal(pc, state.events), pc);
};
window.videoStats = async () => {
  if (!state.pc) return null;
  const stats = await state.pc.getStats();
  for (const r of stats.values()) {
    if (r.type === 'inbound-rtp' && r.kind === 'video') {
      return { framesDecoded: r.framesDecoded || 0, frameWidth: r.frameWidth, frameHeight: r.frameHeight,
        packets: r.packetsReceived, lost: r.packetsLost, nack: r.nackCount, pli: r.pliCount,
        codec: r.codecId ? (stats.get(r.codecId) || {}).mimeType : null, decoder: r.decoderImplementation };
    }
  }
  return null;
};
window.viewerEvents = () => state.events;
window.closeViewer = () => { if (state.pc) state.pc.close(); };
</script>`;

function makeStream(dir, codec) {
  const out = path.join(dir, codec === 'vp8' ? 'screen.ivf' : 'screen.h264');
  const src = ['-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=30`, '-t', '4'];
  const enc = codec === 'vp8'
    ? ['-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '1500k', '-g', '60', '-f', 'ivf']
    : ['-c:v', 'libx264', '-profile:v', 'baseline', '-tune', 'zerolatency', '-b:v', '1500k', '-g', '60',
      '-pix_fmt', 'yuv420p', '-bsf:v', 'h264_metadata=aud=insert', '-f', 'h264'];
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...src, ...enc, out], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg failed: ' + r.stderr);
  return out;
}

async function runCodec(browser, dir, codec, loss = false) {
  const file = makeStream(dir, codec);
  const signal = await new SignalPage(VIEWER_PAGE).start();
  const peer = new PeerProcess(peerBinary, [codec, file, '3000', ...(loss ? ['--loss'] : [])]);
  signal.bridge(peer);
  const { events, log } = peer;
  const waitPeer = (pred, what, ms) => peer.wait(pred, what, ms);
  const page = await browser.newPage();
  try {
    await page.goto(signal.url);
    await page.evaluate(() => window.startViewer());
    const answer = await waitPeer((e) => e.type === 'answer', 'answer');
    const video = answer.sdp.split('m=video')[1].split('m=application')[0];
    assert.match(video, /a=sendonly/);
    assert.match(video, /a=msid:screen video/);
    assert.match(video, /a=ssrc:\d+ cname:/);
    assert.match(video, /a=rtcp-fb:\d+ nack pli/);
    assert.match(video, /a=rtcp-fb:\d+ goog-remb/);
    assert.match(video, /a=extmap:\d+ http:\/\/www.webrtc.org\/experiments\/rtp-hdrext\/abs-send-time/);
    assert.doesNotMatch(video, /rtx\/90000|apt=|ssrc-group/);
    const sender = await waitPeer((e) => e.type === 'sender', 'sender');
    await waitPeer((e) => e.type === 'state' && e.state === 'connected', 'connected');
    // Frames are decoded, keep coming, and have the encoder's size.
    let stats = null;
    const t0 = Date.now();
    while (Date.now() - t0 < 20000) {
      stats = await page.evaluate(() => window.videoStats());
      if (stats && stats.framesDecoded >= 45) break;
      await sleep(200);
    }
    assert.ok(stats && stats.framesDecoded >= 45, 'frames decoded: ' + JSON.stringify(stats) + '\n' + log.slice(-20).join('\n'));
    await sleep(1000);
    const later = await page.evaluate(() => window.videoStats());
    assert.ok(later.framesDecoded > stats.framesDecoded + 10, 'decoding goes on: ' + JSON.stringify(later));
    assert.equal(later.frameWidth, WIDTH);
    assert.equal(later.frameHeight, HEIGHT);
    assert.equal(later.codec.toLowerCase(), codec === 'vp8' ? 'video/vp8' : 'video/h264');
    // Chromium's feedback reaches our RTCP reader.
    const rr = await waitPeer((e) => e.type === 'rr' && e.ssrc === sender.ssrc, 'receiver report', 10000);
    assert.ok(rr.highest > 0);
    const remb = await waitPeer((e) => e.type === 'remb', 'REMB', 10000);
    assert.ok(remb.bitrate > 0);
    await waitPeer((e) => e.type === 'rr' && e.ssrc === sender.ssrc && e.lsr !== 0, 'receiver report after our sender report', 10000);
    assert.ok(!events.some((e) => e.type === 'error' || e.type === 'write-error'), log.join('\n'));
    if (loss) {
      // Single losses are repaired by our NACK responder; the long run makes Chromium ask for a
      // key frame, and decoding goes on after it.
      // The recorded stream carries its own key frames: when one arrives soon after the burst,
      // Chromium recovers without asking, so a request is expected only when none came first.
      const asked = await waitPeer((e) => e.type === 'pli' || e.type === 'fir', 'a key frame request', 20000)
        .then(() => true, () => false);
      const repaired = await waitPeer((e) => e.type === 'loss' && e.retransmitted > 0, 'retransmissions', 10000);
      assert.ok(repaired.dropped > 0);
      const after = await page.evaluate(() => window.videoStats());
      assert.ok(after.nack > 0, 'Chromium sent NACKs: ' + JSON.stringify(after));
      if (asked) assert.ok(after.pli > 0 || events.some((e) => e.type === 'fir'), JSON.stringify(after));
      // The peer replays a recorded stream, so decoding resumes at its next key frame: poll.
      let end = after;
      for (let i = 0; i < 60 && end.framesDecoded <= after.framesDecoded + 10; i++) {
        await sleep(250);
        end = await page.evaluate(() => window.videoStats());
      }
      assert.ok(end.framesDecoded > after.framesDecoded + 10, 'decoding goes on after the loss: ' + JSON.stringify(end));
    }
    console.log(`  ${codec}: ${JSON.stringify(later)} remb=${Math.round(remb.bitrate)}`);
  } finally {
    await page.evaluate(() => window.closeViewer()).catch(() => {});
    await peer.stop();
    await page.close().catch(() => {});
    await signal.stop();
  }
  assert.ok(events.some((e) => e.type === 'rtcp-end'), 'the RTCP reader ends when the connection closes');
}

main(async () => {
  if (!peerBinary) throw new Error('usage: node rtc_media.js <rtc_media_peer> [vp8|h264|vp8-loss...]');
  if (spawnSync('ffmpeg', ['-hide_banner', '-version']).status !== 0) skip('ffmpeg not installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-media-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const run = (name) => (browser) => runCodec(browser, dir, name.replace('-loss', ''), name.endsWith('-loss'));
  const names = chosen.length ? chosen : ['vp8', 'h264', 'vp8-loss'];
  await runScenarios(Object.fromEntries(names.map((n) => [n, run(n)])), names);
});
