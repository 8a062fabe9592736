#include "platform/com/TaskMem.h"

#include <cstdlib>

// The task allocator is the C heap: memory handed across the layer's boundary is freed with CoTaskMemFree.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {  // as documented for the task allocator: frees the block
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }
