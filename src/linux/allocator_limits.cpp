#include "linux/allocator_limits.h"

#include <malloc.h>

namespace zolvik::platform {

namespace {

// Above this size every block is a mapping of its own, returned to the system when freed. A fixed value
// also stops glibc from raising the threshold each time such a block is freed: raised, the next
// frames, pictures and segments (megabytes each) come from the arenas, and freed there they stay
// resident for the life of the program.
constexpr int kMmapThreshold = 256 * 1024;
// The blocking pool alone has 32 threads; without a bound each may get an arena of its own, and each
// arena keeps what was freed in it.
constexpr int kArenaMax = 4;

}  // namespace

void bound_allocator() {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_ARENA_MAX, kArenaMax);
}

}  // namespace zolvik::platform
