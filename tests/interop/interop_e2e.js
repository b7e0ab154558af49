// Screen sharing from the real kelto-desk-core to technician's viewers built on other WebRTC
// implementations than Chromium: GStreamer's webrtcbin (gst_viewer.py, decoding the video) and
// pion (pion_viewer, checking the video at the RTP level). The core runs with the real
// kelto-input and the real ffmpeg capturing a private Xvfb display; the local signalling service
// carries the session. This script joins as the technician on the service's viewer socket, gets
// the session approved through the core's UI protocol, starts the viewer program and relays
// its offer and candidates to the service and the core's answer and candidates back (JSON lines
// on the viewer's standard input and output).
//
// Usage: node interop_e2e.js <viewer> <codec> <kelto-desk-core> <kelto-input>
//   viewer: gst-balanced, gst-max-bundle, gst-max-compat (webrtcbin with that bundle policy) or pion (the
//           program built by build_pion_viewer.sh, its path in KELTO_PION_VIEWER)
//   codec:  h264 or vp8 (the core's TARVO_VIDEO_CODEC)
// Exits 77 (skipped) when a package the viewer needs is missing.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, PeerProcess, main, requireTools, skip, sleep, until } = require('../e2e/harness.js');

const WIDTH = 1280;
const HEIGHT = 720;
const FRAMES = 30;   // more whole frames than this must arrive after the first one
const PYTHON = '/usr/bin/python3';   // the interpreter Debian's python3-gi belongs to
const MIME = { h264: 'H264', vp8: 'VP8' };

const [viewerName, codec, coreBinary, inputBinary] = process.argv.slice(2);

// The viewer program to start, or a skip when its packages are missing.
function viewerCommand() {
  const gst = /^gst-(balanced|max-bundle|max-compat)$/.exec(viewerName || '');
  if (gst) {
    const elements = ['webrtcbin', 'nicesrc', 'rtpvp8depay', 'vp8dec', 'rtph264depay', 'avdec_h264', 'videoconvert', 'fakesink'];
    const probe = spawnSync(PYTHON, ['-c', `
import gi, sys
gi.require_version('Gst', '1.0'); gi.require_version('GstWebRTC', '1.0'); gi.require_version('GstSdp', '1.0')
from gi.repository import Gst, GstWebRTC, GstSdp
Gst.init(None)
missing = [n for n in ${JSON.stringify(elements)} if Gst.ElementFactory.find(n) is None]
sys.exit('missing GStreamer elements: ' + ' '.join(missing) if missing else 0)
`], { encoding: 'utf8' });
    if (probe.error || probe.status !== 0) {
      skip('GStreamer viewer unavailable (install the packages of scripts/debian-packages.txt): ' +
           (probe.error ? probe.error.message : probe.stderr.trim().split('\n').pop()));
    }
    return { binary: PYTHON, args: [path.join(__dirname, 'gst_viewer.py'), gst[1]], decodes: true };
  }
  if (viewerName === 'pion') {
    const binary = process.env.KELTO_PION_VIEWER;
    if (!binary || !fs.existsSync(binary)) {
      if (!fs.existsSync('/usr/share/gocode/src/github.com/pion/webrtc')) skip('pion is not installed');
      throw new Error('the pion viewer is not built (tests/interop/build_pion_viewer.sh)');
    }
    return { binary, args: [], decodes: false };
  }
  throw new Error('unknown viewer ' + viewerName);
}

