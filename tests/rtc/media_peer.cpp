// The remote-support side of the browser media test: a peer built with newPeerConnection that
// answers the viewer's offer with one video track (VP8 or H.264) and streams an encoder's
// output file through the video pipeline's readers into the track, paced by the screen pacer,
// looping the file until told to stop. Reports events as JSON lines on standard output;
// commands arrive as JSON lines on standard input:
//   {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"close"}
// Usage: rtc_media_peer vp8|h264 <file.ivf|file.h264> [kbps] [--loss]
// With --loss, packets are lost on the way to the network: one in 50 first transmissions (their
// retransmissions pass), and once a run of 80 packets with every retransmission of them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "rtc/media/media_peer_connection.h"
#include "tests/rtc/peer_events.h"
#include "tests/rtc/signalling_loop.h"
#include "video/h264_annexb.h"
#include "video/ivf.h"

using namespace kelto;
using namespace kelto::rtc;

namespace {

using kelto::testing::emit;
using kelto::testing::event;
using kelto::testing::runSignalling;
using kelto::testing::SignallingOptions;

// Streams the file into the track until ctx is cancelled; each pass reopens the file.
void streamFile(const Context& ctx, const std::string& codec, const std::string& path,
                LocalSampleTrack& track) {
  const auto duration = std::chrono::nanoseconds(1000000000 / 30);
  std::int64_t frames = 0;
  while (!ctx.cancelled()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      event("error", {{"message", "cannot open " + path}});
      return;
    }
    video::FdReader reader(fd);
    Status failed;
    if (codec == "vp8") {
      auto ivf = video::NewIVFReader(reader);
      if (!ivf) {
        ::close(fd);
        event("error", {{"message", ivf.error().message}});
        return;
      }
      video::IVFFrame frame;
      while (!ctx.cancelled() && (*ivf)->NextFrame(frame)) {
        failed = track.WriteSample({std::move(frame.data), duration});
        if (!failed) break;
        ++frames;
      }
    } else {
      auto au = video::NewAnnexBAccessUnitReader(&reader);
      for (;;) {
        if (ctx.cancelled()) break;
        auto unit = au->NextAccessUnit();
        if (!unit) break;
        if (unit->empty()) continue;
        failed = track.WriteSample({std::move(*unit), duration});
        if (!failed) break;
        ++frames;
      }
    }
    ::close(fd);
    if (!failed && !ctx.cancelled()) {
      event("write-error", {{"message", failed.error().message}});
      return;
    }
    if (frames % 300 < 150) event("pass", {{"frames", frames}});
  }
}

// Loses packets between the pacer and the transport, and reports what it did.
class LossInterceptor final : public Interceptor {
 public:
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override {
    if (info == nullptr) return writer;
    struct Lossy final : RtpWriter {
      std::shared_ptr<RtpWriter> next;
      std::uint64_t first = 0;
      std::uint64_t dropped = 0;
      std::uint64_t retransmitted = 0;
      std::set<std::uint16_t> burst;
      std::mutex mu;  // retransmissions come from the media thread, the rest from the streamer
      Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p,
                                RtpAttributes& a) override {
        bool drop = false;
        bool report = false;
        std::uint64_t droppedNow = 0;
        std::uint64_t retransmittedNow = 0;
        {
          std::lock_guard lock(mu);
          if (a.retransmission) {
            ++retransmitted;
            drop = burst.contains(h.sequenceNumber);
          } else {
            ++first;
            if (first >= 900 && first < 980) {
              burst.insert(h.sequenceNumber);
              drop = true;
            } else {
              drop = first % 50 == 25;
            }
          }
          if (drop) ++dropped;
          report = (first + retransmitted) % 200 == 0;
          droppedNow = dropped;
          retransmittedNow = retransmitted;
        }
        if (report) {
          event("loss", {{"dropped", droppedNow}, {"retransmitted", retransmittedNow}});
        }
        if (drop) return h.marshalSize() + p.size();
        return next->write(h, p, a);
      }
    };
    auto w = std::make_shared<Lossy>();
    w->next = std::move(writer);
    return w;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string codec = argv[1];
  const std::string path = argv[2];
  const int kbps = argc > 3 ? std::atoi(argv[3]) : 4000;
  std::atomic<std::uint64_t> generation{0};
  MediaPeerConnectionOptions options;
  options.localAddresses = {"127.0.0.1"};
  options.loopbackOnly = true;
  if (argc > 4 && std::string(argv[4]) == "--loss") {
    options.networkInterceptor =
        std::make_shared<FunctionInterceptorFactory>([]() -> Result<std::unique_ptr<Interceptor>> {
          return std::unique_ptr<Interceptor>(std::make_unique<LossInterceptor>());
        });
  }
  auto created = newPeerConnection(
      {},
      [](const std::string& candidate) {
        emit(R"({"type":"candidate","candidate":)" + candidate + "}");
      },
      [](std::shared_ptr<DataChannel> dc) {
        event("channel", {{"label", dc->label()}});
      },
      kbps, generation, [kbps] { return std::int64_t{kbps}; }, options);
  if (!created) {
    event("error", {{"message", created.error().message}});
    return 1;
  }
  auto pc = std::move(*created);
  Context streamCtx = Context::root();
  std::thread streamer;
  std::thread rtcpReader;
  std::shared_ptr<LocalSampleTrack> track;
  std::shared_ptr<RtpSender> sender;
  pc->onConnectionState([&](PeerConnectionState s) { event("state", {{"state", toString(s)}}); });

  SignallingOptions signalling;
  signalling.beforeAnswer = [&]() -> Status {
    RtpCodecCapability cap;
    if (codec == "vp8") {
      cap.mimeType = "video/VP8";
    } else {
      cap.mimeType = "video/H264";
      cap.sdpFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    }
    auto t = newLocalSampleTrack(cap, "video", "screen");
    if (!t) return t.error();
    track = *t;
    auto added = pc->addTrack(track);
    if (!added) return added.error();
    sender = *added;
    event("sender", {{"ssrc", sender->getParameters().encodings[0].ssrc}});
    rtcpReader = std::thread([sender = sender] {
      for (;;) {
        auto batch = sender->readRtcp();
        if (!batch) {
          event("rtcp-end", {{"message", batch.error().message}});
          return;
        }
        for (const auto& p : *batch) {
          if (const auto* remb = std::get_if<media::RtcpRemb>(&p)) {
            event("remb", {{"bitrate", remb->bitrate}});
          } else if (const auto* rr = std::get_if<media::RtcpReceiverReport>(&p)) {
            for (const auto& b : rr->reports) {
              event("rr", {{"ssrc", b.ssrc},
                           {"lsr", b.lastSenderReport},
                           {"highest", b.lastSequenceNumber}});
            }
          } else if (std::get_if<media::RtcpPli>(&p)) {
            event("pli");
          } else if (std::get_if<media::RtcpFir>(&p)) {
            event("fir");
          }
        }
      }
    });
    return Status{};
  };
  // The capture starts with the answer, as the session's does: samples written before the
  // connection is up are dropped.
  signalling.afterAnswer = [&] {
    streamer = std::thread(
        [&streamCtx, codec, path, track = track] { streamFile(streamCtx, codec, path, *track); });
  };
  runSignalling(pc, signalling);
  streamCtx.cancel();
  pc->close();
  if (streamer.joinable()) streamer.join();
  if (rtcpReader.joinable()) rtcpReader.join();
  event("closed");
  return 0;
}
