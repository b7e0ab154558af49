// Click to photon: how long a technician waits, after clicking in the viewer, to see the user's
// screen answer. A click on the video of the real viewer (tools/viewer) in headless Chromium goes
// over the "control" data channel to the real kelto-desk-core, through kelto-input into a
// private Xvfb display, where a full-screen window (colour_toggle.c) changes colour; the time
// runs from the page handing the click to the data channel until a decoded frame of the new
// colour reaches the page (requestVideoFrameCallback, the pixel read back through a canvas).
// Side by side, on the same display with the same window: x11vnc and noVNC (served by
// websockify) in the same browser, the click sent by noVNC over its WebSocket and the new
// colour read from noVNC's canvas on each animation frame. Every socket is on loopback.
//
// Usage: node click_to_photon.js [--quick] [--clicks N] [--sizes WxH,...] [--fps N,...]
//            [--paths webrtc,x11vnc_novnc] [--codec vp8|h264] [--busy] [--kbps N]
//            [--click-timeout MS] [--link-address ADDR] [--tag NAME] [--reports FILE]
//            <kelto-desk-core> <kelto-input>
// --codec: the viewer offers that video codec alone. --kbps: the core's configured bitrate. --busy: a quarter of the screen is random
// pixels, new 30 times a second, so the stream runs at its full bitrate. --link-address: the
// browser is in another network namespace and reaches this one at ADDR (shaped_link.sh): the
// signalling service (through a forwarder) and websockify listen there and the core gathers its
// ICE candidates there. --tag: a word added to every figure's name (the link's). --reports: the
// core's "video.encoder" reports over the clicks are appended to FILE, one JSON line each.
// Prints one table and one JSON object per figure on stdout ({"name", "value", "unit", ...});
// progress and details go to stderr.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Desktop, freePort, launchChromium, main, requireTools, skip, sleep, until } = require('../../tests/e2e/harness.js');
const { openSession, closeSession } = require('../../tests/transfer/transfer_session.js');

const NOVNC = '/usr/share/novnc';
// The window's two colours, far apart in every channel and in luma; a pixel within TOLERANCE
// of a colour in each channel shows it (the video is coded in 4:2:0 and may shift it a little).
const COLOURS = [[40, 70, 200], [230, 180, 40]];
const TOLERANCE = 40;
// How long a click may take to show before the run fails, unless --click-timeout says.
const CLICK_TIMEOUT_MS = 5000;
// Frames further apart than this at the viewer, while the screen changes, are a freeze.
const FREEZE_MS = 500;

function parseArgs(argv) {
  const o = { clicks: 200, minutes: null, sizes: ['1280x720', '1920x1080'], fps: [15, 30], paths: ['webrtc', 'x11vnc_novnc'], codec: null, busy: false, kbps: null, clickTimeout: CLICK_TIMEOUT_MS, linkAddress: null, tag: null, reports: null, files: [] };
  let clicksGiven = false;
  if (process.env.KELTO_BENCH_QUICK === '1') o.clicks = 20;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') o.clicks = 20;
    else if (argv[i] === '--clicks') { o.clicks = Number(argv[++i]); clicksGiven = true; }
    else if (argv[i] === '--minutes') o.minutes = Number(argv[++i]);
    else if (argv[i] === '--sizes') o.sizes = argv[++i].split(',');
    else if (argv[i] === '--fps') o.fps = argv[++i].split(',').map(Number);
    else if (argv[i] === '--paths') o.paths = argv[++i].split(',');
    else if (argv[i] === '--codec') o.codec = argv[++i];
    else if (argv[i] === '--busy') o.busy = true;
    else if (argv[i] === '--kbps') o.kbps = Number(argv[++i]);
    else if (argv[i] === '--click-timeout') o.clickTimeout = Number(argv[++i]);
    else if (argv[i] === '--link-address') o.linkAddress = argv[++i];
    else if (argv[i] === '--tag') o.tag = argv[++i];
    else if (argv[i] === '--reports') o.reports = argv[++i];
    else o.files.push(argv[i]);
  }
  const usage = 'usage: node click_to_photon.js [--quick] [--clicks N] [--minutes M] [--sizes WxH,...] [--fps N,...] [--paths webrtc,x11vnc_novnc] [--codec vp8|h264] [--busy] [--kbps N] [--click-timeout MS] [--link-address ADDR] [--tag NAME] [--reports FILE] <kelto-desk-core> <kelto-input>';
  if (o.files.length !== 2 || !(o.clicks >= 1)) throw new Error(usage);
  if (o.minutes !== null) {
    if (!(o.minutes > 0)) throw new Error(usage);
    // Clicks until the time is up, unless a count ends the run first.
    if (!clicksGiven) o.clicks = Infinity;
  }
  o.sizes = o.sizes.map((s) => {
    const m = /^(\d+)x(\d+)$/.exec(s);
    if (!m) throw new Error(`size "${s}" is not WIDTHxHEIGHT; ${usage}`);
    return [Number(m[1]), Number(m[2])];
  });
  if (!o.paths.every((p) => ['webrtc', 'x11vnc_novnc'].includes(p))) throw new Error(usage);
  if (o.codec !== null && !['vp8', 'h264'].includes(o.codec)) throw new Error(usage);
  if (o.kbps !== null && !(Number.isInteger(o.kbps) && o.kbps > 0)) throw new Error(usage);
  if (!(o.clickTimeout >= 1000)) throw new Error(usage);
  if (o.linkAddress !== null && !net.isIPv4(o.linkAddress)) throw new Error(usage);
  if (o.tag !== null && !/^[a-z0-9_]+$/.test(o.tag)) throw new Error(usage);
  if (!o.fps.every((f) => f >= 5 && f <= 60)) throw new Error('frame rates are 5 to 60 (the core\'s range)');
  o.files = o.files.map((f) => path.resolve(f));
  return o;
}

