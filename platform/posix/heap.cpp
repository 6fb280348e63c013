/*
 * Sets malloc's trim threshold, capping larger sizes at INT_MAX because mallopt takes an int.
 */
#include "platform/heap.hpp"

#include <malloc.h>

#include <climits>

namespace platform {

void retain_freed_heap_memory(std::size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

}  // namespace platform
