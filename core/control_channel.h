// The "control" data channel of a session: the viewer's input, the monitor list and the choice
// of the captured monitor, the encoded frame size, recording notices and privacy queries, and
// the hand-off of clipboard requests and file transfers to their handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/serial_worker.h"
#include "core/capture_geometry.h"
#include "core/capture_ports.h"
#include "core/dc_json.h"
#include "core/native_monitor.h"

namespace kelto::core {

class desktopHost;
class uiLink;

// What the control channel needs of a WebRTC data channel. Hooks may run on any thread, one at
// a time; the control channel's hooks only hand work to its worker. Sends never wait for the
// network.
class dataChannelPort {
 public:
  virtual ~dataChannelPort() = default;
  virtual std::string label() const = 0;
  virtual Status sendText(std::string_view text) = 0;
  virtual Status sendBinary(std::span<const std::byte> data) = 0;
  virtual void close() = 0;
  // Runs at once when the channel is already open.
  virtual void onOpen(std::function<void()> hook) = 0;
  virtual void onClose(std::function<void()> hook) = 0;
  virtual void onMessage(std::function<void(bool binary, std::vector<std::byte>)> hook) = 0;
};

// The clipboard sub-protocol sharing the channel.
class controlClipboard {
 public:
  virtual ~controlClipboard() = default;
  // Sends "clipboard.capabilities".
  virtual void announce() = 0;
  // True when the message was a clipboard request (handled, whatever its outcome).
  virtual bool handle(const dcJSON& message) = 0;
  virtual bool closed() const = 0;
  // Deletes the temporary files that were never put on the clipboard.
  virtual void close() = 0;
  // Drops the clipboard snapshot if it has expired.
  virtual void expire() = 0;
};

// File transfers from the viewer.
class controlFiles {
 public:
  virtual ~controlFiles() = default;
  // The "data" of a "file.offer".
  virtual void offer(std::string_view data) = 0;
  // One binary message (a chunk or an end marker).
  virtual void binary(std::span<const std::byte> bytes) = 0;
  // Ends a transfer and tells the viewer with `code`.
  virtual void abort(std::uint32_t id, std::string_view code) = 0;
  // Ids of accepted transfers whose last activity lies before `cutoff`.
  virtual std::vector<std::uint32_t> idleTransfers(TimePoint cutoff) = 0;
  // Closes and deletes the files being written; forgets every transfer and offer.
  virtual void close() = 0;
};

class controlChannel;

struct controlHandlers {
  std::unique_ptr<controlClipboard> clipboard;
  std::unique_ptr<controlFiles> files;
};

// Builds the clipboard and file handlers of a new channel. They may keep the reference (the
// channel outlives them) but must not call the channel before the factory has returned.
// Missing handlers are replaced by ones that do nothing.
using controlHandlersFactory = std::function<controlHandlers(controlChannel&)>;

// What the session gives every control channel.
struct controlChannelDeps {
  Context ctx;  // the session's context
  desktopHost& host;
  std::shared_ptr<dataChannelPort> dc;
  std::shared_ptr<captureGeometry> geometry;
  std::function<Status(const dcJSON&)> input;
  std::function<std::vector<nativeMonitor>()> monitors;
  std::function<Status(std::int64_t)> captureSelect;
  std::function<std::int64_t()> selectedIndex;
  controlHandlersFactory handlers{};
  Clock& clock = systemClock();
  // Called once when the peer closes the channel (never when the session closes it): the
  // technician's input through it has ended, so every key and button it may have left pressed
  // is released.
  std::function<void()> inputEnded{};
};

// Each channel handles its hooks (open, messages, close) in order on a worker thread of its own:
// a slow helper, UI shell or disk stalls only this channel, never the connection's network
// thread or the other channels.
class controlChannel final : public captureBroadcastTarget {
 public:
  static constexpr std::size_t kMaxTextMessage = 61440;
  // Messages waiting for the worker. Past either bound the viewer is sending faster than the
  // channel can handle for far too long: the data channel is closed, since a message was lost.
  // A viewer's burst of thousands of small input messages fits; the byte bound caps the memory:
  // each message counts with its payload and kQueuedItemOverhead, what it takes beyond it (the
  // worker's queue item, the task's own allocation, and the allocator's header of that and of
  // the payload; checked with sizeof where the task is made). Beneath the channel, the
  // connection's SCTP association holds at most usrsctp's receive buffer (1 MiB) and one
  // message being reassembled (up to our max-message-size, 256 KiB) for all its channels
  // (rtc/transport/sctp_transport.cpp).
  static constexpr std::size_t kMaxQueuedMessages = 65536;
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kQueuedItemOverhead = 160;
  static constexpr Duration kHousekeepingPeriod = std::chrono::seconds(10);
  static constexpr Duration kTransferIdle = std::chrono::seconds(120);