const round = (x) => Number(x.toFixed(1));
const load = () => round(os.loadavg()[0]);
// Nearest-rank percentile.
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
};
const monoMs = () => Number(process.hrtime.bigint()) / 1e6;
const howLong = (o) => (o.minutes === null ? `${o.clicks} clicks` : `${o.minutes} minutes${Number.isFinite(o.clicks) ? ` or ${o.clicks} clicks` : ''}`);

// ---- the window that changes colour ---------------------------------------------------------

function buildToggle(dir) {
  requireTools('cc');
  if (!fs.existsSync('/usr/include/X11/Xlib.h')) skip('the Xlib headers (libx11-dev) are not installed');
  const exe = path.join(dir, 'colour_toggle');
  const r = spawnSync('cc', ['-std=c11', '-D_POSIX_C_SOURCE=200809L', '-O2', '-Wall', '-Wextra', '-Werror', '-o', exe,
    path.join(__dirname, 'colour_toggle.c'), '-lX11'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('colour_toggle.c did not build: ' + (r.stderr || r.error));
  return exe;
}

// Runs colour_toggle on the desktop; presses[n - 1] is the time (CLOCK_MONOTONIC, ms) of the
// n-th press, read as Node's process.hrtime reads it.
class Toggle {
  constructor(exe, desktop, busy) {
    this.presses = [];
    this.stderr = [];
    const args = COLOURS.map((c) => c.join(','));
    if (busy) args.push('busy');
    this.proc = spawn(exe, args, { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.ready = new Promise((resolve, reject) => {
      this.proc.once('exit', (code) => reject(new Error(`colour_toggle exited with ${code}: ${this.stderr.join(' ')}`)));
      readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
        const f = line.split(' ');
        if (f[0] === 'ready') resolve();
        else if (f[0] === 'press') this.presses[Number(f[1]) - 1] = Number(BigInt(f[2])) / 1e6;
      });
    });
    readline.createInterface({ input: this.proc.stderr }).on('line', (l) => this.stderr.push(l));
  }

  // The colour index shown once every press so far has been handled.
  shown() { return this.presses.length % 2; }

  press(n, ms) { return until(`press ${n} on the colour window`, () => this.presses[n - 1], ms); }

  stop() { this.proc.kill(); }
}

// ---- the page's side -------------------------------------------------------------------------

// Installed in a page as window.c2p once `read` (the probe pixel's [r, g, b]) and `frames`
// (calls cb(now, metadata) on each new frame while cb returns true) are set by the path's own
// set-up. armed: the next input sent is the click; sentAt is when it was handed to the socket.
const PROBE_JS = `(() => {
  const p = window.c2p;
  const near = (px, rgb) => px.every((v, i) => Math.abs(v - rgb[i]) <= ${TOLERANCE});
  p.armed = false;
  p.sentAt = 0;
  p.last = '';
  // Resolves at the first frame showing rgb (after the click, when afterClick).
  p.waitFor = (rgb, ms, afterClick) => new Promise((resolve, reject) => {
    let done = false;
    const timer = setTimeout(() => {
      done = true;
      reject(new Error('no frame of colour ' + rgb + ' within ' + ms + ' ms' + (afterClick ? ' of the click (sent: ' + (p.sentAt > 0) + ')' : '') + '; last pixel ' + p.last));
    }, ms);
    p.frames((now, meta) => {
      if (done) return false;
      const px = p.read();
      p.last = px.join(',');
      if (!near(px, rgb) || (afterClick && !(p.sentAt > 0 && now >= p.sentAt))) return true;
      done = true;
      clearTimeout(timer);
      const m = meta || {};
      resolve({ sentAt: p.sentAt, seenAt: now, receiveTime: m.receiveTime, presentationTime: m.presentationTime, expectedDisplayTime: m.expectedDisplayTime });
      return false;
    });
  });
  // Freezes: between startWatch and stopWatch, every gap of more than FREEZE_MS between new
  // frames (p.isNew, set by the path, says whether a frame callback shows a new frame), in the
  // page's time, and how many new frames there were.
  p.startWatch = () => {
    const w = { gaps: [], frames: 0, last: performance.now(), longest: 0, on: true };
    p.watch = w;
    p.frames((now) => {
      if (!w.on) return false;
      if (!p.isNew()) return true;
      if (now - w.last > ${FREEZE_MS}) w.gaps.push([w.last, now]);
      w.longest = Math.max(w.longest, now - w.last);
      w.last = now;
      w.frames++;
      return true;
    });
  };
  p.stopWatch = () => {
    const w = p.watch;
    w.on = false;
    const now = performance.now();
    if (now - w.last > ${FREEZE_MS}) w.gaps.push([w.last, now]);
    return { gaps: w.gaps, frames: w.frames, longest: Math.max(w.longest, now - w.last) };
  };
  p.click = (rgb, ms) => {
    p.sentAt = 0;
    p.armed = true;
    p.pending = p.waitFor(rgb, ms, true);
    p.pending.catch(() => {});
  };
})();`;

// The viewer: the probe pixel is read from the video drawn into a small canvas; frames are the
// video's; the click is the first "down" mouse message handed to the control channel.
function viewerProbe() {
  const k = window.kelto;
  const v = document.getElementById('screen');
  const c = document.createElement('canvas');
  c.width = 4;
  c.height = 4;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  const p = {};
  window.c2p = p;
  p.read = () => {
    ctx.drawImage(v, Math.floor((v.videoWidth * 3) / 4), Math.floor((v.videoHeight * 3) / 4), 4, 4, 0, 0, 4, 4);
    const d = ctx.getImageData(0, 0, 4, 4).data;
    const px = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let j = 0; j < 3; j++) px[j] += d[i + j] / 16;
    return px.map(Math.round);
  };
  p.frames = (cb) => {
    const step = (now, meta) => { if (cb(now, meta)) v.requestVideoFrameCallback(step); };
    v.requestVideoFrameCallback(step);
  };
  // The video's frame callback runs once per frame Chromium presents, so every callback is a new
  // frame. x11grab captures at its rate whether the screen changes or not, so the stream carries
  // frames between the clicks too (the frame rate at the viewer is in the freeze figures).
  p.isNew = () => true;
  const dc = k.dc;
  const send = dc.send.bind(dc);
  dc.send = (data) => {
    if (p.armed && typeof data === 'string' && data.includes('"event":"down"')) {
      p.sentAt = performance.now();
      p.armed = false;
    }
    return send(data);
  };
  p.stats = async () => {
    const report = await k.pc.getStats();
    let s = null;
    let rtt = null;
    report.forEach((x) => {
      if (x.type === 'inbound-rtp' && x.kind === 'video') s = x;
      if (x.type === 'candidate-pair' && x.nominated && typeof x.currentRoundTripTime === 'number') rtt = x.currentRoundTripTime;
    });
    if (!s) return null;
    const keys = ['framesDecoded', 'framesReceived', 'totalDecodeTime', 'jitterBufferDelay', 'jitterBufferEmittedCount',
      'totalProcessingDelay', 'totalAssemblyTime', 'framesAssembledFromMultiplePackets', 'framesDropped', 'frameWidth', 'frameHeight',
      'keyFramesDecoded', 'pliCount', 'firCount', 'nackCount', 'packetsReceived', 'packetsLost', 'freezeCount', 'totalFreezesDuration'];
    const o = { rtt };
    for (const key of keys) o[key] = s[key] ?? null;
    if (s.codecId && report.get(s.codecId)) o.codec = report.get(s.codecId).mimeType;
    return o;
  };
  const r = v.getBoundingClientRect();
  return { x: r.left + r.width / 4, y: r.top + r.height / 4 };
}

// noVNC: its RFB object on a page of websockify's own origin; the probe pixel is read from
// noVNC's canvas on every animation frame; the click is the first message noVNC hands to its
// WebSocket after it is armed (noVNC sends a button press at once).
async function vncProbe({ url, busy }) {
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const div = document.createElement('div');
  document.body.appendChild(div);
  const p = {};
  window.c2p = p;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (p.armed) {
      p.sentAt = performance.now();
      p.armed = false;
    }
    return send.call(this, data);
  };
  const { default: RFB } = await import('/core/rfb.js');
  const rfb = new RFB(div, url, { shared: true });
  rfb.scaleViewport = false;
  rfb.clipViewport = false;
  window.rfb = rfb;
  await new Promise((resolve, reject) => {
    rfb.addEventListener('connect', resolve);
    rfb.addEventListener('disconnect', (e) => reject(new Error('noVNC disconnected: ' + JSON.stringify(e.detail))));
    rfb.addEventListener('securityfailure', (e) => reject(new Error('noVNC security failure: ' + JSON.stringify(e.detail))));
  });
  const canvas = div.querySelector('canvas');
  const ctx = canvas.getContext('2d');
  await new Promise((resolve) => {
    const tick = () => (canvas.width > 1 ? resolve() : setTimeout(tick, 20));
    tick();
  });
  p.read = () => Array.from(ctx.getImageData(Math.floor((canvas.width * 3) / 4), Math.floor((canvas.height * 3) / 4), 1, 1).data.slice(0, 3));
  p.frames = (cb) => {
    const step = (now) => { if (cb(now, null)) requestAnimationFrame(step); };
    requestAnimationFrame(step);
  };
  // noVNC draws only what changed: a new frame is a new value of a pixel in the busy screen's
  // noise quarter (lower left), which changes 30 times a second. A still screen has no frames to
  // miss between the clicks, so its freezes are not measured (isNew stays null).
  if (busy) {
    let prev = '';
    p.isNew = () => {
      const px = ctx.getImageData(Math.floor(canvas.width / 8), Math.floor((canvas.height * 7) / 8), 1, 1).data.slice(0, 3).join(',');
      const changed = px !== prev;
      prev = px;
      return changed;
    };
  } else {
    p.isNew = null;
  }
  const r = canvas.getBoundingClientRect();
  return { x: r.left + Math.min(r.width, innerWidth) / 4, y: r.top + Math.min(r.height, innerHeight) / 4, fb: [canvas.width, canvas.height] };
}

