#include "rtc/transport/sctp_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include "base/c_callback.h"
#include "rtc/parse/dcep.h"

namespace kelto::rtc {
namespace {

// The usrsctp library is process-wide: initialised once (without threads of its own) and
// driven by a timer on the network thread while any association exists. Only the network
// thread touches it, so the registry needs no lock.
struct Library {
  bool initialised = false;
  int users = 0;
  std::uintptr_t nextToken = 1;
  std::map<std::uintptr_t, SctpTransport*> live;
  NetworkThread::Timer tick;
  std::chrono::steady_clock::time_point last;
};

// Never destroyed: transports may still be closed by static destructors at exit.
Library& library() {
  alignas(Library) static unsigned char storage[sizeof(Library)];
  static Library* lib = ::new (storage) Library();
  return *lib;
}

constexpr std::chrono::milliseconds kTick{10};

void scheduleTick(NetworkThread& thread) {
  Library& lib = library();
  lib.tick = thread.startTimer(kTick, [&thread] {
    Library& l = library();
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.last).count();
    l.last = now;
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed));
    if (l.users > 0) scheduleTick(thread);
  });
}

// With no association left, usrsctp is shut down so that its iterator thread ends too. An
// aborted association is freed by usrsctp's timers: run them until it is gone (about 1 s at
// most; if it is still there, the library stays up for the next connection).
void finishLibrary() {
  Library& lib = library();
  for (int i = 0; i < 100; ++i) {
    usrsctp_handle_timers(10);
    if (usrsctp_finish() == 0) {
      lib.initialised = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

template <class T>
int setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

}  // namespace

SctpTransport::LibraryHold::LibraryHold(NetworkThread& thread) {
  Library& lib = library();
  if (!lib.initialised) {
    usrsctp_init_nothreads(0, &SctpTransport::output, nullptr);
    // Every packet travels inside DTLS, which authenticates it: usrsctp skips its software
    // CRC32c on incoming packets (about a sixth of a receiving core's CPU) and leaves the
    // outgoing checksum to output(), since the peer checks it.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_burst_default(10);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_sendspace(1024 * 1024);
    usrsctp_sysctl_set_sctp_recvspace(1024 * 1024);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    // Retransmissions back off to at most 5 s apart (the default allows 60 s), so messages
    // queued while the network was gone go out within seconds of its return. With the default
    // ten retransmissions the association gives up after about 30 s without an answer, when
    // the browser's ICE consent also runs out.
    usrsctp_sysctl_set_sctp_rto_max_default(5000);
    // Heartbeats every 2 s or so (the interval plus one RTO) while nothing else is sent: their
    // answers tell the ICE transport that an idle peer is still there.
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(2000);
    lib.initialised = true;
  }
  if (lib.users++ == 0) {
    lib.last = std::chrono::steady_clock::now();
    scheduleTick(thread);
  }
}

SctpTransport::LibraryHold::~LibraryHold() {
  Library& lib = library();
  if (--lib.users == 0) {
    lib.tick.cancel();
    finishLibrary();
  }
}

SctpTransport::Address::Address(SctpTransport* owner) : token_(library().nextToken++) {
  library().live[token_] = owner;
  usrsctp_register_address(conn());
}

SctpTransport::Address::~Address() {
  usrsctp_deregister_address(conn());
  library().live.erase(token_);
}

void SctpTransport::SocketClose::operator()(struct socket* s) const {
  usrsctp_shutdown(s, SHUT_RDWR);
  usrsctp_close(s);
}

SctpTransport::SctpTransport(Private, NetworkThread& thread, std::size_t localMax,
                             std::size_t remoteMax, Down down, Hooks hooks, StreamHooks streams)
    : Transport(thread, std::move(down), std::move(hooks)),
      localMax_(localMax),
      remoteMax_(remoteMax),
      streams_(std::move(streams)) {}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(
    NetworkThread& thread, std::size_t localMaxMessage, std::size_t remoteMaxMessage, Down down,
    Hooks hooks, StreamHooks streams, bool acceptResets) {
  auto t = std::make_unique<SctpTransport>(Private{}, thread, localMaxMessage, remoteMaxMessage,
                                           std::move(down), std::move(hooks), std::move(streams));
  if (auto s = t->init(acceptResets); !s) return s.error();
  return t;
}

Status SctpTransport::init(bool acceptResets) {
  library_.emplace(thread());
  address_.emplace(this);
  sock_.reset(usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::receive,
                             &SctpTransport::sendReady, 256 * 1024, address_->conn()));
  if (!sock_) return makeError("cannot create sctp socket");
  struct socket* sock = sock_.get();
  if (usrsctp_set_non_blocking(sock, 1) != 0) return makeError("cannot set sctp non-blocking");

  struct linger lin {};
  lin.l_onoff = 1;
  lin.l_linger = 0;
  int on = 1;
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = acceptResets ? SCTP_ENABLE_RESET_STREAM_REQ : 0;
  struct sctp_initmsg initmsg {};
  initmsg.sinit_num_ostreams = 1024;
  initmsg.sinit_max_instreams = 1024;
  struct sctp_paddrparams params {};
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kMtu;
  int buffer = 1024 * 1024;
  if (setOption(sock, SOL_SOCKET, SO_LINGER, lin) != 0 ||
      setOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) != 0 ||
      setOption(sock, IPPROTO_SCTP, SCTP_NODELAY, on) != 0 ||
      setOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) != 0 ||
      setOption(sock, IPPROTO_SCTP, SCTP_INITMSG, initmsg) != 0 ||
      setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) != 0 ||
      setOption(sock, SOL_SOCKET, SO_SNDBUF, buffer) != 0 ||
      setOption(sock, SOL_SOCKET, SO_RCVBUF, buffer) != 0) {
    return makeError("cannot configure sctp socket");
  }
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    if (setOption(sock, IPPROTO_SCTP, SCTP_EVENT, ev) != 0) {
      return makeError("cannot subscribe to sctp events");
    }
  }
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kPort);
  local.sconn_addr = address_->conn();
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    return makeError("cannot bind sctp socket");
  }
  return {};
}

