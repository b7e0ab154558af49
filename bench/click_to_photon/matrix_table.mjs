// The tables of a click-to-photon matrix (matrix.sh): reads the cells' outputs in a folder
// (LINK_SCREEN_CODEC_SIZE.out, the JSON lines of click_to_photon.js) and prints one Markdown
// table per link and screen: our p50/p95/p99 beside x11vnc + noVNC's from the same cell, and the
// stage budget of each line in ms.
//
//   node bench/click_to_photon/matrix_table.mjs DIR
//
// The budget splits the median click: input (click sent to the window's press, measured);
// capture wait (estimated: the clicks fall at random in the capture interval, so half of it);
// reader (estimated: the H.264 reader closes an access unit at the next one's delimiter, one
// frame interval; VP8's reader none); encode + pacing (derived: press > recv less the capture
// wait, the reader and the network); network (half the candidate pair's round trip, from
// getStats); jitter buffer and decode (getStats means per frame); render (derived: recv > seen
// less the jitter buffer and decode). Derived figures mix medians and means, so a small one may
// come out below zero.
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node matrix_table.mjs DIR');
  process.exit(2);
}

const LINKS = ['loopback', '4mbit_40ms', '1mbit_80ms'];
const LINK_TITLE = { loopback: 'Clean loopback', '4mbit_40ms': '4 Mbit/s, 40 ms, 0.5 % loss', '1mbit_80ms': '1 Mbit/s, 80 ms' };
const cells = [];
for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.out')).sort()) {
  const m = /^(loopback|4mbit_40ms|1mbit_80ms)_(still|busy)_(vp8|h264)_(\d+x\d+)\.out$/.exec(file);
  if (!m) continue;
  const [, link, screen, codec, size] = m;
  const figures = [];
  for (const line of fs.readFileSync(path.join(dir, file), 'utf8').split('\n')) {
    if (!line.startsWith('{')) continue;
    try {
      figures.push(JSON.parse(line));
    } catch {
      // not a figure
    }
  }
  // path -> fps (null for VNC) -> metric -> figure
  const byLine = new Map();
  for (const f of figures) {
    const at = f.name.indexOf(`_${size}_`);
    if (at < 0) continue;
    const head = f.name.slice(0, at);
    const metric = f.name.slice(at + size.length + 2);
    const ours = head.startsWith('click_to_photon_webrtc');
    const fps = ours ? Number((/_(\d+)fps$/.exec(head) || [])[1]) : null;
    const key = ours ? `ours ${fps}` : 'vnc';
    if (!byLine.has(key)) byLine.set(key, { fps, m: {} });
    byLine.get(key).m[metric] = f;
  }
  cells.push({ link, screen, codec, size, byLine, failed: figures.length === 0 });
}

const v = (line, metric) => line?.m[metric]?.value ?? null;
const f = (x) => (x === null || x === undefined || Number.isNaN(x) ? '' : String(Math.round(x * 10) / 10));
const trio = (line) => (line ? `${f(v(line, 'p50'))} / ${f(v(line, 'p95'))} / ${f(v(line, 'p99'))}` : '');
const sizeName = (s) => s.replace('x', '×');
const codecName = (c) => (c === 'h264' ? 'H.264' : 'VP8');
const causes = (line) => {
  const c = line.m.encoder_restarts_per_minute?.causes ?? {};
  return Object.entries(c).map(([k, n]) => `${k.startsWith('no bitrate') ? 'no change' : k.startsWith('bitrate change outside') ? 'unreported change' : k} ${n}`).join(', ');
};

const header = ['Codec, size', 'fps', 'clicks', 'ours p50 / p95 / p99', 'VNC p50 / p95 / p99', 'p95 ÷ VNC', 'input',
  'capture wait*', 'reader*', 'encode + pacing†', 'network', 'jbuf', 'decode', 'render†', 'enc', 'rst/min (causes)',
  'frz/min (gap max)', 'lost', 'load'];
for (const link of LINKS) {
  for (const screen of ['still', 'busy']) {
    const here = cells.filter((c) => c.link === link && c.screen === screen);
    if (!here.length) continue;
    console.log(`\n**${LINK_TITLE[link]}, ${screen === 'busy' ? 'a busy screen' : 'a still screen'}**\n`);
    console.log(`| ${header.join(' | ')} |`);
    console.log(`|${header.map((_, i) => (i < 2 ? '---' : '---:')).join('|')}|`);
    for (const c of here) {
      const vnc = c.byLine.get('vnc');
      const ours = [...c.byLine.entries()].filter(([k]) => k !== 'vnc').map(([, l]) => l).sort((a, b) => a.fps - b.fps);
      if (c.failed || !ours.length) {
        console.log(`| ${codecName(c.codec)}, ${sizeName(c.size)} | | | no figure (see the cell's .err) | | | | | | | | | | | | | | | |`);
        continue;
      }
      for (const l of ours) {
        const interval = 1000 / l.fps;
        const capture = interval / 2;
        const reader = c.codec === 'h264' ? interval : 0;
        const net = v(l, 'half_rtt');
        const recv = v(l, 'press_to_received_median');
        const seen = v(l, 'received_to_seen_median');
        const jbuf = v(l, 'jitter_buffer_mean');
        const decode = v(l, 'decode_mean');
        const encode = recv !== null ? recv - capture - reader - (net ?? 0) : null;
        const render = seen !== null && jbuf !== null && decode !== null ? seen - jbuf - decode : null;
        const ratio = vnc && v(vnc, 'p95') ? (v(l, 'p95') / v(vnc, 'p95')).toFixed(2) : '';
        const fz = l.m.freezes_per_minute;
        const load = l.m.p50?.load ? l.m.p50.load.join('-') : '';
        console.log(`| ${codecName(c.codec)}, ${sizeName(c.size)} | ${l.fps} | ${l.m.p50?.clicks ?? ''} | ${trio(l)} | ${trio(vnc)} | ${ratio} | ` +
          `${f(v(l, 'input_median'))} | ${f(capture)} | ${f(reader)} | ${f(encode)} | ${f(net)} | ${f(jbuf)} | ${f(decode)} | ${f(render)} | ` +
          `${f(v(l, 'encoder_runs'))} | ${f(v(l, 'encoder_restarts_per_minute'))}${causes(l) ? ` (${causes(l)})` : ''} | ` +
          `${fz ? `${f(fz.value)} (${f(v(l, 'longest_frame_gap'))})` : ''} | ${f(v(l, 'packets_lost'))} | ${load} |`);
      }
    }
  }
}
console.log('\n\\* estimated: capture wait half a frame interval; reader one frame interval for H.264, none for VP8.');
console.log('† derived: encode + pacing = press > recv − capture wait − reader − network; render = recv > seen − jbuf − decode.');
