/*
 * Folds a connection's interceptors into nested readers and writers: a bind passes what one
 * interceptor returns to the next, and the caller gets the outermost object. Writers are wrapped
 * in registration order and readers in reverse, so the first interceptor sits nearest the network
 * in both directions. The registry builds such a chain from its factories, or none if one of them
 * fails.
 */
#include "rtc/media/interceptor.h"

namespace kelto::rtc {

int StreamInfo::extensionId(std::string_view uri) const {
  for (const auto& e : headerExtensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

// Entries are compared whole: "nack" does not match an entry "nack pli".
bool StreamInfo::hasFeedback(std::string_view fb) const {
  for (const auto& f : rtcpFeedback) {
    if (f == fb) return true;
  }
  return false;
}

InterceptorChain::~InterceptorChain() {
  (void)close();
}

void InterceptorChain::useScheduler(MediaScheduler& scheduler) {
  for (auto& i : interceptors_)
    i->useScheduler(scheduler);
}

std::shared_ptr<RtcpReader> InterceptorChain::bindRTCPReader(std::shared_ptr<RtcpReader> reader) {
  // Pushed data reaches the first registered interceptor first.
  for (auto it = interceptors_.rbegin(); it != interceptors_.rend(); ++it)
    reader = (*it)->bindRTCPReader(std::move(reader));
  return reader;
}

// With two interceptors, the second wraps the first's writer, so a packet passes the second, then
// the first, then `writer`.
std::shared_ptr<RtcpWriter> InterceptorChain::bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) {
  for (auto& i : interceptors_)
    writer = i->bindRTCPWriter(std::move(writer));
  return writer;
}

std::shared_ptr<RtpWriter> InterceptorChain::bindLocalStream(const StreamInfo* info,
                                                             std::shared_ptr<RtpWriter> writer) {
  for (auto& i : interceptors_)
    writer = i->bindLocalStream(info, std::move(writer));
  return writer;
}

void InterceptorChain::unbindLocalStream(const StreamInfo& info) {
  for (auto& i : interceptors_)
    i->unbindLocalStream(info);
}

std::shared_ptr<RtpReader> InterceptorChain::bindRemoteStream(const StreamInfo& info,
                                                              std::shared_ptr<RtpReader> reader) {
  for (auto it = interceptors_.rbegin(); it != interceptors_.rend(); ++it)
    reader = (*it)->bindRemoteStream(info, std::move(reader));
  return reader;
}

void InterceptorChain::unbindRemoteStream(const StreamInfo& info) {
  for (auto& i : interceptors_)
    i->unbindRemoteStream(info);
}

Status InterceptorChain::close() {
  if (closed_) return {};
  // Set before the loop, so the destructor's call after an explicit close() does nothing.
  closed_ = true;
  Status first;
  for (auto& i : interceptors_) {
    Status s = i->close();
    // A Status is true on success, so `first` takes the first error and keeps it while the
    // remaining interceptors are still closed.
    if (!s && first) first = s;
  }
  return first;
}

Result<std::unique_ptr<InterceptorChain>> InterceptorRegistry::build(std::string_view id) const {
  std::vector<std::unique_ptr<Interceptor>> built;
  for (const auto& f : factories_) {
    auto i = f->newInterceptor(id);
    if (!i) {
      // No chain will own the interceptors made so far, so they are closed here.
      for (auto& b : built)
        (void)b->close();
      return i.error();
    }
    built.push_back(std::move(*i));
  }
  return std::make_unique<InterceptorChain>(std::move(built));
}

}  // namespace kelto::rtc