SctpTransport::~SctpTransport() {
  close();
}

Status SctpTransport::start(std::uint16_t remotePort) {
  if (!sock_ || finished()) return makeError("sctp transport closed");
  struct sockaddr_conn remote {};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort);
  remote.sconn_addr = address_->conn();
  int r = usrsctp_connect(sock_.get(), reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
  if (r != 0 && errno != EINPROGRESS) return makeError("cannot connect sctp");
  moveTo(TransportState::Connecting);
  return {};
}

void SctpTransport::incoming(std::span<const std::byte> packet) {
  // After the peer ended the association its packets still go in (a lost SHUTDOWN COMPLETE is
  // answered again); after our own close there is no socket.
  if (!sock_ || packet.empty()) return;
  usrsctp_conninput(address_->conn(), packet.data(), packet.size(), 0);
}

void SctpTransport::close() {
  stopSilently();
  // The socket goes while its address is still registered: the abort it sends finds us.
  sock_.reset();
  address_.reset();
  library_.reset();
  pending_.clear();
  pendingBytes_ = 0;
  pendingByStream_.clear();
}

std::size_t SctpTransport::bufferedAmount(std::uint16_t stream) const {
  auto it = pendingByStream_.find(stream);
  return it == pendingByStream_.end() ? 0 : it->second;
}

Status SctpTransport::send(std::uint16_t stream, std::uint32_t ppid,
                           std::span<const std::byte> data, const SendOptions& options) {
  if (!sock_ || finished()) return makeError("sctp transport closed");
  if (data.size() > remoteMax_) return makeError("message larger than the peer accepts");
  if (pending_.empty()) {
    int error = 0;
    if (trySend(stream, ppid, data, options, error)) return {};
    if (error != EWOULDBLOCK && error != EAGAIN) return makeError("sctp send failed");
  }
  if (pendingBytes_ + data.size() > kMaxQueuedBytes) return makeError("sctp send queue full");
  pending_.push_back(
      Pending{stream, ppid, std::vector<std::byte>(data.begin(), data.end()), options});
  pendingBytes_ += data.size();
  pendingByStream_[stream] += data.size();
  return {};
}

bool SctpTransport::trySend(std::uint16_t stream, std::uint32_t ppid,
                            std::span<const std::byte> data, const SendOptions& options,
                            int& error) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.ordered ? 0 : SCTP_UNORDERED);
  if (options.maxRetransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.maxRetransmits;
  } else if (options.maxLifetimeMs) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.maxLifetimeMs;
  }
  // An empty message goes as one zero byte under the "empty" PPIDs.
  static const std::byte kZero{0};
  const void* bytes = data.empty() ? &kZero : data.data();
  std::size_t len = data.empty() ? 1 : data.size();
  ssize_t n =
      usrsctp_sendv(sock_.get(), bytes, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    error = errno;
    return false;
  }
  return true;
}

void SctpTransport::flush() {
  while (!pending_.empty() && sock_) {
    Pending& p = pending_.front();
    int error = 0;
    if (!trySend(p.stream, p.ppid, p.data, p.options, error)) {
      if (error == EWOULDBLOCK || error == EAGAIN) return;
      // The message cannot go (e.g. the stream was reset); the rest still can.
    }
    const std::uint16_t stream = p.stream;
    const std::size_t size = p.data.size();
    pendingBytes_ -= size;
    pending_.pop_front();
    std::size_t left = 0;
    if (auto it = pendingByStream_.find(stream); it != pendingByStream_.end()) {
      it->second -= std::min(it->second, size);
      left = it->second;
      if (left == 0) pendingByStream_.erase(it);
    }
    if (streams_.drained) streams_.drained(stream, left);
  }
}

