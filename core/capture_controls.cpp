#include "core/capture_controls.h"

namespace kelto::core {

std::vector<nativeMonitor> captureControls::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

captureControls::selector captureControls::select() const {
  std::lock_guard lock(mu_);
  return select_;
}

void captureControls::install(std::vector<nativeMonitor> list, selector select) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(list);
  select_ = std::move(select);
}

void captureControls::removeSelect() {
  std::lock_guard lock(mu_);
  select_ = nullptr;
}

void captureControls::clearMonitors() {
  std::lock_guard lock(mu_);
  monitors_.clear();
}

}  // namespace kelto::core
