/*
 * Clears three effective capabilities of the calling thread and later restores the saved ones. The
 * permitted set is left alone, which is what allows raising them again, and both ends must run on
 * the same thread.
 */
#include "support/file_access.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumora::test {

namespace {

// Version 3 fills two structs, so data must point to two; pid 0 means the calling thread.
bool get_caps(__user_cap_data_struct* data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct* data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

constexpr unsigned bit(int cap) { return 1u << (cap % 32); }

}  // namespace

RespectFilePermissions::RespectFilePermissions() {
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  // All three capabilities live in the first 32 bits.
  data[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH) | bit(CAP_FOWNER));
  ok_ = set_caps(data);
}

RespectFilePermissions::~RespectFilePermissions() {
  if (!ok_) return;
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  set_caps(data);
}

}  // namespace lumora::test