void SctpTransport::resetStream(std::uint16_t stream) {
  if (!sock_) return;  // closed: the channel's stream goes with the association
  flush();
  std::vector<std::uint8_t> buf(sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t));
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  usrsctp_setsockopt(sock_.get(), IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                     static_cast<socklen_t>(buf.size()));
}

void SctpTransport::onData(std::uint16_t stream, std::uint32_t ppid, int flags,
                           std::span<const std::byte> d) {
  bool last = (flags & MSG_EOR) != 0;
  if (!discarding_) {
    if (partial_.size() + d.size() > localMax_ + 1) {
      discarding_ = true;  // larger than we announced: dropped whole
      partial_.clear();
    } else {
      partial_.insert(partial_.end(), d.begin(), d.end());
    }
  }
  if (!last) return;
  bool drop = discarding_;
  discarding_ = false;
  std::vector<std::byte> message = std::move(partial_);
  partial_.clear();
  if (drop) return;  // larger than we announced: dropped whole, as the peer was told
  if (ppid == dcep::kPpidStringEmpty || ppid == dcep::kPpidBinaryEmpty) message.clear();
  deliver(SctpMessage{stream, ppid, std::move(message)});
}

void SctpTransport::handleNotification(std::span<const std::byte> data) {
  if (data.size() < sizeof(sctp_notification::sn_header)) return;
  union sctp_notification n;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          moveTo(TransportState::Connected);
          break;
        case SCTP_COMM_LOST:
          moveTo(TransportState::Closed, "sctp association lost");
          break;
        case SCTP_SHUTDOWN_COMP:
          moveTo(TransportState::Closed, "sctp association shut down");
          break;
        case SCTP_CANT_STR_ASSOC:
          moveTo(TransportState::Closed, "sctp association not set up");
          break;
        default:
          break;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n.sn_strreset_event;
      const bool incoming = (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const bool outgoing = (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0;
      if (!incoming && !outgoing) break;
      std::size_t count = 0;
      if (ev.strreset_length > sizeof(struct sctp_stream_reset_event)) {
        count =
            (ev.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(std::uint16_t);
      }
      // The stream list follows the fixed part; read it from the original bytes.
      std::size_t offset = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = offset + i * sizeof(std::uint16_t);
        if (at + sizeof(std::uint16_t) > data.size()) break;
        std::uint16_t sid = 0;
        std::memcpy(&sid, data.data() + at, sizeof sid);
        if (incoming && streams_.streamReset) streams_.streamReset(sid);
        if (!incoming && streams_.outgoingReset) streams_.outgoingReset(sid);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      flush();
      break;
    default:
      break;
  }
}

int SctpTransport::output(void* addr, void* buffer, std::size_t length, std::uint8_t,
                          std::uint8_t) {
  Library& lib = library();
  auto it = lib.live.find(reinterpret_cast<std::uintptr_t>(addr));
  // A closing transport still sends: its shutdown and abort must reach the peer.
  if (it == lib.live.end()) return -1;
  // The checksum field of the common header (bytes 8..11), over the packet with it zeroed.
  constexpr std::size_t kChecksumAt = 8;
  if (length >= kChecksumAt + 4) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memset(bytes + kChecksumAt, 0, 4);
    const std::uint32_t crc = usrsctp_crc32c(buffer, length);
    std::memcpy(bytes + kChecksumAt, &crc, 4);
  }
  SctpTransport* t = it->second;
  return guardCallback(-1, [&] {
    return t->sendDown(std::span(static_cast<const std::byte*>(buffer), length)) ? 0 : -1;
  });
}

int SctpTransport::receive(struct socket*, union sctp_sockstore, void* data, std::size_t len,
                           struct sctp_rcvinfo info, int flags, void* ulp) {
  // usrsctp hands over a malloc'ed buffer (or none for a closed socket).
  std::unique_ptr<void, decltype(&std::free)> owned(data, &std::free);
  Library& lib = library();
  auto it = lib.live.find(reinterpret_cast<std::uintptr_t>(ulp));
  // Nothing comes up once we closed (the socket is gone, or going).
  if (data == nullptr || it == lib.live.end() || !it->second->sock_) return 1;
  SctpTransport* t = it->second;
  guardCallback([&] {
    std::span bytes(static_cast<const std::byte*>(data), len);
    if ((flags & MSG_NOTIFICATION) != 0) {
      t->handleNotification(bytes);
    } else {
      t->onData(info.rcv_sid, ntohl(info.rcv_ppid), flags, bytes);
    }
  });
  return 1;
}

int SctpTransport::sendReady(struct socket*, std::uint32_t, void* ulp) {
  Library& lib = library();
  auto it = lib.live.find(reinterpret_cast<std::uintptr_t>(ulp));
  if (it == lib.live.end()) return 0;  // closed meanwhile: nothing left to send
  guardCallback([t = it->second] { t->flush(); });
  return 0;
}

}  // namespace kelto::rtc
