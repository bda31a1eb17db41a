// Interleaved timing and the report. Every contender of a case runs once
// per round, in an order that rotates from round to round, so that a noisy
// neighbour on a shared machine hurts all of them alike; each contender's
// figure is the median of its rounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class Role { Floor, Ours, Peer };

struct Contender {
  std::string name;
  Role role = Role::Peer;
  // "checked", or why the output was not compared; empty until set.
  std::string note;
  // False when the contender is skipped or its output was wrong.
  bool timed = false;
  std::function<void()> run;
  std::vector<double> seconds;
  double medianSeconds = 0;
};

struct BenchCase {
  std::string label;
  std::uint64_t bytes = 0;  // file bytes handled by one run
  std::vector<Contender> contenders;
};

Contender SkippedContender(const std::string& name, Role role, const std::string& why);

void TimeInterleaved(BenchCase& benchCase, int rounds);
void PrintCase(const BenchCase& benchCase);
// One Markdown table of MB/s over all cases, with our ratios.
void PrintSummary(const std::vector<BenchCase>& cases);
