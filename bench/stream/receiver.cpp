/*
 * Answers ICE, DTLS and SRTP for one media stream and counts its packets, with all callbacks
 * dispatched from a single GLib main context, so the shared counters need no lock. Once candidates
 * are gathered the offer goes out; the answer read from standard input supplies the remote
 * credentials and the expected fingerprint, which must be there before the handshake ends.
 * Datagrams are told apart by their first byte: DTLS ones drive the handshake, whose completion
 * creates the SRTP session, and media is counted only from then on. A close command or the end of
 * input stops the loop.
 */
#include "bench/stream/receiver.h"

#include <glib-unix.h>
#include <nice/agent.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/tls_peer.h"
#include "rtc/transport/certificate.h"
#include "rtc/transport/dtls_transport.h"
#include "rtc/transport/srtp_session.h"

namespace kelto::bench {
namespace {

using rtc::Certificate;
using rtc::SrtpProfile;
using rtc::SrtpSession;

constexpr unsigned kComponent = 1;

struct GObjectUnref {
  void operator()(NiceAgent* o) const { g_object_unref(o); }
};
struct MainContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
// Destroying detaches the source from its context. Dropping the reference alone would leave the
// context holding the source, with a callback pointing at a Receiver that is going away.
struct SourceUnref {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

// Returns an empty string if the random generator fails. Letters and digits are all legal in ICE
// credentials.
std::string randomString(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
  std::string s;
  for (unsigned char c : b)
    s.push_back(kChars[c % 62]);
  return s;
}

// The value after "a=<key>:" in an SDP, or empty.
std::string attribute(const std::string& sdp, const std::string& key) {
  const std::string want = "a=" + key + ":";
  // The first match wins, so in a bundled SDP that repeats an attribute per section the first
  // section's value is used. The value runs to the line break, or to the end of the text if there
  // is none.
  std::size_t at = sdp.find(want);
  if (at == std::string::npos) return {};
  at += want.size();
  std::size_t end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The JSON dump escapes the line breaks inside an SDP, so one object stays one line. Standard
// output is block buffered on a pipe; without the flush the sender would wait for a line still
// held here.
void writeLine(const nlohmann::json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class Receiver {
 public:
  // The interval is used as a divisor in incoming(), hence the minimum of 1.
  Receiver(SrtpProfile profile, int verifyEvery)
      : profile_(profile), verifyEvery_(verifyEvery < 1 ? 1 : verifyEvery) {}

  int run() {
    auto cert = Certificate::generate();
    if (!cert) return fail("cannot make a certificate");
    cert_ = std::move(*cert);
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    agent_.reset(nice_agent_new_full(context_.get(), NICE_COMPATIBILITY_RFC5245,
                                     NICE_AGENT_OPTION_ICE_TRICKLE));
    NiceAgent* agent = agent_.get();
    // With TCP and UPnP off and a single local address added below, only UDP candidates on
    // loopback are gathered.
    g_object_set(agent, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent, &local);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&Receiver::onGathered), this);
    stream_ = nice_agent_add_stream(agent, 1);
    // ICE asks for at least 4 characters in the user fragment and 22 in the password.
    ufrag_ = randomString(8);
    pwd_ = randomString(24);
    nice_agent_set_local_credentials(agent, stream_, ufrag_.c_str(), pwd_.c_str());
    nice_agent_attach_recv(agent, stream_, kComponent, context_.get(), &Receiver::onReceive, this);
    if (!initDtls()) return fail("cannot set up DTLS");
    // Watching for hang-up as well wakes onInput() when the parent closes the pipe, where read()
    // then reports the end.
    input_.reset(g_unix_fd_source_new(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP)));
    g_source_set_callback(input_.get(),
                          G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                            return static_cast<Receiver*>(self)->onInput();
                          }),
                          this, nullptr);
    g_source_attach(input_.get(), context_.get());
    // Gathering starts last: its completion prints the offer, and by then the signal handler,
    // credentials and DTLS state must be in place.
    if (!nice_agent_gather_candidates(agent, stream_)) return fail("cannot gather");
    g_main_loop_run(loop_.get());
    nice_agent_remove_stream(agent, stream_);
    return failed_ ? 1 : 0;
  }

