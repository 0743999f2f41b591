#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumora::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  // Also returns whole free pages inside the heap, not only its top.
  malloc_trim(0);
#endif
}

}  // namespace lumora::platform
