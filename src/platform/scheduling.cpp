#include "platform/scheduling.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace lumora::platform {

#if defined(__linux__)
namespace {

// The kernel's struct sched_attr up to sched_period (its first version); the
// C library offers no declaration of it.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr std::uint64_t RESET_ON_FORK = 0x01;
// Well under the default slice (about 0.7 to 3 ms by core count), well over
// the kernel's floor of 0.1 ms.
constexpr std::uint64_t SLICE_NS = 300'000;

}  // namespace

bool ask_for_prompt_wakeups() {
  // Only the ordinary policy takes a slice; a thread someone made batch,
  // idle or real-time is left as it is.
  if (sched_getscheduler(0) != SCHED_OTHER) {
    errno = 0;
    return false;
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (errno != 0) return false;
  SchedAttr attr{};
  attr.size = sizeof(attr);
  attr.sched_policy = SCHED_OTHER;
  attr.sched_flags = RESET_ON_FORK;
  attr.sched_nice = nice;
  attr.sched_runtime = SLICE_NS;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
#else
bool ask_for_prompt_wakeups() {
  // macOS runs the main thread at the user-interactive quality of service
  // already; Windows boosts the foreground window's thread itself.
  return false;
}
#endif

}  // namespace lumora::platform