// The page clock (performance.now) against process.hrtime (CLOCK_MONOTONIC), from the round
// trip to the page with the least time; returns {offset, rtt} in ms.
async function pageClock(page) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const a = monoMs();
    const at = await page.evaluate(() => performance.now());
    const b = monoMs();
    if (!best || b - a < best.rtt) best = { rtt: b - a, offset: at - (a + b) / 2 };
  }
  return best;
}

// N clicks on the page at `point`, each after the current colour is on screen and a pause of
// 100 to 300 ms (so that clicks fall anywhere in the capture interval). Returns one record per
// click: the total, the input's share (to the window's press) and the rest, in ms; with
// `encoders`, whether a new encoder started between the steady picture before the click and
// the new colour.
async function clicks(page, toggle, point, n, clock, encoders, timeoutMs, minutes) {
  await page.mouse.move(point.x, point.y);
  const out = [];
  const end = minutes === null ? Infinity : monoMs() + minutes * 60000;
  for (let i = 0; i < n && (i === 0 || monoMs() < end); i++) {
    await page.evaluate(([rgb, ms]) => window.c2p.waitFor(rgb, ms, false), [COLOURS[toggle.shown()], 20000]);
    const steadyAt = monoMs();
    await sleep(100 + Math.random() * 200);
    const next = 1 - toggle.shown();
    const pressNo = toggle.presses.length + 1;
    await page.evaluate(([rgb, ms]) => window.c2p.click(rgb, ms), [COLOURS[next], timeoutMs]);
    await page.mouse.down();
    await page.mouse.up();
    const r = await page.evaluate(() => window.c2p.pending);
    const pressAt = (await toggle.press(pressNo, timeoutMs)) + clock.offset;
    out.push({
      at: steadyAt,
      restart: encoders ? encoders.startedBetween(steadyAt - 200, r.seenAt - clock.offset + 200) > 0 : false,
      total: r.seenAt - r.sentAt,
      input: pressAt - r.sentAt,
      pressToSeen: r.seenAt - pressAt,
      pressToReceived: r.receiveTime ? r.receiveTime - pressAt : null,
      receivedToSeen: r.receiveTime ? r.seenAt - r.receiveTime : null,
    });
  }
  return out;
}

// The core's encoders capturing a display: every child of the core whose command line grabs it
// with x11grab, seen by polling /proc every 200 ms (the core starts one at most every 2 s).
// started() is how many were seen since the watch began, the one already running included;
// startedBetween(a, b) how many started between two process.hrtime times (ms).
function watchEncoders(display, corePid) {
  const seen = new Set();
  const firstSeen = [];
  const bitrates = [];  // the -b:v of each encoder, in the order they were seen
  // The encoder already running when the watch begins counts in started(), not as a start.
  let initial = true;
  const scan = () => {
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name) || seen.has(name)) continue;
      let cmd;
      let stat;
      try {
        cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
        stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      } catch {
        continue;
      }
      // Runs side by side, each in a network namespace of its own, may all have a display ":0".
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const input = cmd.indexOf('-i');
      if (ppid === corePid && cmd.includes('x11grab') && input > 0 && (cmd[input + 1] || '').startsWith(display + '+')) {
        seen.add(name);
        bitrates.push(cmd[cmd.indexOf('-b:v') + 1] ?? null);
        if (!initial) firstSeen.push(monoMs());
      }
    }
  };
  scan();
  initial = false;
  const timer = setInterval(scan, 200);
  return {
    started: () => seen.size,
    sameBitrateStarts: () => bitrates.filter((b, i) => i > 0 && b === bitrates[i - 1]).length,
    startedBetween: (a, b) => firstSeen.filter((t) => t > a && t <= b).length,
    stop: () => clearInterval(timer),
  };
}

// ---- the two paths ---------------------------------------------------------------------------

// The CPU time of a process (user and system, in clock ticks of 10 ms) every 5 s.
function watchCpu(pid) {
  const samples = [];
  const sample = () => {
    try {
      const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      samples.push([monoMs(), Number(fields[11]) + Number(fields[12])]);
    } catch {
      // The process has ended: no more samples.
    }
  };
  sample();
  const timer = setInterval(sample, 5000);
  return { samples, stop: () => { clearInterval(timer); sample(); } };
}

// Whether a long run drifts: by quarter of the clicks' time span, the p50 and p95 of the clicks
// that started in it, their press > recv and recv > seen medians (the sender's side and the
// viewer's), and the core's CPU over it (% of one core).
function drift(runs, samples) {
  if (runs.length < 40 || samples.length < 5) return null;
  const t0 = runs[0].at;
  const span = runs[runs.length - 1].at - t0;
  const quarters = [0, 1, 2, 3].map((q) => [t0 + (span * q) / 4, t0 + (span * (q + 1)) / 4]);
  const at = (t) => samples.reduce((best, s) => (Math.abs(s[0] - t) < Math.abs(best[0] - t) ? s : best));
  return quarters.map(([a, b]) => {
    const inQuarter = runs.filter((r) => r.at >= a && (r.at < b || b === t0 + span));
    const totals = inQuarter.map((r) => r.total);
    const median = (key) => {
      const v = inQuarter.map((r) => r[key]).filter((x) => x !== null && x !== undefined);
      return v.length ? round(percentile(v, 50)) : null;
    };
    const [sa, sb] = [at(a), at(b)];
    const cpuPct = sb[0] > sa[0] ? round(((sb[1] - sa[1]) * 10 * 100) / (sb[0] - sa[0])) : null;
    return { clicks: totals.length, p50: round(percentile(totals, 50)), p95: round(percentile(totals, 95)),
      pressToReceived: median('pressToReceived'), receivedToSeen: median('receivedToSeen'), cpuPct };
  });
}

// How often the applied bitrate changed over the reports, its range, the estimates' range and
// how many reports gave each state of the bitrate controller.
function summariseReports(reports) {
  const applied = reports.map((r) => r.target_kbps);
  const remb = reports.map((r) => r.feedback?.remb_kbps ?? 0).filter((v) => v > 0);
  const sent = reports.map((r) => r.feedback?.sent_kbps ?? 0).filter((v) => v > 0);
  const rtt = reports.map((r) => r.feedback?.rtt_ms ?? 0).filter((v) => v > 0);
  const states = {};
  for (const r of reports) states[r.feedback?.state ?? '-'] = (states[r.feedback?.state ?? '-'] ?? 0) + 1;
  const range = (v) => (v.length ? `${Math.min(...v)}..${Math.max(...v)}` : '-');
  return {
    reports: reports.length,
    appliedChanges: applied.filter((v, i) => i > 0 && v !== applied[i - 1]).length,
    appliedKbps: range(applied),
    rembKbps: range(remb),
    sentKbps: range(sent),
    rttMs: range(rtt),
    states,
  };
}

