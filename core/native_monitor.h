// One monitor as the input helper reports it.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::core {

struct nativeMonitor {
  std::string ID;
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t W = 0;
  std::int64_t H = 0;
  bool Primary = false;
  std::string Source;  // capture source for the encoder; never written
};

}  // namespace kelto::core
