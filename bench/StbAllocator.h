/* The allocator stb_image is compiled with in the Windows build. The CRT's
   heap there (and Wine's) hands every block of about 1 MiB or more back to
   the system when it is freed, and offers no setting to keep it, so warm
   memory for stb_image is this allocator's: freed blocks are kept and given
   out again. For fresh memory it is malloc and free. */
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
