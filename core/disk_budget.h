// The disk space that incoming files may take: a file is accepted only when writing it, with what
// the transfers already accepted have still to write, leaves the disk a margin free. A viewer
// can send files without the user being asked (clipboard files), so nothing else would keep it
// from filling the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kelto::core {

// What a file system has: bytes an unprivileged writer may still use, and its whole size.
struct diskSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

// The space of the file system holding `folder`.
using diskSpaceProbe = std::function<Result<diskSpace>(const std::string& folder)>;

// statvfs of the folder.
Result<diskSpace> statDiskSpace(const std::string& folder);

// The space kept free on a disk of `total` bytes: 1 GiB, or 5 % of a disk too small for that.
// No more: a user whose large disk is 95 % used still has gigabytes for the files offered.
std::uint64_t diskMargin(std::uint64_t total);

class diskBudget;

// Space set aside for one incoming file, given back as the file is written (it is then on the
// disk) and, for what was never written, when the reservation ends.
class diskReservation {
 public:
  diskReservation() = default;
  diskReservation(diskReservation&& other) noexcept;
  diskReservation& operator=(diskReservation&& other) noexcept;
  diskReservation(const diskReservation&) = delete;
  diskReservation& operator=(const diskReservation&) = delete;
  ~diskReservation();

  // `bytes` of the file have been written.
  void wrote(std::uint64_t bytes);

 private:
  friend class diskBudget;
  diskReservation(std::shared_ptr<diskBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), left_(bytes) {}
  void release();

  std::shared_ptr<diskBudget> budget_;
  std::uint64_t left_ = 0;
};

// One for the process (shared()), so that files arriving on every channel count together.
// Reservations are counted against whichever disk a new file goes to: a file on another disk is
// refused a little earlier than it would need to be, never later.
class diskBudget : public std::enable_shared_from_this<diskBudget> {
 public:
  explicit diskBudget(diskSpaceProbe probe = statDiskSpace) : probe_(std::move(probe)) {}

  // Sets aside `size` bytes for a file in `folder`: refused when the disk's available space,
  // less what accepted transfers have still to write and less `size`, would fall below the
  // margin, and when the space cannot be read.
  Result<diskReservation> reserve(const std::string& folder, std::uint64_t size);
  // Bytes reserved and not yet written.
  std::uint64_t outstanding() const;

  static const std::shared_ptr<diskBudget>& shared();

 private:
  friend class diskReservation;
  void giveBack(std::uint64_t bytes);

  const diskSpaceProbe probe_;
  std::atomic<std::uint64_t> outstanding_{0};
};

}  // namespace kelto::core
