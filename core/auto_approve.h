// Whether a technician's request is approved without asking the user. Three sources decide:
// the launch (TARVO_AUTO_APPROVE), the user ("session.auto_approve.set", which overrides the
// device) and the device's own setting from the panel (deviceAgent). Any thread.
#pragma once

#include <atomic>

namespace kelto::core {

class autoApprove {
 public:
  // The launch's setting: `allow`, and whether it was given at all (then it overrides the
  // device's).
  void setAtLaunch(bool allow, bool given) {
    allow_.store(allow);
    override_.store(given);
  }
  // The user's choice: overrides the device's from now on.
  void setByUser(bool allow) {
    allow_.store(allow);
    override_.store(true);
  }
  void setByDevice(bool allow) { deviceAllow_.store(allow); }
  bool byDevice() const { return deviceAllow_.load(); }

  bool effective() const { return allow_.load() || (!override_.load() && deviceAllow_.load()); }

 private:
  std::atomic<bool> allow_{false};
  std::atomic<bool> deviceAllow_{false};
  std::atomic<bool> override_{false};
};

}  // namespace kelto::core
