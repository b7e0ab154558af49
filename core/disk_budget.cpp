#include "core/disk_budget.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelto::core {

Result<diskSpace> statDiskSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return makeError(std::string("cannot read the free space: ") + std::strerror(errno));
  }
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return diskSpace{static_cast<std::uint64_t>(st.f_bavail) * unit,
                   static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::uint64_t diskMargin(std::uint64_t total) {
  constexpr std::uint64_t kMaxMargin = std::uint64_t{1} << 30;
  return std::min(kMaxMargin, total / 20);
}

diskReservation::diskReservation(diskReservation&& other) noexcept
    : budget_(std::move(other.budget_)), left_(std::exchange(other.left_, 0)) {}

diskReservation& diskReservation::operator=(diskReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

diskReservation::~diskReservation() {
  release();
}

void diskReservation::wrote(std::uint64_t bytes) {
  const std::uint64_t n = std::min(bytes, left_);
  if (n == 0 || !budget_) return;
  left_ -= n;
  budget_->giveBack(n);
}

void diskReservation::release() {
  if (budget_ && left_ > 0) budget_->giveBack(left_);
  left_ = 0;
  budget_.reset();
}

Result<diskReservation> diskBudget::reserve(const std::string& folder, std::uint64_t size) {
  auto space = probe_(folder);
  if (!space.ok()) return space.error();
  const std::uint64_t margin = diskMargin(space->total);
  std::uint64_t held = outstanding_.load();
  for (;;) {
    const std::uint64_t needed = held + size;
    if (needed < held || space->available < needed || space->available - needed < margin) {
      return makeError("not enough disk space");
    }
    if (outstanding_.compare_exchange_weak(held, needed)) break;
  }
  return diskReservation(shared_from_this(), size);
}

std::uint64_t diskBudget::outstanding() const {
  return outstanding_.load();
}

// Each reservation gives back at most what it took, so this never goes below zero.
void diskBudget::giveBack(std::uint64_t bytes) {
  outstanding_.fetch_sub(bytes);
}

const std::shared_ptr<diskBudget>& diskBudget::shared() {
  static const auto budget = std::make_shared<diskBudget>();
  return budget;
}

}  // namespace kelto::core
