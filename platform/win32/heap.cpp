#include "platform/heap.hpp"

namespace platform {

// The Windows heap keeps freed blocks for reuse and decommits only large free ranges on its
// own terms; it has no trim threshold to raise.
void retain_freed_heap_memory(std::size_t /*bytes*/) {}

}  // namespace platform
