/*
 * Windows version: asks the C runtime to release unused heap memory.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace kestrova::platform {

void releaseFreeMemory() { ::_heapmin(); }

}  // namespace kestrova::platform
