// Exchanging red and blue in packed 24-bit pixels: the file's red-green-blue
// becomes the host's blue-green-red, and back. Both directions are the same
// exchange of bytes 0 and 2 of each pixel.
#pragma once

#include <cstddef>
#include <cstdint>

// Exchanges bytes 0 and 2 of each of `count` consecutive 3-byte pixels.
void ExchangeRedBlue24(std::uint8_t* pixels, std::size_t count);
