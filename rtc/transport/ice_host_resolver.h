// ICE server host names to numeric addresses: the ICE agent and the TURN-over-TLS proxy take
// only addresses. A connection is built on its caller's thread, so its lookups have a deadline:
// every host is looked up at once, and a host that has not answered by then, or that does not
// resolve, loses only its own servers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace kelto::rtc {

class IceHostResolver {
 public:
  using Done = std::function<void(Result<std::string>)>;
  virtual ~IceHostResolver() = default;
  // Starts looking up `host` (a name, never an address). `done` runs once, on any thread (or
  // before this returns), with a numeric address or an error; once `cancel` is cancelled the
  // lookup should end at once, and its answer is no longer read.
  virtual void resolve(const std::string& host, const Context& cancel, Done done) = 0;
};

// The system's resolver: getaddrinfo on GLib's shared worker threads, at most 16 lookups at
// once in the process (more wait for a worker), so a connection's lookups run side by side. A
// lookup cannot be stopped once it runs: one past its deadline finishes on its own and its
// answer is dropped; one still waiting for a worker then is never started. The answer is the
// first IPv4 address, else the first address.
std::shared_ptr<IceHostResolver> systemIceHostResolver();

// How long the lookups of one connection may take together.
inline constexpr std::chrono::seconds kIceHostLookupTimeout{5};

// Looks every host up at once and waits on `clock` until each has answered, `timeout` has
// passed or `cancel` is cancelled; the lookups still running then are cancelled and fail. A
// numeric host is its own answer. The answers are in the order of `hosts`.
std::vector<Result<std::string>> resolveIceHosts(IceHostResolver& resolver,
                                                 const std::vector<std::string>& hosts,
                                                 Clock& clock, Duration timeout,
                                                 const Context& cancel);

}  // namespace kelto::rtc