// Run in the viewer page before its scripts: its offer gets the one video codec asked for.
function onlyCodecScript(codec) {
  return `(() => {
    const mime = 'video/${codec}';
    const createOffer = RTCPeerConnection.prototype.createOffer;
    RTCPeerConnection.prototype.createOffer = function (...args) {
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === mime);
      for (const t of this.getTransceivers()) if (t.receiver.track.kind === 'video') t.setCodecPreferences(codecs);
      return createOffer.apply(this, args);
    };
  })();`;
}

// A TCP forwarder on the link's address to a loopback port known later (the signalling service
// listens on loopback only): resolves with {port, target(port), close()}.
function forwarder(address) {
  let to = 0;
  const socks = new Set();
  const s = net.createServer((c) => {
    const u = net.connect(to, '127.0.0.1');
    for (const x of [c, u]) {
      socks.add(x);
      x.on('close', () => socks.delete(x));
      x.on('error', () => { c.destroy(); u.destroy(); });
    }
    c.pipe(u);
    u.pipe(c);
  });
  return new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(0, address, () => resolve({
      port: s.address().port,
      target: (port) => { to = port; },
      close: () => { for (const x of socks) x.destroy(); s.close(); },
    }));
  });
}

// Why the encoder restarted. A start with the same bitrate as the encoder before it (read from
// their command lines) is for a key frame or a failed encoder. Every other start changed the
// bitrate: named by the state of the report (every 2 s) that shows the new bitrate, or, for a
// start after the clicks' last report or before their first, counted apart.
function restartCauses(reports, restarts, sameBitrate) {
  const causes = {};
  const changes = restarts - sameBitrate;
  let named = 0;
  for (let i = 1; i < reports.length && named < changes; i++) {
    if (reports[i].target_kbps === reports[i - 1].target_kbps) continue;
    const state = reports[i].feedback?.state ?? '-';
    causes[state] = (causes[state] ?? 0) + 1;
    named++;
  }
  if (changes > named) causes['bitrate change outside the reports'] = changes - named;
  if (sameBitrate > 0) causes['no bitrate change (key frame or encoder failure)'] = sameBitrate;
  return causes;
}

// Freezes over a watch: count, longest, per minute, and how many had a new encoder starting in
// them (the page's times turned to process.hrtime's with the page clock).
function freezes(watch, clock, spanMs, encoders) {
  if (!watch) return null;
  const lengths = watch.gaps.map(([a, b]) => b - a);
  return {
    count: lengths.length,
    perMinute: round((lengths.length * 60000) / spanMs),
    longestMs: round(watch.longest),
    withEncoderStart: encoders ? watch.gaps.filter(([a, b]) => encoders.startedBetween(a - clock.offset - 200, b - clock.offset + 200) > 0).length : null,
    frames: watch.frames,
    fps: round((watch.frames * 1000) / spanMs),
  };
}

async function measureOurs(browser, desktop, toggle, options, fps) {
  const link = options.linkAddress ? await forwarder(options.linkAddress) : null;
  let session;
  try {
    session = await openSession({ browser, desktop, core: options.files[0], input: options.files[1],
      env: { TARVO_VIDEO_FPS: String(fps), ...(options.kbps ? { TARVO_VIDEO_BITRATE_KBPS: String(options.kbps) } : {}),
        ...(link ? { TARVO_ICE_LOCAL_ADDRESSES: options.linkAddress } : {}) },
      initScript: options.codec ? onlyCodecScript(options.codec) : null,
      viewerUrlFor: link ? (url) => {
        const u = new URL(url);
        link.target(Number(u.port));
        u.host = `${options.linkAddress}:${link.port}`;
        return u.toString();
      } : undefined });
  } catch (e) {
    if (link) link.close();
    throw e;
  }
  try {
    const { page } = session;
    await until('the first decoded frame', () => page.evaluate(() => document.getElementById('screen').videoWidth > 0), 30000);
    const point = await page.evaluate(viewerProbe);
    await page.evaluate(PROBE_JS);
    const clock = await pageClock(page);
    await page.evaluate(([rgb]) => window.c2p.waitFor(rgb, 20000, false), [COLOURS[toggle.shown()]]);
    const before = await page.evaluate(() => window.c2p.stats());
    const loadBefore = load();
    const encoders = watchEncoders(desktop.display, session.shell.proc.pid);
    const reports0 = await page.evaluate(() => window.kelto.received.length);
    const cpu = watchCpu(session.shell.proc.pid);
    let runs;
    let watch;
    const t0 = monoMs();
    await page.evaluate(() => window.c2p.startWatch());
    try {
      runs = await clicks(page, toggle, point, options.clicks, clock, encoders, options.clickTimeout, options.minutes);
      watch = await page.evaluate(() => window.c2p.stopWatch());
    } finally {
      encoders.stop();
      cpu.stop();
    }
    const spanMs = monoMs() - t0;
    // The core's "video.encoder" reports (every 2 s) over the clicks: why the encoder restarted.
    const reports = await page.evaluate((from) => window.kelto.received.slice(from)
      .filter((m) => m.type === 'video.encoder').map((m) => m.data), reports0);
    // Every report in order (one each 2 s), for a figure of the bitrate over a long run.
    if (options.reports) {
      fs.appendFileSync(options.reports, reports.map((r, i) => JSON.stringify({ fps, report: i, ...r }) + '\n').join(''));
    }
    const after = await page.evaluate(() => window.c2p.stats());
    if (!before || !after) throw new Error('no inbound video statistics in the viewer');
    const d = (key) => (after[key] ?? 0) - (before[key] ?? 0);
    const per = (num, den) => (d(den) > 0 ? round((d(num) / d(den)) * 1000) : null);
    return {
      runs, clock, load: [loadBefore, load()], spanMs,
      stats: {
        codec: after.codec, frame: `${after.frameWidth}x${after.frameHeight}`,
        jitterBufferMs: per('jitterBufferDelay', 'jitterBufferEmittedCount'),
        decodeMs: per('totalDecodeTime', 'framesDecoded'),
        processingMs: per('totalProcessingDelay', 'framesDecoded'),
        assemblyMs: per('totalAssemblyTime', 'framesAssembledFromMultiplePackets'),
        halfRttMs: after.rtt !== null ? round((after.rtt * 1000) / 2) : null,
        framesDecoded: d('framesDecoded'), framesReceived: d('framesReceived'), framesDropped: d('framesDropped'), keyFrames: d('keyFramesDecoded'),
        chromiumFreezes: d('freezeCount'), chromiumFreezeMs: round(d('totalFreezesDuration') * 1000),
        pli: d('pliCount'), fir: d('firCount'), nack: d('nackCount'),
        packetsReceived: d('packetsReceived'), packetsLost: d('packetsLost'), encoderStarts: encoders.started(),
        feedback: summariseReports(reports),
        restarts: { perMinute: round(((encoders.started() - 1) * 60000) / spanMs), causes: restartCauses(reports, encoders.started() - 1, encoders.sameBitrateStarts()) },
        freezes: freezes(watch, clock, spanMs, encoders),
        drift: drift(runs, cpu.samples),
      },
    };
  } finally {
    const exit = await closeSession(session);
    if (link) link.close();
    if (exit.code !== 0) console.error(`click_to_photon: kelto-desk-core exited with ${JSON.stringify(exit)}`);
  }
}


