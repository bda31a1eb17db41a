/* The allocator stb_image is compiled with, in both builds. Warm memory
   needs stb_image's freed blocks kept and given out again; glibc can only
   keep them on its heap, where a block lands at whatever offset from a page
   the heap's history leaves (and the kernel's copy into it runs at a third
   of its speed at some offsets), and the Windows CRT's heap cannot keep
   them at all. So this allocator keeps them itself, and places a large
   block where the platform's heap would put a new one: 16 bytes past a
   page on glibc, 64 on Windows. For fresh memory it frees every block. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* BenchStbMalloc(size_t size);
void* BenchStbRealloc(void* block, size_t size);
void BenchStbFree(void* block);

#ifdef __cplusplus
}
#endif
