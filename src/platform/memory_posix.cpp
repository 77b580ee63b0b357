#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // Also returns free pages in the middle of every arena, not only at the heaps' ends.
  ::malloc_trim(0);
#endif
}

}  // namespace kestrova::platform
