// netpbm's library through its per-kind row readers and writers, the
// fastest calls it offers. Graymaps and pixmaps are read into one reused row
// of its own 32-bit samples; bitmaps, whose packed rows are the host's
// layout, straight into a host buffer, bottom line first, which is exactly
// our decoder's job.
#include <pbm.h>
#include <pgm.h>
#include <pnm.h>
#include <ppm.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "Peers.h"
#include "PlugInInterface.h"

namespace {

// Unpacks one row from the highest bit down, so x = 9 is byte 1 shifted right by 6. A 1 stays
// black, as the file has it.
void AppendBits(const unsigned char* packed, int width, DecodedImage& out) {
  for (int x = 0; x < width; ++x) out.samples.push_back((packed[static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1u);
}

// Reads the rows that follow a header already consumed by pnm_readpnminit. With a null `out`, as
// in a run that needs no samples, the rows are read and nothing is copied from them.
void ReadRows(std::FILE* file, int width, int height, xelval maxValue, int format, Bytes& hostBuffer,
              DecodedImage* out) {
  const auto columns = static_cast<std::size_t>(width);
  if (format == PPM_FORMAT || format == RPPM_FORMAT) {
    // One row serves the whole image, so its samples have to be copied out before the next read
    // overwrites them.
    std::vector<pixel> row(columns);
    for (int line = 0; line < height; ++line) {
      ppm_readppmrow(file, row.data(), width, maxValue, format);
      if (out != nullptr)
        for (const pixel& p : row) out->samples.insert(out->samples.end(), {p.r, p.g, p.b});
    }
  } else if (format == PGM_FORMAT || format == RPGM_FORMAT) {
    std::vector<gray> row(columns);
    for (int line = 0; line < height; ++line) {
      pgm_readpgmrow(file, row.data(), width, maxValue, format);
      if (out != nullptr) out->samples.insert(out->samples.end(), row.begin(), row.end());
    }
  } else {
    const std::size_t stride = rowStride(static_cast<std::uint32_t>(width), 1);
    const std::size_t size = stride * static_cast<std::size_t>(height);
    // The buffer only grows, so a later file of the same size or smaller reuses it as it is.
    if (hostBuffer.size() < size) hostBuffer.resize(size);  // in the check run, before any timing
    for (int line = 0; line < height; ++line) {
      // The file can only be read top line first; the offset puts each line where the host expects
      // it.
      unsigned char* row = hostBuffer.data() + RowOffsetForLine(stride, height, line);
      pbm_readpbmrow_packed(file, row, width, format);
      if (out != nullptr) AppendBits(row, width, *out);
    }
  }
}

// False means that the file could not be opened. Errors in its contents go to netpbm's own
// handler, which by default ends the process.
bool DecodeWithNetpbm(const std::filesystem::path& path, Bytes& hostBuffer, DecodedImage* out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  int width = 0, height = 0, format = 0;
  xelval maxValue = 0;
  // Must come before any row is read: it takes the header and leaves the stream at the first
  // sample.
  pnm_readpnminit(file, &width, &height, &maxValue, &format);
  if (out != nullptr) {
    out->width = width;
    out->height = height;
    out->channels = format == PPM_FORMAT || format == RPPM_FORMAT ? 3 : 1;
  }
  ReadRows(file, width, height, maxValue, format, hostBuffer, out);
  std::fclose(file);
  return true;
}

// Finds a line counted from the top, so the writers below can go through the image in file order.
const std::uint8_t* HostRow(const HostImage& host, int line) {
  const std::size_t stride =
      rowStride(static_cast<std::uint32_t>(host.width), static_cast<std::uint32_t>(host.bitsPerPixel));
  return host.pixels.data() + RowOffsetForLine(stride, host.height, line);
}

void WriteBitmapRows(std::FILE* file, const HostImage& host) {
  // In a PBM file 1 is black. A host image whose index 1 is white therefore needs its bits
  // flipped, while the other kind is written straight from its own rows.
  const bool invert = IndexOneIsWhite(host);
  // Holds just the packed bytes of a line, without the host's row padding: a width of 10 takes 2
  // bytes.
  std::vector<unsigned char> line((static_cast<std::size_t>(host.width) + 7) / 8);
  pbm_writepbminit(file, host.width, host.height, 0);
  for (int y = 0; y < host.height; ++y) {
    const std::uint8_t* row = HostRow(host, y);
    if (!invert) {
      pbm_writepbmrow_packed(file, row, host.width, 0);
      continue;
    }
    // The host image is const, so the flipped bits go to a separate line: 10100000 becomes
    // 01011111.
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>(~row[i]);
    pbm_writepbmrow_packed(file, line.data(), host.width, 0);
  }
}

// Takes 24-bit and 8-bit rows and writes a colour pixmap for both, so even a grey 8-bit image
// comes out with three samples per pixel.
void WritePixmapRows(std::FILE* file, const HostImage& host) {
  const auto width = static_cast<std::size_t>(host.width);
  std::vector<pixel> line(width);
  ppm_writeppminit(file, host.width, host.height, 255, 0);
  for (int y = 0; y < host.height; ++y) {
    const std::uint8_t* row = HostRow(host, y);
    for (std::size_t x = 0; x < width; ++x) {
      if (host.bitsPerPixel == 24) {
        PPM_ASSIGN(line[x], row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      } else {
        // Palette entries are three bytes, red first, so index 5 starts at byte 15. The palette
        // must reach the highest index used in the rows.
        const std::uint8_t* entry = host.palette.data() + 3 * std::size_t{row[x]};
        PPM_ASSIGN(line[x], entry[0], entry[1], entry[2]);
      }
    }
    ppm_writeppmrow(file, line.data(), host.width, 255, 0);
  }
}

bool EncodeWithNetpbm(const HostImage& host, const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  if (host.bitsPerPixel == 1) {
    WriteBitmapRows(file, host);
  } else {
    WritePixmapRows(file, host);
  }
  // Buffered output may reach the disk only at the close, so a full disk can show up here first
  // and has to count as a failure.
  return std::fclose(file) == 0;
}

}  // namespace

void AddNetpbm(Peers& peers, const char* programName) {
  // The library has to be initialised before its other calls.
  pm_init(programName, 0);
  PeerDecoder decoder;
  decoder.name = "netpbm";
  decoder.cannotRead = [](const SourceImage&) { return std::string(); };
  // netpbm hands out the samples as stored, whatever the maximum value.
  decoder.mapping = [](const SourceImage&, std::string&) { return SampleMapping::FileSamples; };
  // Held by a shared pointer because the decoder is copied into the list: each copy of the
  // function then uses the same buffer, and the size reached in one run is kept for the next.
  auto hostBuffer = std::make_shared<Bytes>();
  decoder.decode = [hostBuffer](const std::filesystem::path& path, DecodedImage* out) {
    return DecodeWithNetpbm(path, *hostBuffer, out);
  };
  peers.decoders.push_back(decoder);

  PeerEncoder encoder;
  encoder.name = "netpbm";
  encoder.cannotWrite = [](const HostImage& host) {
    // Refusing 4-bit images here is what lets the encoder treat whatever is not 1 or 24 bits as
    // one index per byte.
    return host.bitsPerPixel == 4 ? std::string("4-bit rows: this adapter converts 1, 8 and 24 bits") : std::string();
  };
  encoder.encode = EncodeWithNetpbm;
  peers.encoders.push_back(encoder);
}