 private:
  // Reports to the parent and sets the exit code, but does not stop the loop. The return value
  // lets run() leave with it directly.
  int fail(const std::string& why) {
    writeLine({{"type", "error"}, {"message", why}});
    failed_ = true;
    return 1;
  }

  bool initDtls() {
    ctx_.reset(SSL_CTX_new(DTLS_server_method()));
    if (!ctx_) return false;
    SSL_CTX_use_certificate(ctx_.get(), cert_.x509());
    SSL_CTX_use_PrivateKey(ctx_.get(), cert_.key());
    // The certificate is checked against the answer's fingerprint once the handshake is done.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    const char* profile =
        profile_ == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
    // This call returns 0 on success, unlike most of OpenSSL. Only one profile is enabled, so the
    // handshake cannot settle on another than the one the SRTP session is made with.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_.get(), profile) != 0) return false;
    // A memory BIO cannot tell the path MTU, so the query is turned off and a fixed size set
    // below.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_QUERY_MTU);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty buffer must read as "try again" and not as end of file, since the handshake
    // regularly runs out of input between datagrams.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_mtu(ssl_.get(), 1200);
    // This side is the DTLS server whatever the answer says: the offer's actpass leaves the choice
    // to the peer, which has to take the active role.
    SSL_set_accept_state(ssl_.get());
    return true;
  }

  // Valid only after gathering, because the candidates are written into the text. Both sections
  // carry the same credentials and fingerprint, as they share one bundled transport.
  std::string offer() const {
    std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
        "a=msid-semantic: WMS\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n";
    sdp += "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\n";
    sdp += "a=ice-options:trickle\r\na=fingerprint:" + cert_.fingerprintLine() + "\r\n";
    sdp +=
        "a=setup:actpass\r\na=mid:0\r\n"
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
        "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
        "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 ccm fir\r\n"
        "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 ccm fir\r\n"
        "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    // The list and its candidates belong to the caller and are freed together after the loop.
    GSList* locals = nice_agent_get_local_candidates(agent_.get(), stream_, kComponent);
    for (GSList* i = locals; i != nullptr; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      gchar* line = nice_agent_generate_local_candidate_sdp(agent_.get(), c);
      if (line != nullptr) sdp += std::string(line) + "\r\n";
      g_free(line);
    }
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    sdp += "a=end-of-candidates\r\n";
    // The data section the product's viewers always offer (nothing is sent on it here).
    sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    sdp += "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\n";
    sdp += "a=ice-options:trickle\r\na=fingerprint:" + cert_.fingerprintLine() + "\r\n";
    sdp += "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    return sdp;
  }

  static void onGathered(NiceAgent*, guint, gpointer self) {
    auto* r = static_cast<Receiver*>(self);
    writeLine({{"type", "offer"}, {"sdp", r->offer()}});
  }

  gboolean onInput() {
    std::array<char, 65536> buf;
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n <= 0) {
      g_main_loop_quit(loop_.get());
      return G_SOURCE_REMOVE;
    }
    pending_.append(buf.data(), static_cast<std::size_t>(n));
    // A read may bring several commands or part of one. After {"type":"stats"}, a newline and
    // {"ty, the first is run and the last four characters wait in pending_ for the rest.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!command(line)) {
        g_main_loop_quit(loop_.get());
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  // False ends the loop.
  bool command(const std::string& line) {
    // Parsing without exceptions gives a non-object for malformed text, so such a line is skipped
    // and the run goes on.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return true;
    std::string type = j.value("type", "");
    if (type == "answer") {
      std::string sdp = j.value("sdp", "");
      expectedFingerprint_ = attribute(sdp, "fingerprint");
      std::string ufrag = attribute(sdp, "ice-ufrag");
      std::string pwd = attribute(sdp, "ice-pwd");
      nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str());
    } else if (type == "candidate") {
      // The message holds the bare candidate attribute, while libnice parses a whole SDP line.
      std::string sdp = "a=" + j.value("candidate", "");
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, sdp.c_str());
      if (c == nullptr) return true;
      // Loopback only: this benchmark never sends anywhere else.
      gchar text[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&c->addr, text);
      if (std::string(text).starts_with("127.")) {
        // A one-element list on the stack; the candidate itself remains ours and is freed below on
        // both branches.
        GSList list{c, nullptr};
        nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, &list);
      }
      nice_candidate_free(c);
    } else if (type == "stats") {
      writeLine({{"type", "stats"},
                 {"packets", packets_},
                 {"bytes", bytes_},
                 {"rtcp", rtcp_},
                 {"lost", lost()},
                 {"frames", frames_},
                 {"whole_frames", wholeFrames_},
                 {"rejected", rejected_},
                 {"connected", srtp_ != nullptr}});
    } else if (type == "close") {
      return false;
    }
    return true;
  }

  // Numbers spanned less packets counted: first 100, highest 109 and 8 packets give 10 - 8 = 2. A
  // duplicate raises only the packet count, so the result can be negative.
  std::int64_t lost() const {
    if (packets_ == 0) return 0;
    return static_cast<std::int64_t>(highest_ - first_ + 1) - static_cast<std::int64_t>(packets_);
  }

  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* r = static_cast<Receiver*>(self);
    r->incoming(reinterpret_cast<std::byte*>(buf), len);
  }

  void incoming(std::byte* data, std::size_t len) {
    if (len == 0) return;
    auto first = std::to_integer<unsigned>(data[0]);
    if (first >= 20 && first <= 63) {
      dtls(data, len);
      return;
    }
    // Media that arrives before the handshake is done is dropped without touching any counter, so
    // it cannot appear as loss.
    if (first < 128 || first > 191 || !srtp_) return;
    std::span<std::byte> packet(data, len);
    if (SrtpSession::isRtcp(packet)) {
      if (srtp_->unprotectRtcp(packet)) ++rtcp_;
      return;
    }
    // The header is in the clear; the packets not verified count with their plain size.
    const std::size_t tag = profile_ == SrtpProfile::AeadAes128Gcm ? 16 : 10;
    if (len < 12 + tag) {
      ++rejected_;
      return;
    }
    std::optional<std::size_t> n = len - tag;
    // The first packet is verified, then one in each verifyEvery_: with 4, those numbered 0, 4, 8.
    // One that fails returns before the sequence accounting, so once later packets arrive it also
    // shows as a gap in lost().
    if (seen_++ % static_cast<std::uint64_t>(verifyEvery_) == 0) {
      auto plain = srtp_->unprotectRtp(packet);
      if (!plain || *plain < 12) {
        ++rejected_;
        return;
      }
      n = *plain;
    }
    // Extended sequence numbers: a wrap of the 16-bit counter adds 65536.
    auto seq = static_cast<std::uint16_t>((std::to_integer<unsigned>(data[2]) << 8) |
                                          std::to_integer<unsigned>(data[3]));
    std::uint64_t ext;
    if (packets_ == 0) {
      // Starting at 2^32 leaves room below for packets older than the first without wrapping under
      // zero, and keeps the low 16 bits equal to the sequence number.
      ext = (std::uint64_t{1} << 32) + seq;
      first_ = ext;
      highest_ = ext;
      frameStart_ = ext;
    } else {
      // The signed 16-bit difference picks the nearest number either way: after 65534, sequence
      // number 1 gives +3 across the wrap; after 10, number 8 gives -2 and leaves the highest
      // alone.
      auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - (highest_ & 0xffff)));
      ext = static_cast<std::uint64_t>(static_cast<std::int64_t>(highest_) + delta);
      if (ext > highest_) highest_ = ext;
    }
    ++packets_;
    bytes_ += *n;
    // A frame ends at the marker bit; it came whole when every sequence number since the end
    // of the frame before it arrived (loopback does not reorder).
    ++framePackets_;
    if ((std::to_integer<unsigned>(data[1]) & 0x80) != 0) {
      ++frames_;
      // With the frame starting at 100 and the marker at 104, five packets make it whole. If a
      // marker is lost, two frames run together and the count falls short. The first test keeps a
      // late marker from wrapping the unsigned subtraction.
      if (ext >= frameStart_ && ext - frameStart_ + 1 == framePackets_) {
        ++wholeFrames_;
      }
      frameStart_ = ext + 1;
      framePackets_ = 0;
    }
  }

  void dtls(std::byte* data, std::size_t len) {
    BIO_write(in_, data, static_cast<int>(len));
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl_.get())) {
      SSL_do_handshake(ssl_.get());
      // Reached once, on the call that completes the handshake. It comes before flush(), so the
      // SRTP session exists before the last handshake messages leave for the peer.
      if (SSL_is_init_finished(ssl_.get())) handshakeDone();
    }
    std::array<char, 2048> sink;
    // Application data is read and thrown away; reading also lets OpenSSL deal with records that
    // arrive after the handshake.
    while (SSL_is_init_finished(ssl_.get()) && SSL_read(ssl_.get(), sink.data(), sink.size()) > 0) {
    }
    flush();
  }

  void flush() {
    std::array<char, 4096> buf;
    // The memory BIO holds one datagram per record write; forward them as they came.
    for (;;) {
      int n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      nice_agent_send(agent_.get(), stream_, kComponent, static_cast<guint>(n), buf.data());
    }
  }

  void handshakeDone() {
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    // The attribute has the form "algorithm digest", as in "sha-256 AB:CD:...". No space means
    // that no answer with a fingerprint has come yet.
    auto space = expectedFingerprint_.find(' ');
    if (peer == nullptr || space == std::string::npos) {
      fail("no peer certificate");
      g_main_loop_quit(loop_.get());
      return;
    }
    // The peer's certificate is hashed with the algorithm the answer named, then compared with its
    // digest as text.
    auto fp = rtc::certificateFingerprint(peer, expectedFingerprint_.substr(0, space));
    if (!fp || *fp != expectedFingerprint_.substr(space + 1)) {
      fail("peer certificate does not match the answer's fingerprint");
      g_main_loop_quit(loop_.get());
      return;
    }
    std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(profile_));
    // The label DTLS-SRTP prescribes for its key export; the length passed leaves out the
    // terminating zero.
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), kLabel,
                                   sizeof kLabel - 1, nullptr, 0, 0) != 1) {
      fail("cannot export keys");
      return;
    }
    auto session = SrtpSession::create(profile_, material, /*dtlsClient=*/false);
    if (!session) {
      fail("cannot make the srtp session");
      return;
    }
    // From here on incoming() accepts media, so the session is set only after the fingerprint has
    // matched.
    srtp_ = std::move(*session);
    deepenReceiveBuffer();
  }

  // A deep receive buffer, so bursts at the pacer's top rate are not lost in the kernel while
  // this process waits for a core.
  void deepenReceiveBuffer() {
    GSocket* socket = nice_agent_get_selected_socket(agent_.get(), stream_, kComponent);
    if (socket == nullptr) return;
    int size = 16 << 20;
    int fd = g_socket_get_fd(socket);
    // The forced variant may exceed the system's limit but needs a privilege; the plain one is
    // capped at that limit. Neither failing stops the run.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    g_object_unref(socket);
  }

  SrtpProfile profile_;
  Certificate cert_;
  // Members are destroyed in reverse order, so the input source and the agent go before the loop
  // and context they run on.
  std::unique_ptr<GMainContext, MainContextUnref> context_;
  std::unique_ptr<GMainLoop, MainLoopUnref> loop_;
  std::unique_ptr<NiceAgent, GObjectUnref> agent_;
  std::unique_ptr<GSource, SourceUnref> input_;
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  std::string pending_;
  std::string expectedFingerprint_;
  UniqueSslCtx ctx_;
  UniqueSsl ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::unique_ptr<SrtpSession> srtp_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t rtcp_ = 0;
  std::uint64_t rejected_ = 0;
  // Counts media packets long enough to hold a header and tag, including those then rejected; it
  // decides which are verified.
  std::uint64_t seen_ = 0;
  int verifyEvery_ = 1;
  std::uint64_t first_ = 0;
  std::uint64_t highest_ = 0;
  std::uint64_t frames_ = 0;       // packets with the marker bit
  std::uint64_t wholeFrames_ = 0;  // of those, frames none of whose packets was lost
  std::uint64_t frameStart_ = 0;   // the sequence number after the last marker, or the first
  std::uint64_t framePackets_ = 0;
  bool failed_ = false;
};

}  // namespace

// Any name other than "cm" selects GCM.
int runReceiver(const char* profile, int verifyEvery) {
  Receiver r(
      std::string(profile) == "cm" ? SrtpProfile::Aes128CmSha1_80 : SrtpProfile::AeadAes128Gcm,
      verifyEvery);
  return r.run();
}

}  // namespace kelto::bench
