// Platform requests: operations that the UI shell performs for the core (clipboard, saving a
// file). A request is a "platform" event; the answer comes back as "platform.respond".
#include "base/select.h"
#include "core/host.h"

namespace kelto::core {

// Blocks the calling thread until the shell answers, platformTimeout passes or the caller is
// cancelled. The id in the event is what deliverPlatformReply uses to find this call's channel.
Result<std::string> desktopHost::platform(const Context& caller, std::string_view method,
                                          const json::Object& params) {
  std::uint64_t id = 0;
  auto replies = std::make_shared<Chan<bridgeReply>>(1);
  {
    // Registered before the event goes out, so even an immediate reply finds its id.
    std::lock_guard lock(platformMu);
    id = ++platformSeq;
    platformWait.emplace(id, replies);
  }
  // Removes the entry on every way out, so platformWait holds just the calls still waiting and a
  // late reply is told "stale_request".
  struct Forget {
    desktopHost& host;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(host.platformMu);
      host.platformWait.erase(id);
    }
  } forget{*this, id};

  std::string request;
  json::Writer(request)
      .beginObject()
      .field("id", id)
      .field("method", method)
      .field("params", params)
      .endObject();
  event("platform", request);

  Result<std::string> result = makeError("platform_timeout");
  Select(clock)
      .onReceive(*replies,
                 [&](bridgeReply reply) {
                   if (reply.OK) {
                     result = std::move(reply.Data);
                   } else {
                     result = makeError("platform_unavailable");
                   }
                 })
      .onDeadline(clock.now() + platformTimeout, [] {})
      .onCancel(caller, [&] { result = kCanceled; })
      .wait();
  return result;
}

std::string desktopHost::deliverPlatformReply(const bridgeReply& reply) {
  std::lock_guard lock(platformMu);
  const auto it = platformWait.find(reply.ID);
  if (it == platformWait.end()) return "stale_request";
  // The channel has one slot: a second reply that comes before the first is taken finds it full.
  return it->second->trySend(reply) ? "" : "already_answered";
}

}  // namespace kelto::core
