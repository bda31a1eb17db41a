/* stb_image's implementation, in both builds from the header Debian's
   library is built from, allocating through the benchmark's allocator so
   that its memory is fresh or warm as the run asks. */
#include "StbAllocator.h"

#define STBI_MALLOC(size) BenchStbMalloc(size)
#define STBI_REALLOC(block, size) BenchStbRealloc(block, size)
#define STBI_FREE(block) BenchStbFree(block)
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
