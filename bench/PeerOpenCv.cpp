// OpenCV's image codecs: imread with the file's own depth and channels, and
// imwrite of a top-down image built from the host's rows.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>

#include "Peers.h"
#include "PlugInInterface.h"

namespace {

template <typename Sample>
void CopyMat(const cv::Mat& image, bool bitmap, DecodedImage& out) {
  const int channels = image.channels();
  for (int y = 0; y < image.rows; ++y) {
    const Sample* row = image.ptr<Sample>(y);
    for (int x = 0; x < image.cols; ++x) {
      const Sample* pixel = row + x * channels;
      if (channels == 3) {
        out.samples.insert(out.samples.end(), {pixel[2], pixel[1], pixel[0]});  // stored blue first
      } else {
        // Bitmaps arrive as 8-bit grey: 0 for black.
        out.samples.push_back(bitmap ? (pixel[0] == 0 ? 1u : 0u) : std::uint32_t{pixel[0]});
      }
    }
  }
}

bool DecodeWithOpenCv(const std::filesystem::path& path, DecodedImage* out) {
  const cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (image.empty()) return false;
  if (out != nullptr) {
    out->width = image.cols;
    out->height = image.rows;
    out->channels = image.channels();
    const bool bitmap = path.extension() == ".pbm";
    if (image.depth() == CV_8U) {
      CopyMat<std::uint8_t>(image, bitmap, *out);
    } else if (image.depth() == CV_16U) {
      CopyMat<std::uint16_t>(image, bitmap, *out);
    } else {
      out->channels = -1;  // an unexpected depth fails the check
    }
  }
  return true;
}

std::size_t HostStride(const HostImage& host) {
  return rowStride(static_cast<std::uint32_t>(host.width), static_cast<std::uint32_t>(host.bitsPerPixel));
}

// The host's rows in OpenCV's form, top line first: blue-green-red for
// colour, 0 or 255 per pixel for bitmaps. Written into `scratch`, which
// keeps its allocation from call to call.
void ToMat(const HostImage& host, cv::Mat& scratch) {
  const std::size_t stride = HostStride(host);
  auto* pixels = const_cast<std::uint8_t*>(host.pixels.data());  // cv::Mat has no read-only view
  if (host.bitsPerPixel == 24) {
    const cv::Mat bottomUp(host.height, host.width, CV_8UC3, pixels, stride);
    cv::flip(bottomUp, scratch, 0);
    return;
  }
  scratch.create(host.height, host.width, host.bitsPerPixel == 1 ? CV_8UC1 : CV_8UC3);
  const bool indexOneIsWhite = host.bitsPerPixel == 1 && IndexOneIsWhite(host);
  for (int y = 0; y < host.height; ++y) {
    const std::uint8_t* row = pixels + RowOffsetForLine(stride, host.height, y);
    std::uint8_t* line = scratch.ptr<std::uint8_t>(y);
    for (int x = 0; x < host.width; ++x) {
      const auto column = static_cast<std::size_t>(x);
      if (host.bitsPerPixel == 1) {
        const bool indexOne = ((row[column / 8] >> (7 - column % 8)) & 1u) != 0;
        line[column] = indexOne == indexOneIsWhite ? 255 : 0;
        continue;
      }
      const std::uint8_t* entry = host.palette.data() + 3 * std::size_t{row[column]};
      line[3 * column] = entry[2];
      line[3 * column + 1] = entry[1];
      line[3 * column + 2] = entry[0];
    }
  }
}

}  // namespace

void AddOpenCv(Peers& peers) {
  PeerDecoder decoder;
  decoder.name = "OpenCV";
  decoder.cannotRead = [](const SourceImage&) { return std::string(); };
  decoder.mapping = [](const SourceImage&, std::string&) { return SampleMapping::FileSamples; };
  decoder.decode = DecodeWithOpenCv;
  peers.decoders.push_back(decoder);

  auto scratch = std::make_shared<cv::Mat>();
  PeerEncoder encoder;
  encoder.name = "OpenCV";
  encoder.cannotWrite = [](const HostImage& host) {
    return host.bitsPerPixel == 4 ? std::string("4-bit rows: this adapter converts 1, 8 and 24 bits") : std::string();
  };
  encoder.encode = [scratch](const HostImage& host, const std::filesystem::path& path) {
    ToMat(host, *scratch);
    return cv::imwrite(path.string(), *scratch, {cv::IMWRITE_PXM_BINARY, 1});
  };
  peers.encoders.push_back(encoder);
}
