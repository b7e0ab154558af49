#include "rtc/transport/ice_host_resolver.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

namespace kelto::rtc {
namespace {

bool isAddress(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// getaddrinfo, and the first IPv4 address it gives (as browsers' relays mostly are), else the
// first address, as text.
Result<std::string> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
    return makeError(rc != 0 ? gai_strerror(rc) : "no address");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[NI_MAXHOST];
  if (int rc = getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof text, nullptr, 0,
                           NI_NUMERICHOST);
      rc != 0) {
    return makeError(gai_strerror(rc));
  }
  return std::string(text);
}

struct Lookup {
  std::string host;
  Context cancel;
  IceHostResolver::Done done;
};

void runLookup(gpointer data, gpointer) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  // One that waited for a worker past its deadline is not started at all.
  lookup->done(lookup->cancel.cancelled() ? Result<std::string>(kCanceled) : lookUp(lookup->host));
}

// Lookups on GLib's shared worker threads (a pool that is not exclusive: idle workers end on
// their own), at most kWorkers at once in the process; more wait for a free worker.
class SystemResolver final : public IceHostResolver {
 public:
  static constexpr int kWorkers = 16;

  SystemResolver() : pool_(g_thread_pool_new(&runLookup, nullptr, kWorkers, FALSE, nullptr)) {}

  void resolve(const std::string& host, const Context& cancel, Done done) override {
    auto lookup = std::make_unique<Lookup>(Lookup{host, cancel, std::move(done)});
    GError* error = nullptr;
    if (g_thread_pool_push(pool_, lookup.get(), &error)) {
      lookup.release();
      return;
    }
    const std::string why = error != nullptr ? error->message : "no worker";
    g_clear_error(&error);
    lookup->done(makeError(why));
  }

 private:
  // Never freed: a lookup past its deadline may still be running when the process ends.
  GThreadPool* const pool_;
};

}  // namespace

std::shared_ptr<IceHostResolver> systemIceHostResolver() {
  // Made once and never destroyed, like its pool.
  static const auto* const resolver =
      new std::shared_ptr<IceHostResolver>(std::make_shared<SystemResolver>());
  return *resolver;
}

std::vector<Result<std::string>> resolveIceHosts(IceHostResolver& resolver,
                                                 const std::vector<std::string>& hosts,
                                                 Clock& clock, Duration timeout,
                                                 const Context& cancel) {
  // Shared with the lookups, which may answer after this function has returned.
  struct Answers {
    std::mutex mu;
    std::vector<std::optional<Result<std::string>>> answers;  // guarded by mu
    std::size_t pending = 0;                                  // guarded by mu
    bool closed = false;                                      // guarded by mu
    Waker waker;
  };
  auto shared = std::make_shared<Answers>();
  std::vector<std::size_t> names;
  shared->answers.resize(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (isAddress(hosts[i])) {
      shared->answers[i] = hosts[i];
    } else {
      names.push_back(i);
    }
  }
  shared->pending = names.size();

  const Context lookups = cancel.child();
  const OnCancel wakeOnCancel(lookups, [shared] { shared->waker.wake(); });
  const TimePoint deadline = clock.now() + timeout;
  for (std::size_t i : names) {
    resolver.resolve(hosts[i], lookups, [shared, i](Result<std::string> answer) {
      {
        std::lock_guard lock(shared->mu);
        if (shared->closed || shared->answers[i]) return;
        shared->answers[i] = std::move(answer);
        --shared->pending;
      }
      shared->waker.wake();
    });
  }
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->pending == 0) break;
    }
    if (lookups.cancelled() || clock.now() >= deadline) break;
    clock.waitUntil(shared->waker, deadline);
  }

  const Error late =
      lookups.cancelled()
          ? Error(kCanceled)
          : makeError("no answer within " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
                      " ms");
  std::vector<Result<std::string>> out;
  out.reserve(hosts.size());
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    for (auto& answer : shared->answers) {
      out.push_back(answer ? std::move(*answer) : late);
    }
  }
  lookups.cancel();
  return out;
}

}  // namespace kelto::rtc
