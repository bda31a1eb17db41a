// Running a test body with the row kernels of each instruction set the
// processor has, in turn, and the processor's own list of its flags.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "RowKernels.h"

inline const char* InstructionSetName(InstructionSet set) {
  switch (set) {
    case InstructionSet::Scalar: return "scalar";
    case InstructionSet::Sse2: return "SSE2";
    case InstructionSet::Ssse3: return "SSSE3";
    case InstructionSet::Avx2: return "AVX2";
    case InstructionSet::Avx512Vbmi: return "AVX-512 VBMI";
  }
  return "?";
}

// Runs `body` with the kernels of each set, then gives the detected set
// back. A set the processor lacks is said once and left out.
template <typename Body>
void ForEachInstructionSet(Body body) {
  for (InstructionSet set : {InstructionSet::Scalar, InstructionSet::Sse2, InstructionSet::Ssse3, InstructionSet::Avx2,
                             InstructionSet::Avx512Vbmi}) {
    if (UseInstructionSetForTesting(set) != set) {
      static bool said = false;
      if (!said) std::printf("this processor has no %s: its kernels are not tested\n", InstructionSetName(set));
      said = true;
      continue;
    }
    SCOPED_TRACE(InstructionSetName(set));
    body();
  }
  UseInstructionSetForTesting(DetectedInstructionSet());
}

// The processor's flags as Linux lists them, also from a Windows program
// under Wine (its Z: drive is the root); empty where there is no such file.
inline std::string ProcessorFlags() {
  for (const char* path : {"/proc/cpuinfo", "Z:/proc/cpuinfo"}) {
    std::ifstream cpuinfo(path);
    std::string line;
    while (std::getline(cpuinfo, line))
      if (line.rfind("flags", 0) == 0) return line + " ";
  }
  return {};
}