const accepts = (port, host = '127.0.0.1') => new Promise((resolve) => {
  const c = net.connect(port, host);
  c.once('connect', () => { c.destroy(); resolve(true); });
  c.once('error', () => resolve(false));
});

// A server process whose output is kept for the error message if it fails.
function server(cmd, args, env) {
  const proc = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  for (const stream of [proc.stdout, proc.stderr]) readline.createInterface({ input: stream }).on('line', (l) => log.push(l));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    log.push(`${cmd} exited with ${code ?? signal}`);
    resolve();
  }));
  // x11vnc can hang in its own SIGTERM handler (seen here: the signal blocked, a thread waiting
  // on a lock), so it gets SIGKILL when it has not gone after 2 s.
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const timer = setTimeout(() => {
      console.error(`click_to_photon: ${cmd} did not end on SIGTERM within 2 s; killed`);
      proc.kill('SIGKILL');
    }, 2000);
    await exited;
    clearTimeout(timer);
  };
  return { proc, log, stop, tail: () => log.slice(-15).join('\n') };
}

async function measureVnc(browser, desktop, toggle, options) {
  // x11vnc on loopback only (-localhost) and without a password (-nopw): no other host can reach
  // the port, and noVNC then uses the security type "None".
  const vncPort = await freePort();
  const vnc = server('x11vnc', ['-display', desktop.display, '-localhost', '-rfbport', String(vncPort), '-forever', '-shared', '-nopw'], desktop.env);
  let web = null;
  let page = null;
  try {
    await until('x11vnc listening', async () => {
      if (vnc.proc.exitCode !== null) throw new Error('x11vnc did not start:\n' + vnc.tail());
      return accepts(vncPort);
    }, 20000);
    // With a link, websockify listens on its address: noVNC's WebSocket crosses the link.
    const webPort = await freePort();
    const host = options.linkAddress ?? '127.0.0.1';
    web = server('websockify', ['--web', NOVNC, `${host}:${webPort}`, `127.0.0.1:${vncPort}`], process.env);
    await until('websockify listening', async () => {
      if (web.proc.exitCode !== null) throw new Error('websockify did not start:\n' + web.tail());
      return accepts(webPort, host);
    }, 20000);
    // Any page of websockify's origin lets the page load noVNC's modules; a missing one is an
    // empty document (noVNC's own pages would connect by themselves).
    page = await browser.newPage();
    await page.goto(`http://${host}:${webPort}/click-to-photon`, { waitUntil: 'domcontentloaded' });
    const point = await page.evaluate(vncProbe, { url: `ws://${host}:${webPort}/websockify`, busy: options.busy });
    await page.evaluate(PROBE_JS);
    const clock = await pageClock(page);
    const loadBefore = load();
    const t0 = monoMs();
    if (options.busy) await page.evaluate(() => window.c2p.startWatch());
    const runs = await clicks(page, toggle, point, options.clicks, clock, null, options.clickTimeout, options.minutes);
    const watch = options.busy ? await page.evaluate(() => window.c2p.stopWatch()) : null;
    const spanMs = monoMs() - t0;
    return { runs, clock, load: [loadBefore, load()], spanMs, stats: { frame: point.fb.join('x'), freezes: freezes(watch, clock, spanMs, null) } };
  } catch (e) {
    e.message += `\n--- x11vnc ---\n${vnc.tail()}${web ? `\n--- websockify ---\n${web.tail()}` : ''}`;
    throw e;
  } finally {
    if (page) await page.close().catch(() => {});
    if (web) await web.stop();
    await vnc.stop();
  }
}

