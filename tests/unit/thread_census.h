// The threads of this process, as the tests that check for leftover threads count them.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

// Each thread's name (its `comm`), from /proc/self/task.
inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  return names;
}

inline int threadCount() {
  return static_cast<int>(threadNames().size());
}

// A joined thread leaves /proc/self/task a moment after the join returns: the kernel wakes the
// joiner before it reaps the thread. So a count taken after a join is read until `done` holds
// of it, for two seconds at most, and the last count is returned.
template <class Count, class Done>
auto settledCount(Count count, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto n = count();
  while (!done(n) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count();
  }
  return n;
}

}  // namespace kelto::testing
