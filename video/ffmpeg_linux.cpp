// The Linux side of the encoder lines: the X11 screen (x11grab), the processors it may use.
#include <sched.h>
#include <unistd.h>

#include "video/ffmpeg.h"

namespace kelto::video {

CapturePlatform hostCapturePlatform() {
  return CapturePlatform::Linux;
}

int usableProcessorCount() {
  // The affinity mask, so that a process confined to some processors (taskset, a cgroup's
  // cpuset) counts only those; the encoder inherits it.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 0;
}

}  // namespace kelto::video
