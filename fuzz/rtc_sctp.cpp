// SCTP packets from a peer (what arrives as DTLS application data) go through usrsctp on our
// transport without crashing it, hanging it or growing memory. The fuzzer's packet gets a valid
// CRC32c so that the chunks behind the common header are reached.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rtc/parse/dcep.h"
#include "rtc/transport/network_thread.h"
#include "rtc/transport/sctp_transport.h"

namespace {

struct Harness {
  std::shared_ptr<kelto::rtc::NetworkThread> thread = kelto::rtc::NetworkThread::acquire();
  std::unique_ptr<kelto::rtc::SctpTransport> transport;
  int uses = 0;

  ~Harness() {
    thread->invoke([&] { transport.reset(); });
  }

  void renew() {
    if (transport) transport->close();
    kelto::rtc::SctpTransport::Hooks hooks;
    hooks.received = [](kelto::rtc::SctpMessage m) {
      if (m.ppid == kelto::rtc::dcep::kPpidDcep) (void)kelto::rtc::dcep::parse(m.data);
    };
    auto t = kelto::rtc::SctpTransport::create(
        *thread, 262144, 262144, [](std::span<const std::byte>) { return kelto::Status(); },
        std::move(hooks));
    if (!t) std::abort();
    transport = std::move(*t);
    (void)transport->start();
    uses = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = [] {
    static Harness harness;
    return &harness;
  }();
  if (size < 12 || size > 65536) return 0;
  std::vector<std::byte> packet(reinterpret_cast<const std::byte*>(data),
                                reinterpret_cast<const std::byte*>(data) + size);
  std::memset(packet.data() + 8, 0, 4);
  std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
  h->thread->invoke([&] {
    if (!h->transport || ++h->uses > 1000) h->renew();
    h->transport->incoming(packet);
  });
  return 0;
}
