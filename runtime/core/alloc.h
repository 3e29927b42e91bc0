// The allocation service every module uses: failure is the internal error
// "out of memory"; live blocks are counted for MALLOCS.
#pragma once

#include <cstddef>
#include <cstdint>

void* allocate(size_t size);          // size 0 counts as 1
void* allocate_zeroed(size_t size);
void* reallocate(void* block, size_t size);
void release(void* block);            // null is ignored
extern int32_t live_blocks;           // MALLOCS
