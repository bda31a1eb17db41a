/* stb_image's implementation for the Windows build, from the same header
   that Debian's library is built from. */
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
