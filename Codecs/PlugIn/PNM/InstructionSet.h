// The instruction sets the kernels are written for, and the one choice
// among them: the processor (and its system, for the wider registers) is
// asked once, and every kernel family picks its own kernel from the answer.
#pragma once

// The kernels' instruction sets, each including the ones before it.
enum class InstructionSet { Scalar, Sse2, Ssse3, Avx2, Avx512Vbmi };

// The widest set this processor (and its system, for the wider registers)
// runs; asked once.
InstructionSet DetectedInstructionSet();

// The set the kernels use: the detected one unless a test chose another.
InstructionSet ActiveInstructionSet();

// For the tests only: run the kernels of `wanted`, or of the widest set
// below it that the processor has; returns the set now in use.
InstructionSet UseInstructionSetForTesting(InstructionSet wanted);
