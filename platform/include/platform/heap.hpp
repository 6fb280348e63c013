#pragma once
// Tuning of the process heap.

#include <cstddef>

namespace platform {

// Keeps up to `bytes` of freed memory at the top of the heap for reuse instead of handing it
// back to the system on every free, for code that allocates and frees large buffers at a high
// rate (each hand-back costs a system call, and the next allocation faults in zeroed pages).
void retain_freed_heap_memory(std::size_t bytes);

}  // namespace platform