// ---- the run ----------------------------------------------------------------------------------

async function measure(options) {
  requireTools('ffmpeg');
  let vnc = options.paths.includes('x11vnc_novnc');
  for (const tool of ['x11vnc', 'websockify']) {
    if (vnc && spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      console.error(`click_to_photon: ${tool} is not installed; measuring our path alone`);
      vnc = false;
    }
  }
  if (vnc && !fs.existsSync(path.join(NOVNC, 'core', 'rfb.js'))) {
    console.error(`click_to_photon: noVNC is not in ${NOVNC}; measuring our path alone`);
    vnc = false;
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-click-to-photon-'));
  const results = [];
  let browser = null;
  try {
    const exe = buildToggle(scratch);
    browser = await launchChromium();
    for (const [w, h] of options.sizes) {
      const desktop = await new Desktop(w, h).start();
      const toggle = new Toggle(exe, desktop, options.busy);
      try {
        await toggle.ready;
        const size = `${w}x${h}`;
        for (const fps of options.paths.includes('webrtc') ? options.fps : []) {
          console.error(`click_to_photon: ours, ${fps} fps, ${size}, ${howLong(options)} (load ${load()})`);
          results.push({ path: 'webrtc', fps, size, ...await measureOurs(browser, desktop, toggle, options, fps) });
        }
        if (vnc) {
          console.error(`click_to_photon: x11vnc + noVNC, ${size}, ${howLong(options)} (load ${load()})`);
          results.push({ path: 'x11vnc_novnc', fps: null, size, ...await measureVnc(browser, desktop, toggle, options) });
        }
      } finally {
        toggle.stop();
        desktop.stop();
      }
    }
  } finally {
    if (browser) await browser.close().catch(() => {});
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  return results;
}

function report(results, options) {
  const median = (xs) => percentile(xs, 50);
  const f = (x) => (x === null || x === undefined ? '-' : String(round(x)));
  const rows = results.map((r) => {
    const total = r.runs.map((x) => x.total);
    const stage = (key) => {
      const xs = r.runs.map((x) => x[key]).filter((x) => x !== null);
      return xs.length ? median(xs) : null;
    };
    return {
      r, p50: percentile(total, 50), p95: percentile(total, 95), p99: percentile(total, 99),
      input: stage('input'), pressToSeen: stage('pressToSeen'), pressToReceived: stage('pressToReceived'),
      receivedToSeen: stage('receivedToSeen'), hit: r.runs.filter((x) => x.restart).length,
      steady: r.runs.filter((x) => !x.restart).map((x) => x.total),
      slow: r.runs.filter((x) => x.total > FREEZE_MS).length,
    };
  });
  const header = ['path', 'fps', 'size', 'clicks', 'p50', 'p95', 'p99', 'input', 'press>seen', 'press>recv', 'recv>seen',
    'jbuf', 'decode', 'proc', 'rtt/2', 'enc', 'hit', 'p50 steady', 'p95 steady', 'rst/min', 'frz/min', 'gap max', '>500', 'load'];
  const table = [header];
  for (const x of rows) {
    const s = x.r.stats;
    table.push([x.r.path, x.r.fps ?? 'on change', x.r.size, String(x.r.runs.length), f(x.p50), f(x.p95), f(x.p99), f(x.input),
      f(x.pressToSeen), f(x.pressToReceived), f(x.receivedToSeen), f(s.jitterBufferMs), f(s.decodeMs), f(s.processingMs),
      f(s.halfRttMs), s.encoderStarts ?? '-', x.r.path === 'webrtc' ? x.hit : '-',
      x.r.path === 'webrtc' && x.steady.length ? f(percentile(x.steady, 50)) : '-',
      x.r.path === 'webrtc' && x.steady.length ? f(percentile(x.steady, 95)) : '-',
      s.restarts ? f(s.restarts.perMinute) : '-', s.freezes ? f(s.freezes.perMinute) : '-', s.freezes ? f(s.freezes.longestMs) : '-',
      String(x.slow), `${x.r.load[0]}..${x.r.load[1]}`]);
  }
  const widths = header.map((_, i) => Math.max(...table.map((row) => String(row[i]).length)));
  console.log('click to photon, ms: p50/p95/p99 of the whole; medians of the stages (input: click sent to the window\'s press;');
  console.log('press>seen: press to the new colour in the page; press>recv, recv>seen: split at the frame\'s last packet received);');
  console.log('means per frame from getStats (jbuf: jitter buffer, decode, proc: first packet to decoded); enc: encoder processes');
  console.log('that ran during the clicks (1: no restart); hit: clicks during which a new encoder started; p50/p95 steady: the');
  console.log('other clicks; rst/min: encoder restarts per minute of clicks; frz/min: gaps of more than 500 ms between new frames');
  console.log('at the viewer per minute; gap max: the longest gap between new frames, in ms (for x11vnc both only with --busy);');
  console.log('>500: clicks slower than 500 ms; load: 1-minute load average before..after the clicks');
  for (const row of table) console.log(row.map((c, i) => String(c).padStart(widths[i])).join('  '));

  const print = (o) => console.log(JSON.stringify(o));
  const vncOf = (size) => rows.find((x) => x.r.path === 'x11vnc_novnc' && x.r.size === size);
  for (const x of rows) {
    const { path: p, fps, size } = x.r;
    // The codec offered and a busy screen are part of the name: a run of each is a figure of its own.
    const variant = `${p === 'webrtc' && options.codec ? `_${options.codec}` : ''}${options.busy ? '_busy' : ''}${options.tag ? `_${options.tag}` : ''}`;
    const base = `click_to_photon_${p}${variant}${fps ? `_${fps}fps` : ''}_${size}`;
    const vncRow = p === 'webrtc' ? vncOf(size) : null;
    for (const q of ['p50', 'p95', 'p99']) {
      const o = { name: `${base}_${q}`, value: round(x[q]), unit: 'ms', target: 'informative', clicks: x.r.runs.length, load: x.r.load };
      if (vncRow) Object.assign(o, { limit: round(vncRow[q]), limit_name: `x11vnc + noVNC ${q}, same display, same clicks` });
      print(o);
    }
    print({ name: `${base}_input_median`, value: round(x.input), unit: 'ms', target: 'informative' });
    print({ name: `${base}_press_to_seen_median`, value: round(x.pressToSeen), unit: 'ms', target: 'informative' });
    print({ name: `${base}_clicks_over_500ms`, value: x.slow, unit: 'clicks', target: 'informative', clicks: x.r.runs.length });
    const fz = x.r.stats.freezes;
    if (fz) {
      print({ name: `${base}_freezes_per_minute`, value: fz.perMinute, unit: '/min', target: 'informative', freezes: fz.count,
        minutes: round(x.r.spanMs / 60000), with_encoder_start: fz.withEncoderStart, frames_per_second: fz.fps });
      print({ name: `${base}_longest_frame_gap`, value: fz.longestMs, unit: 'ms', target: 'informative' });
    }
    if (p === 'webrtc') {
      print({ name: `${base}_press_to_received_median`, value: round(x.pressToReceived), unit: 'ms', target: 'informative' });
      print({ name: `${base}_received_to_seen_median`, value: round(x.receivedToSeen), unit: 'ms', target: 'informative' });
      for (const [key, label] of [['jitterBufferMs', 'jitter_buffer_mean'], ['decodeMs', 'decode_mean'], ['processingMs', 'processing_mean'],
        ['assemblyMs', 'assembly_mean'], ['halfRttMs', 'half_rtt']]) {
        if (x.r.stats[key] !== null) print({ name: `${base}_${label}`, value: x.r.stats[key], unit: 'ms', target: 'informative' });
      }
      // Nothing may be lost on loopback (a shaped link may lose packets by design). With a busy
      // screen on loopback the stream runs at its full rate and the estimate stays above it, so
      // one encoder should serve the whole run; a shaped link carries less than that rate.
      print({ name: `${base}_packets_lost`, value: x.r.stats.packetsLost, unit: 'packets', target: options.linkAddress ? 'informative' : '0' });
      print({ name: `${base}_encoder_runs`, value: x.r.stats.encoderStarts, unit: 'processes', target: options.busy && !options.linkAddress ? '1' : 'informative' });
      print({ name: `${base}_clicks_with_encoder_start`, value: x.hit, unit: 'clicks', target: 'informative' });
      print({ name: `${base}_encoder_restarts_per_minute`, value: x.r.stats.restarts.perMinute, unit: '/min', target: 'informative',
        causes: x.r.stats.restarts.causes });
      if (x.steady.length) {
        for (const q of [50, 95]) {
          print({ name: `${base}_p${q}_without_encoder_start`, value: round(percentile(x.steady, q)), unit: 'ms', target: 'informative' });
        }
      }
    }
    console.error(`${base}: codec ${x.r.stats.codec ?? '-'}, frames ${x.r.stats.frame}, page clock round trip ${round(x.r.clock.rtt)} ms, ` +
      `total ${round(Math.min(...x.r.runs.map((r) => r.total)))}..${round(Math.max(...x.r.runs.map((r) => r.total)))} ms` +
      (p === 'webrtc' ? `, during the clicks: ${x.r.stats.framesDecoded} frames decoded (${x.r.stats.keyFrames} key frames), ` +
        `${x.r.stats.framesReceived} received, ${x.r.stats.framesDropped} dropped, Chromium's freezes ${x.r.stats.chromiumFreezes} (${x.r.stats.chromiumFreezeMs} ms in all), ${x.r.stats.packetsReceived} packets received, ${x.r.stats.packetsLost} lost, PLI ${x.r.stats.pli}, FIR ${x.r.stats.fir}, NACK ${x.r.stats.nack}, ` +
        `${x.r.stats.encoderStarts} encoder processes; ` +
        `encoder reports: ${x.r.stats.feedback.reports}, applied bitrate ${x.r.stats.feedback.appliedKbps} kbps ` +
        `(${x.r.stats.feedback.appliedChanges} changes), estimate ${x.r.stats.feedback.rembKbps} kbps, ` +
        `sent ${x.r.stats.feedback.sentKbps} kbps, round trip ${x.r.stats.feedback.rttMs} ms, ` +
        `states ${JSON.stringify(x.r.stats.feedback.states)}, restarts by cause ${JSON.stringify(x.r.stats.restarts.causes)}` +
        (x.r.stats.freezes ? `, freezes ${x.r.stats.freezes.count} (${x.r.stats.freezes.withEncoderStart} with an encoder start, ` +
          `longest gap between frames ${x.r.stats.freezes.longestMs} ms) over ${x.r.stats.freezes.frames} frames (${x.r.stats.freezes.fps} per second)` : '') +
        (x.r.stats.drift ? '; by quarter of the run: ' + x.r.stats.drift.map((q) =>
          `${q.clicks} clicks p50 ${q.p50} p95 ${q.p95} ms (press>recv ${q.pressToReceived ?? '-'}, recv>seen ${q.receivedToSeen ?? '-'}), ` +
          `core CPU ${q.cpuPct} %`).join(' | ') : '') : ''));
  }
}

main(async () => {
  const options = parseArgs(process.argv.slice(2));
  report(await measure(options), options);
});