// The technician's side of a session of a fresh core: joined, approved and running the viewer,
// whose signalling goes through the service. Returns {core, service, ws, peer}.
async function startSession(harness, desktop, viewer, isolated) {
  const { Core, startSignalServer, joinViewer } = harness;
  const service = await startSignalServer();
  const created = service.nextSession();
  const core = new Core({
    TARVO_SERVER_HTTP: service.origin,
    TARVO_NATIVE_INPUT_PATH: inputBinary,
    TARVO_TEST_TIME_SCALE: '1',
    TARVO_VIDEO_CODEC: codec,
    DISPLAY: desktop.display,
    // In a namespace with nothing but loopback the core finds its one address by itself, as
    // on such a machine; elsewhere it is kept to loopback.
    ...(isolated ? { TARVO_ICE_LOCAL_ADDRESSES: '' } : {}),
  });
  const s = { core, service, ws: null, peer: null };
  try {
    const session = await created;
    // The service asks the core to approve only a viewer that joins after the core connected.
    await until('the core on the signalling socket', () => session.client);
    s.ws = await joinViewer(service, session.code);
    const pending = await until('the approval request', async () => {
      const state = (await core.call('state.get')).data;
      return state.approval_pending && state.code === session.code ? state : null;
    });
    const r = await core.call('session.approve', { approval_id: pending.approval_id, accept: true });
    assert.ok(r.ok, 'approval: ' + JSON.stringify(r));
    await until('the viewer hears of the approval', () => s.ws.received.some((m) => m.type === 'session.approved'));

    s.peer = new PeerProcess(viewer.binary, viewer.args);
    s.peer.lineHooks.push((m) => {
      if (m.type === 'webrtc.offer' || m.type === 'webrtc.ice_candidate') s.ws.sendJSON(m);
    });
    s.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === 'webrtc.answer' || m.type === 'webrtc.ice_candidate') {
        s.peer.log.push('core> ' + JSON.stringify(m).slice(0, 300));
        s.peer.send(m);
      }
    });
  } catch (e) {
    await stopSession(s);
    throw e;
  }
  return s;
}

async function stopSession(s) {
  if (s.peer) await s.peer.stop();
  if (s.ws) s.ws.close();
  const problems = await s.core.stopAndCheck();
  await s.service.close();
  return problems;
}

// The last video report of the viewer once it has seen more than `frames` whole frames.
function videoAfter(peer, frames, ms = 30000) {
  return peer.wait((m) => m.type === 'video' && m.frames > frames, `more than ${frames} frames`, ms)
    .then(() => peer.events.filter((m) => m.type === 'video').at(-1));
}

// The viewer's last lines, its periodic video reports left out but the latest.
function viewerLog(peer) {
  const video = (l) => /"type": ?"video"/.test(l);
  return peer.log.filter((l) => !video(l)).slice(-40).concat(peer.log.filter(video).slice(-1)).join('\n');
}

