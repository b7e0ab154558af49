// A private Xvfb display for tests.
#pragma once

#include <optional>
#include <string>

#include "test_process.h"

namespace kelto::input::testing {

// Xvfb on a display number it picks itself among the free ones; stopped on destruction.
class XvfbServer {
 public:
  static std::optional<XvfbServer> start(int width, int height);
  const std::string& name() const { return name_; }

 private:
  explicit XvfbServer(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
  std::string name_;

 public:
  XvfbServer(XvfbServer&&) = default;
  ~XvfbServer();
};

}  // namespace kelto::input::testing
