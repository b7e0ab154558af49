// What the host and the dispatcher need of the device agent.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace kelto::core {

class deviceAgentApi {
 public:
  virtual ~deviceAgentApi() = default;
  virtual void SetCode(const std::string& code) = 0;
  virtual Status SetAuthMode(const Context& ctx, const std::string& mode) = 0;
};

}  // namespace kelto::core