async function run() {
  if (!['h264', 'vp8'].includes(codec) || !coreBinary || !inputBinary) {
    throw new Error('usage: node interop_e2e.js <gst-balanced|gst-max-bundle|gst-max-compat|pion> <h264|vp8> <kelto-desk-core> <kelto-input>');
  }
  const viewer = viewerCommand();
  requireTools('ffmpeg');
  process.env.KELTO_DESK_CORE = coreBinary;
  const harness = await import('../session/core_harness.mjs');
  const { isolatedNetwork } = await import('../faults/browser_viewer.mjs');
  const desktop = await new Desktop(WIDTH, HEIGHT).start();
  process.on('exit', () => desktop.stop());

  const s = await startSession(harness, desktop, viewer, isolatedNetwork());
  let failure = null;
  try {
    const from = s.core.mark();
    const offer = await s.peer.wait((m) => m.type === 'webrtc.offer', 'the offer', 15000);
    if (viewerName === 'pion') {
      const policy = s.peer.events.find((m) => m.type === 'policy');
      assert.equal(policy && policy.effective, 'balanced', 'pion keeps its default bundle policy');
    }
    assert.match(offer.sdp, /^m=application /m, 'the offer carries a data channel section');
    const answered = await Promise.race([
      s.peer.wait((m) => m.type === 'answered', 'the answer applied', 20000),
      s.core.event('capture.error', { from, timeoutMs: 20000 }).then((e) => {
        throw new Error('the core refused the offer: ' + JSON.stringify(e.data));
      }),
    ]);
    assert.ok(answered);
    const answer = s.service.latest().fromClient.find((m) => m.type === 'webrtc.answer');
    assert.match(answer.sdp, new RegExp(`^a=rtpmap:\\d+ ${MIME[codec]}/90000`, 'mi'), 'the answer\'s codec');
    if (!/^a=group:BUNDLE /m.test(offer.sdp)) {
      // An offer without BUNDLE: the answer keeps a transport per section, ours on two agents.
      assert.doesNotMatch(answer.sdp, /^a=group:/m, 'no group in the answer');
      const ufrags = answer.sdp.match(/^a=ice-ufrag:.*$/gm) || [];
      assert.equal(new Set(ufrags).size, 2, 'an ICE agent per section: ' + ufrags.join(', '));
    }

    // The video: whole frames of the captured display, in the codec the core was told to use.
    const first = await videoAfter(s.peer, 0);
    const later = await videoAfter(s.peer, first.frames + FRAMES);
    assert.equal(later.codec.replace(/^video\//i, '').toUpperCase(), MIME[codec], 'codec');
    assert.equal(later.width, WIDTH, 'frame width');
    assert.equal(later.height, HEIGHT, 'frame height');
    if (viewer.decodes) {
      assert.deepEqual(later.sizes, [[WIDTH, HEIGHT]], 'every decoded frame has the display\'s size');
    } else {
      assert.ok(later.keyFrames >= 1, 'a whole key frame: ' + JSON.stringify(later));
      if (codec === 'h264') {
        assert.ok(later.sps && later.pps && later.idr, 'SPS, PPS and IDR units: ' + JSON.stringify(later));
      }
    }
    const errors = s.peer.events.filter((m) => m.type === 'error');
    assert.deepEqual(errors, [], 'the viewer met no error');

    // The control channel opens with the capabilities, the monitor list and the screen's size.
    await s.peer.wait((m) => m.type === 'control' && m.message.type === 'screen.info', 'screen.info', 15000);
    const control = s.peer.events.filter((m) => m.type === 'control').map((m) => m.message);
    const types = control.map((m) => m.type);
    const at = (t) => types.indexOf(t);
    assert.ok(at('control.capabilities') >= 0 && at('control.capabilities') < at('screen.monitors') &&
              at('screen.monitors') < at('screen.info'), 'opening messages in order: ' + JSON.stringify(types));
    const monitors = control[at('screen.monitors')].data;
    assert.ok(monitors && Array.isArray(monitors.monitors) && monitors.monitors.length >= 1 && monitors.selected,
      'a monitor list and the selected monitor: ' + JSON.stringify(monitors));
    assert.equal(monitors.selected.w, WIDTH, 'the selected monitor\'s width');
    assert.equal(monitors.selected.h, HEIGHT, 'the selected monitor\'s height');
    const info = control[at('screen.info')];
    assert.equal(info.w, WIDTH, 'screen.info width');
    assert.equal(info.h, HEIGHT, 'screen.info height');

    assert.equal(s.service.latest().fromClient.filter((m) => m.type === 'webrtc.answer').length, 1, 'one answer');
    assert.deepEqual(s.core.lines.filter((l) => l.type === 'event' && l.kind === 'capture.error'), [], 'no capture error');
    await until('the status "Conectado"', () =>
      s.core.lines.some((l) => l.type === 'event' && l.kind === 'status' && l.text === 'Conectado'), 5000);
    console.log(`ok   ${viewerName} ${codec}: ${later.frames} frames of ${later.width}x${later.height} ${later.codec}, ` +
                `control ${JSON.stringify(types)}`);
  } catch (e) {
    const policy = s.peer.events.find((m) => m.type === 'policy');
    if (policy && policy.effective !== policy.requested) {
      e.message += `\n(webrtcbin was asked for the bundle policy "${policy.requested}" and offered with "${policy.effective}")`;
    }
    const offer = s.peer.events.find((m) => m.type === 'webrtc.offer');
    if (offer && !/^a=group:BUNDLE /m.test(offer.sdp)) e.message += '\n(the offer has no BUNDLE group)';
    e.message += '\n--- core ---\n' + s.core.lines.slice(-25).map((l) => JSON.stringify(l).slice(0, 300)).join('\n') +
      '\n--- viewer ---\n' + viewerLog(s.peer);
    failure = e;
  }
  const problems = await stopSession(s);
  if (failure) throw failure;
  assert.deepEqual(problems, [], 'the core stops cleanly');
  await sleep(0);
  process.exit(0);
}

main(run);
