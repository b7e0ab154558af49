// RTP interceptors: objects the media part asks, for every stream it sends or receives, for a
// wrapper around the stream's packet writer or reader, and for wrappers around the RTCP reader
// and writer of the connection.
//
// A chain binds its interceptors in registration order, so the first registered wraps the
// transport's writer: it is the last to see an outgoing packet, nearest the network. Incoming
// data is pushed: the transport calls the reader the chain returns, which is the first
// registered interceptor's, and each passes the data on towards the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"

namespace kelto::rtc {

struct RtpHeaderExtensionParameter {
  std::string uri;
  int id = 0;
};

// What an interceptor knows of a stream.
struct StreamInfo {
  std::string id;
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  std::string mimeType;  // e.g. "video/VP8"
  std::uint32_t clockRate = 0;
  std::string fmtpLine;
  std::vector<RtpHeaderExtensionParameter> headerExtensions;
  std::vector<std::string> rtcpFeedback;  // e.g. "nack", "nack pli", "goog-remb"

  // The id of a negotiated extension, or 0.
  int extensionId(std::string_view uri) const;
  bool hasFeedback(std::string_view fb) const;
};

// Per-packet attributes passed along a chain.
struct RtpAttributes {
  bool retransmission = false;  // sent again on a peer's NACK
  // What keeps the payload's body alive after the write, when something does (the sample the
  // body was cut from): a writer that keeps the packet may keep a copy of *bodyOwner instead
  // of a copy of the body. The pointer itself is valid during the write only.
  const std::shared_ptr<const void>* bodyOwner = nullptr;
};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // Returns the bytes written (header and payload).
  virtual Result<std::size_t> write(const RtpHeader& header, const RtpPayload& payload,
                                    RtpAttributes& attributes) = 0;
};

// Receives one incoming RTP packet of a remote stream.
class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual void read(const RtpHeader& header, std::span<const std::byte> payload) = 0;
};

// Receives one incoming RTCP compound packet, raw and parsed.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual void read(std::span<const std::byte> raw, std::span<const RtcpMessage> packets) = 0;
};

class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  // Sends one compound packet.
  virtual Status write(std::vector<std::byte> compound) = 0;
};

// A periodic interceptor's output: each item as one RTCP packet, written by `append`, through
// the writer that `mu` guards, with the lock released. Send errors are left to the next period.
template <class Item>
void writeRtcpEach(std::mutex& mu, const std::shared_ptr<RtcpWriter>& writer,
                   const std::vector<Item>& items,
                   void (*append)(std::vector<std::byte>&, const Item&)) {
  std::shared_ptr<RtcpWriter> w;
  {
    std::lock_guard lock(mu);
    w = writer;
  }
  if (!w) return;
  for (const Item& item : items) {
    std::vector<std::byte> out;
    append(out, item);
    (void)w->write(std::move(out));
  }
}

// The timers of a connection, all run by its media thread. An interceptor with periodic work
// arms its timer once a stream needs it, so a connection without such streams runs none.
class MediaScheduler {
 public:
  virtual ~MediaScheduler() = default;
  // Runs `fn` every `period` from now on (a late run happens once; runs missed meanwhile are
  // skipped) until the scheduler stops. Any thread may call it; `fn` runs on the thread that
  // runs the timers, with no lock of the scheduler held.
  virtual void every(Duration period, std::function<void()> fn) = 0;
};

// Every hook passes its argument through; interceptors override what they need.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // The timers to use, given once before any other call; the scheduler stops running them
  // before the interceptor is closed. Without one, no periodic work runs.
  virtual void useScheduler(MediaScheduler& scheduler) { (void)scheduler; }
  virtual std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> reader) {
    return reader;
  }
  virtual std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) {
    return writer;
  }
  // `info` may be null (no stream description).
  virtual std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                                     std::shared_ptr<RtpWriter> writer) {
    (void)info;
    return writer;
  }
  virtual void unbindLocalStream(const StreamInfo& info) { (void)info; }
  virtual std::shared_ptr<RtpReader> bindRemoteStream(const StreamInfo& info,
                                                      std::shared_ptr<RtpReader> reader) {
    (void)info;
    return reader;
  }
  virtual void unbindRemoteStream(const StreamInfo& info) { (void)info; }
  virtual Status close() { return {}; }
};

// An interceptor with one periodic task, tick(), armed when a stream first needs it.
class PeriodicInterceptor : public Interceptor {
 public:
  void useScheduler(MediaScheduler& scheduler) override { scheduler_ = &scheduler; }

 protected:
  // Runs tick() every `period` from the first call on; later calls do nothing, and without a
  // scheduler nothing runs.
  void armEvery(Duration period) {
    if (scheduler_ != nullptr && !armed_.exchange(true))
      scheduler_->every(period, [this] { tick(); });
  }
  virtual void tick() = 0;

 private:
  MediaScheduler* scheduler_ = nullptr;
  std::atomic<bool> armed_{false};
};

class InterceptorFactory {
 public:
  virtual ~InterceptorFactory() = default;
  virtual Result<std::unique_ptr<Interceptor>> newInterceptor(std::string_view id) = 0;
};

// The interceptors of one connection, in registration order.
class InterceptorChain final : public Interceptor {
 public:
  explicit InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}
  ~InterceptorChain() override;

  void useScheduler(MediaScheduler& scheduler) override;
  std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void unbindLocalStream(const StreamInfo& info) override;
  std::shared_ptr<RtpReader> bindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> reader) override;
  void unbindRemoteStream(const StreamInfo& info) override;
  // Closes every interceptor; returns the first error. Safe to call twice.
  Status close() override;

 private:
  std::vector<std::unique_ptr<Interceptor>> interceptors_;
  bool closed_ = false;
};

class InterceptorRegistry {
 public:
  void add(std::shared_ptr<InterceptorFactory> factory) {
    factories_.push_back(std::move(factory));
  }
  // One interceptor from each factory, in the order added; the first error is returned.
  Result<std::unique_ptr<InterceptorChain>> build(std::string_view id) const;
  std::size_t size() const { return factories_.size(); }

 private:
  std::vector<std::shared_ptr<InterceptorFactory>> factories_;
};

}  // namespace kelto::rtc
