// How the browser tests' C++ peers report to their Node driver: one JSON object per line on
// standard output, written whole from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kelto::testing {

inline void emit(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// {"type": type, ...fields}
inline void event(std::string_view type, json::Object fields = json::Object::object()) {
  fields["type"] = std::string(type);
  emit(json::encode(fields));
}

}  // namespace kelto::testing
