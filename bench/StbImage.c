/* stb_image's implementation for the Windows build, from the same header
   that Debian's library is built from, allocating through the benchmark's
   hooks so that its memory can be kept warm as glibc keeps it natively. */
#include "StbAllocator.h"

#define STBI_MALLOC(size) BenchStbMalloc(size)
#define STBI_REALLOC(block, size) BenchStbRealloc(block, size)
#define STBI_FREE(block) BenchStbFree(block)
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
