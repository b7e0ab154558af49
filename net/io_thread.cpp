#include "net/io_thread.h"

#include <mutex>

namespace kelto::net {

IoThread::IoThread() : ioc_(1), work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}

IoThread::~IoThread() {
  // Operations still pending (their callers have given up on them) are dropped with the context.
  work_.reset();
  ioc_.stop();
  thread_.join();
}

std::shared_ptr<IoThread> IoThread::shared() {
  static std::mutex mu;
  static std::weak_ptr<IoThread> current;
  std::lock_guard lock(mu);
  if (auto running = current.lock()) return running;
  auto created = std::make_shared<IoThread>();
  current = created;
  return created;
}

}  // namespace kelto::net
