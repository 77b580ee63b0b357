#pragma once

namespace kestrova::platform {

// Hands memory the allocator keeps free back to the system. A burst of connections leaves
// the C library's heaps with many free pages that it would otherwise keep for good; the
// server calls this once it is quiet again.
void releaseFreeMemory();

}  // namespace kestrova::platform
