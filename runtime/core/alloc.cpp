// The allocation service: every heap block of the runtime comes from here so
// that exhaustion has one message and the live-block count (MALLOCS) is exact.
//
// Owns: live_blocks.
#include "core/alloc.h"

#include <cstdlib>

#include "core/report.h"

int32_t live_blocks = 0;

[[noreturn]] static void out_of_memory() {
  report('i', "out of memory");
  // report never returns for 'i'; keep the compiler and a broken terminate honest.
  std::abort();
}

void* allocate(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) out_of_memory();
  ++live_blocks;
  return block;
}

void* allocate_zeroed(size_t size) {
  void* block = std::calloc(1, size ? size : 1);
  if (!block) out_of_memory();
  ++live_blocks;
  return block;
}

void* reallocate(void* block, size_t size) {
  if (!block) return allocate(size);
  void* moved = std::realloc(block, size ? size : 1);
  if (!moved) out_of_memory();
  return moved;
}

void release(void* block) {
  if (!block) return;
  std::free(block);
  --live_blocks;
}
