// What bench/run.sh builds and runs, and the figures it reports.
//
// programs: one line per benchmark program.
//   name    short name, used in figure references ("name:benchmark") and in results.json
//   kind    "gbench": a Google Benchmark program (its JSON output is read);
//           "lines": a program or script printing one JSON object per line on stdout with the
//           keys name, value, unit and optionally limit, limit_name, target, lower_is_better
//   target  the CMake target (or list of targets) to build first, or null
//   command the command line, run from the repository root; {build} is the build folder; a
//           first word without a slash is looked up on PATH
//   needs   the file that must exist to run it (default: the command's program)
//   quick   arguments added with --quick
//   optional true: a missing program is reported as skipped instead of failing the run
//   whenNamed true: runs only when --only names it (a run too long for every time)
//   minutes how long the program may run before it is ended (default 30)
// A program that exits with status 77 is reported as skipped.
//
// figures: what is taken from the Google Benchmark programs into the table. `from` and `limit`
// name "program:benchmark name"; `field` is "cpu_ns", "real_ns", "bytes_per_second" or a
// counter; the value is multiplied by `scale`. Lines programs report their figures themselves.
export const programs = [
  {name: 'readers', kind: 'gbench', target: 'video_readers_bench', command: '{build}/bin/video_readers_bench'},
  {name: 'rtp_parts', kind: 'gbench', target: 'rtp_parts_bench', command: '{build}/bin/rtp_parts_bench'},
  {name: 'rtp_send', kind: 'gbench', target: 'rtp_send_bench', command: '{build}/bin/rtp_send_bench'},
  {name: 'json_lines', kind: 'gbench', target: 'json_lines_bench', command: '{build}/bin/json_lines_bench'},
  {name: 'ui_roundtrip', kind: 'gbench', target: 'ui_roundtrip_bench', command: '{build}/bin/ui_roundtrip_bench'},
  {name: 'input_loop', kind: 'gbench', target: 'input_command_loop_bench', command: '{build}/bin/input_command_loop_bench'},
  {name: 'input_path', kind: 'gbench', target: 'control_input_bench', command: '{build}/bin/control_input_bench'},
  {name: 'file_transfer', kind: 'gbench', target: 'file_transfer_bench', command: '{build}/bin/file_transfer_bench'},
  {name: 'stream', kind: 'lines', target: 'stream_bench', command: '{build}/bin/stream_bench', quick: '--quick', optional: true},
  // Our sender (in process and the real core), a pion v3 sender and the floor side by side at
  // real time (bench/stream/README.md); without Go or pion, or Node's ws, those columns are left out.
  {name: 'stream_versus', kind: 'lines', target: ['stream_bench', 'kelto-desk-core'], command: 'bench/stream/versus.sh {build}',
   needs: 'bench/stream/versus.sh', quick: '--quick', optional: true},
  // Browser benchmarks: in a private network namespace with only loopback when run as root;
  // exit 77 (npm packages of tests/e2e missing) counts as skipped.
  {name: 'transfer', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   command: 'tests/e2e/run_isolated.sh bench/transfer/transfer_bench.js {build}/bin/kelto-desk-core {build}/bin/kelto-input',
   needs: 'bench/transfer/transfer_bench.js'},
  {name: 'transfer_own_sender', kind: 'lines', target: ['transfer_sender', 'kelto-desk-core', 'kelto-input'], optional: true,
   command: 'tests/e2e/run_isolated.sh bench/transfer/transfer_offerer.js {build}/bin/transfer_sender {build}/bin/kelto-desk-core {build}/bin/kelto-input',
   needs: 'bench/transfer/transfer_offerer.js'},
  {name: 'first_frame', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   command: 'tests/e2e/run_isolated.sh bench/first_frame/first_frame.js {build}/bin/kelto-desk-core {build}/bin/kelto-input',
   needs: 'bench/first_frame/first_frame.js'},
  // Click to the new colour on screen, ours and x11vnc + noVNC side by side (bench/click_to_photon).
  {name: 'click_to_photon', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   command: 'tests/e2e/run_isolated.sh bench/click_to_photon/click_to_photon.js {build}/bin/kelto-desk-core {build}/bin/kelto-input',
   needs: 'bench/click_to_photon/click_to_photon.js', quick: '--quick'},
  // A screen with a video playing, 30 minutes per codec at 8 Mbit/s, with every processor kept
  // busy by stress-ng: nothing lost, one encoder, no drift (about an hour in all).
  {name: 'click_to_photon_load', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   whenNamed: true, minutes: 75, command: 'bench/click_to_photon/under_load.sh {build}',
   needs: 'bench/click_to_photon/under_load.sh', quick: '--quick'},
  // Through a shaped link between two network namespaces (4 Mbit/s, 40 ms, 0.5 % loss; 1 Mbit/s,
  // 80 ms): ours and x11vnc + noVNC, with freezes and encoder restarts per minute. Root only.
  {name: 'click_to_photon_link', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   whenNamed: true, command: 'bench/click_to_photon/shaped_link.sh {build}',
   needs: 'bench/click_to_photon/shaped_link.sh', quick: '--quick'},
  // The whole matrix: 15, 30 and 60 fps, both codecs, 1280x720 and 1920x1080, still and busy,
  // clean loopback and the two shaped links, each cell beside x11vnc + noVNC, with the stage
  // budget (about 40 minutes; --quick: loopback, 1280x720, 30 and 60 fps, still, a few minutes).
  {name: 'click_to_photon_matrix', kind: 'lines', target: ['kelto-desk-core', 'kelto-input'], optional: true,
   whenNamed: true, minutes: 75, command: 'bench/click_to_photon/matrix.sh {build}',
   needs: 'bench/click_to_photon/matrix.sh', quick: '--quick'},
];

const GBs = {field: 'bytes_per_second', unit: 'GB/s', scale: 1e-9, lowerIsBetter: false};
const Gbits = {field: 'bytes_per_second', unit: 'Gbit/s', scale: 8e-9, lowerIsBetter: false};
const nsPerPacket = {field: 'ns_per_packet', unit: 'ns/packet', scale: 1e9};
const cpuNs = {field: 'cpu_ns', unit: 'ns', scale: 1};
const us = (field) => ({field, unit: 'µs', scale: 1});

export const figures = [
  // Encoder-output readers against a memcpy of the same stream.
  {name: 'IVF reader, 1 GiB reads', from: 'readers:BM_IVFReader/1073741824', ...GBs,
   limit: 'readers:BM_MemcpyStream/0', limitName: 'memcpy of the same bytes', target: 'ratio <= 2'},
  {name: 'IVF reader, 64 KiB reads', from: 'readers:BM_IVFReader/65536', ...GBs,
   limit: 'readers:BM_MemcpyStream/0', limitName: 'memcpy of the same bytes', target: 'ratio <= 2'},
  {name: 'Annex B reader, 1 GiB reads', from: 'readers:BM_AnnexBAccessUnitReader/1073741824', ...GBs,
   limit: 'readers:BM_MemcpyStream/1', limitName: 'memcpy of the same bytes', target: 'ratio <= 2'},
  {name: 'Annex B reader, 64 KiB reads', from: 'readers:BM_AnnexBAccessUnitReader/65536', ...GBs,
   limit: 'readers:BM_MemcpyStream/1', limitName: 'memcpy of the same bytes', target: 'ratio <= 2'},

  // The sending path's pieces.
  {name: 'VP8 packetizer, 68 KiB frame', from: 'rtp_parts:BM_Vp8Packetizer/69632', ...nsPerPacket},
  {name: 'H.264 packetizer, 68 KiB access unit', from: 'rtp_parts:BM_H264Packetizer/69632', ...nsPerPacket},
  {name: 'Screen pacer bookkeeping', from: 'rtp_parts:BM_ScreenPacerPerPacket', ...cpuNs, unit: 'ns/packet'},
  {name: 'SRTP protect, AES-128-GCM, 1200-byte packet', from: 'rtp_parts:BM_SrtpProtectGcm', ...cpuNs,
   unit: 'ns/packet', limit: 'rtp_parts:BM_EvpPacketGcm', limitName: 'OpenSSL AES-128-GCM, same packet'},
  {name: 'SRTP protect, AES-CM + HMAC-SHA1-80, 1200-byte packet', from: 'rtp_parts:BM_SrtpProtectCmSha1',
   ...cpuNs, unit: 'ns/packet', limit: 'rtp_parts:BM_EvpPacketCmSha1',
   limitName: 'OpenSSL AES-128-CTR + HMAC-SHA1, same packet'},
  {name: 'RTCP parse, RR + REMB + NACK + transport-cc', from: 'rtp_parts:BM_RtcpParseCompound', ...cpuNs,
   unit: 'ns/compound'},

  // The whole in-process sending path: track, packetizer, interceptors with the pacer, SRTP.
  {name: 'Send path VP8, GCM, 68 KiB frames', from: 'rtp_send:BM_SendPathVp8Gcm/69632', ...Gbits,
   limit: 'rtp_parts:BM_EvpFrameGcm/69632', limitName: 'OpenSSL AES-128-GCM, same packets', target: 'ratio <= 3'},
  {name: 'Send path VP8, GCM, 300 KiB frames', from: 'rtp_send:BM_SendPathVp8Gcm/307200', ...Gbits,
   limit: 'rtp_parts:BM_EvpFrameGcm/307200', limitName: 'OpenSSL AES-128-GCM, same packets', target: 'ratio <= 3'},
  {name: 'Send path H.264, GCM, 68 KiB frames', from: 'rtp_send:BM_SendPathH264Gcm/69632', ...Gbits,
   limit: 'rtp_parts:BM_EvpFrameGcm/69632', limitName: 'OpenSSL AES-128-GCM, same packets', target: 'ratio <= 3'},
  {name: 'Send path H.264, AES-CM + HMAC-SHA1, 68 KiB frames', from: 'rtp_send:BM_SendPathH264Cm/69632',
   ...Gbits, limit: 'rtp_parts:BM_EvpFrameCmSha1/69632',
   limitName: 'OpenSSL AES-128-CTR + HMAC-SHA1, same packets', target: 'ratio <= 3'},

  // JSON lines of the UI protocol and the control channel.
  {name: 'UI command line decode', from: 'json_lines:BM_IpcDecodeCommand', ...cpuNs},
  {name: 'UI "state.get" response encode', from: 'json_lines:BM_IpcEncodeStateResponse', ...cpuNs},
  {name: 'UI "state" event encode', from: 'json_lines:BM_IpcEncodeStateEvent', ...cpuNs},
  {name: 'Control mouse move decode', from: 'json_lines:BM_ControlDecodeMouseMove', ...cpuNs},
  {name: 'Control text message decode', from: 'json_lines:BM_ControlDecodeText', ...cpuNs},
  {name: 'Control mouse move encode', from: 'json_lines:BM_ControlEncodeMouseMove', ...cpuNs},
  {name: 'JSON parse of a command line', from: 'json_lines:BM_JsonParseLine', ...cpuNs},

  // Round trips over pipes, against the echo of the same line by another process.
  {name: 'UI command round trip "state.get", median', from: 'ui_roundtrip:BM_UiCommandRoundTrip/state_get',
   ...us('p50_us'), limit: 'ui_roundtrip:BM_PipeRoundTripProcess', limitName: 'pipe round trip to a process, median'},
  {name: 'UI command round trip "state.get", p99', from: 'ui_roundtrip:BM_UiCommandRoundTrip/state_get',
   ...us('p99_us'), limit: 'ui_roundtrip:BM_PipeRoundTripProcess', limitName: 'pipe round trip to a process, p99',
   target: '< 200'},
  {name: 'UI command round trip "capabilities.get", p99',
   from: 'ui_roundtrip:BM_UiCommandRoundTrip/capabilities_get', ...us('p99_us'),
   limit: 'ui_roundtrip:BM_PipeRoundTripProcess', limitName: 'pipe round trip to a process, p99', target: '< 200'},
  {name: 'Input path, control message to helper reply, median', from: 'input_path:BM_MouseMoveToHelperReply/iterations:10000',
   ...us('p50_us'), limit: 'ui_roundtrip:BM_PipeRoundTripProcess', limitName: 'pipe round trip to a process, median'},
  {name: 'Input path, control message to helper reply, p99', from: 'input_path:BM_MouseMoveToHelperReply/iterations:10000',
   ...us('p99_us'), limit: 'ui_roundtrip:BM_PipeRoundTripProcess', limitName: 'pipe round trip to a process, p99',
   target: '< 1000'},
  {name: 'Input helper command loop over pipes (in process)', from: 'input_loop:BM_InputCommandLoopOverPipes/real_time',
   field: 'real_ns', unit: 'ns', scale: 1, limit: 'ui_roundtrip:BM_PipeRoundTripThread',
   limitName: 'pipe round trip to a thread, mean'},

  // Files sent to the user through the control channel.
  {name: 'File transfer to disk, 1 MiB in 64 KiB chunks', from: 'file_transfer:BM_ReceiveFile/real_time',
   field: 'bytes_per_second', unit: 'MB/s', scale: 1e-6, lowerIsBetter: false},
];
