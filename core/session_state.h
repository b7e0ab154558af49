// The host state the UI shell sees (the "state" event and "state.get"): the snapshot, the
// auto-approve setting and whether a session is active. Publishing goes through the UI link.
//
// Locks: mu_ guards the snapshot; it is released before anything is written.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/auto_approve.h"
#include "core/ipc.h"
#include "core/ui_link.h"

namespace kelto::core {

class sessionState {
 public:
  sessionState(uiLink& ui, const autoApprove& approve);
  sessionState(const sessionState&) = delete;
  sessionState& operator=(const sessionState&) = delete;

  ipcSnapshot snapshot() const;
  // Changes the snapshot under the lock; `change` must not call out.
  void update(const std::function<void(ipcSnapshot&)>& change);
  void clearApproval();
  // Writes the "state" event.
  void publish();
  // Sets the status text, then writes "state" and "status".
  void status(std::string_view text);

  // A session is active from its approval to its end; control channels, capture and input
  // work only while it is.
  bool active() const { return active_.load(); }
  void setActive(bool active) { active_.store(active); }

 private:
  uiLink& ui_;
  const autoApprove& approve_;
  std::atomic<bool> active_{false};
  mutable std::mutex mu_;
  ipcSnapshot state_;
};

}  // namespace kelto::core
