// The plain-text cases: P2 and P3 bodies read by our module against a
// simple digit loop (one fread, then a loop that skips white space and
// accumulates digits), the loop being the floor of their own table. Beside
// the module as the host loads it, the same code linked into the benchmark
// runs with each plain kernel the processor has forced in turn, so that
// every kernel is measured on one machine in one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Harness.h"
#include "HostMemory.h"
#include "OurModule.h"

struct PlainTextRun {
  std::filesystem::path folder;
  int rounds;
  MemoryMode memory;
  std::function<bool(const std::string&)> selected;  // by label
  std::function<void()> beforeEach;                  // outside the timing, before every timed call
  bool keepFiles;
};

std::vector<std::string> PlainTextLabels();

// The plain kernel the module runs here, as its detection chooses it.
std::string PlainKernelOfModule();

void RunPlainTextCases(const PlainTextRun& run, const OurModule& module, std::vector<BenchCase>& results);
