// The rival libraries, each behind the same two plain records so that the
// driver can check and time them alike.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchImages.h"

struct PeerDecoder {
  std::string name;
  // Why the library cannot read this file; empty when it can.
  std::function<std::string(const SourceImage&)> cannotRead;
  // How its samples relate to the file's; for Incomparable, `why` says so.
  std::function<SampleMapping(const SourceImage&, std::string& why)> mapping;
  // Decodes every pixel of the file; fills `out` when it is not null (the
  // check run). False when the library reports a failure.
  std::function<bool(const std::filesystem::path&, DecodedImage* out)> decode;
};

struct PeerEncoder {
  std::string name;
  // Why the library cannot write this host image; empty when it can.
  std::function<std::string(const HostImage&)> cannotWrite;
  // Saves the host image (bottom line first, as the host holds it) as P6
  // or P4, converting rows to the library's own form on the way.
  std::function<bool(const HostImage&, const std::filesystem::path&)> encode;
};

struct Peers {
  std::vector<PeerDecoder> decoders;
  std::vector<PeerEncoder> encoders;
  std::vector<std::string> notes;  // peers left out of this build, and why
};

// Each initialises its library once and adds what it offers.
void AddNetpbm(Peers& peers, const char* programName);
void AddStbImage(Peers& peers);
void AddLibvips(Peers& peers, const char* programName);
void AddOpenCv(Peers& peers);