  // Closes the channel (see close()) and waits for its worker and housekeeping task.
  ~controlChannel();
  controlChannel(const controlChannel&) = delete;
  controlChannel& operator=(const controlChannel&) = delete;

  // A session is approved and running, and the channel is not closed.
  bool allowed() const;
  // Sends a message of `type` whose "data" is `payloadJSON`, when the channel is allowed and
  // its clipboard channel open. Send errors are ignored.
  void reply(std::string_view type, std::string_view payloadJSON) override;
  void replyObject(std::string_view type, const json::Object& payload);
  // "screen.frame" with the session's frame size, when one is known, sent even when the channel
  // is not allowed.
  void sendCaptureFrame() override;
  // Sends a text message on the data channel as it is.
  Status sendText(std::string_view text);
  Status sendBinary(std::span<const std::byte> data);
  // Idempotent: cancels the channel's context, closes the clipboard and file handlers. Leaves
  // the data channel itself open.
  void close();
  bool closed() const { return closed_.load(); }

  const Context& context() const { return ctx_; }
  // The UI shell link, for the handlers' events and platform requests.
  uiLink& ui() const { return ui_; }
  Clock& clock() const { return clock_; }
  dataChannelPort& dataChannel() const { return *dc_; }

  // The handlers installed at construction.
  controlClipboard& clipboard() const { return *clipboard_; }
  controlFiles& files() const { return *files_; }

  // The message hook's work for one incoming message (run on the worker; tests call it too).
  void handleMessage(bool binary, std::span<const std::byte> bytes);
  // Waits until the hooks' work handed over so far has been done; false once the worker has
  // stopped. Not from the worker.
  bool waitHandled() { return worker_.flush(); }

 private:
  friend std::shared_ptr<controlChannel> newControlChannel(controlChannelDeps deps);

  explicit controlChannel(controlChannelDeps& deps);
  void opened();
  void sendMonitors();
  void selectMonitor(const dcJSON& m);
  void cancelTransfer(const dcJSON& m);
  void housekeeping();
  void overrun();
  void closedByPeer();
  // close(): true for the call that closed the channel.
  bool closeOnce();

  const Context ctx_;
  desktopHost& host_;
  uiLink& ui_;
  const std::shared_ptr<dataChannelPort> dc_;
  const std::shared_ptr<captureGeometry> geometry_;
  const std::function<Status(const dcJSON&)> input_;
  const std::function<std::vector<nativeMonitor>()> monitors_;
  const std::function<Status(std::int64_t)> captureSelect_;
  const std::function<std::int64_t()> selectedIndex_;
  const std::function<void()> inputEnded_;
  Clock& clock_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<controlClipboard> clipboard_;
  std::unique_ptr<controlFiles> files_;
  std::thread housekeeper_;
  SerialWorker worker_{kMaxQueuedMessages, kMaxQueuedBytes};
};

// Builds the channel for a "control" data channel, registers its open, close and message hooks
// and starts its housekeeping task (every 10 s).
std::shared_ptr<controlChannel> newControlChannel(controlChannelDeps deps);

// A monitor as written on the channel: "id", "index", "name", "x", "y", "w", "h", "primary".
void appendMonitor(std::string& out, const nativeMonitor& m);
// {"monitors": [...], "selected": {...}}
std::string monitorsPayload(const std::vector<nativeMonitor>& list, const nativeMonitor& selected);

// The control channels of a session's current connection: appended by the data-channel hook,
// used by the session loop and the capture task. A channel leaves the list once it is closed
// (dropClosed) and when its connection ends (closeAll); the last reference to a channel joins its
// threads, outside the list's lock: the list is never emptied on a channel's own worker or on the
// WebRTC stack's network thread.
// The session's control channels; the capture broadcasts to them through captureBroadcastList.
class controlChannelList final : public captureBroadcastList {
 public:
  // The connection whose channels the list takes; closeAll begins the next one.
  std::uint64_t connection() const;
  // Adds a channel of the current connection.
  void add(std::shared_ptr<controlChannel> channel);
  // Adds a channel of `connection`: refused (false, nothing added) once that connection has
  // ended.
  bool add(std::shared_ptr<controlChannel> channel, std::uint64_t connection);
  // Runs fn on every channel of the list as it is at the call, outside the list's lock (a
  // channel added meanwhile is not waited for).
  void forEach(const std::function<void(controlChannel&)>& fn);
  void forEachControlChannel(const std::function<void(captureBroadcastTarget&)>& fn) override {
    forEach(fn);
  }
  // Forgets the channels that are closed (their viewer closed them, or they overran); returns
  // how many remain.
  std::size_t dropClosed();
  // Closes every channel and forgets them; channels of the connection that ends are refused
  // from now on.
  void closeAll();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<controlChannel>> channels_;
  std::uint64_t connection_ = 0;
};

}  // namespace kelto::core
