#include "Harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

double MegabytesPerSecond(const BenchCase& benchCase, const Contender& contender) {
  if (!contender.timed || contender.medianSeconds <= 0) return 0;
  return static_cast<double>(benchCase.bytes) / 1e6 / contender.medianSeconds;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double BestRate(const BenchCase& benchCase, Role role) {
  double best = 0;
  for (const Contender& contender : benchCase.contenders)
    if (contender.role == role) best = std::max(best, MegabytesPerSecond(benchCase, contender));
  return best;
}

std::string Ratio(double numerator, double denominator) {
  if (numerator <= 0 || denominator <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", numerator / denominator);
  return text;
}

std::string Rate(double rate) {
  if (rate <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

// Our module and the peers, in order of appearance; the floors share one
// column of their own.
std::vector<std::string> ColumnNames(const std::vector<BenchCase>& cases) {
  std::vector<std::string> names;
  for (const BenchCase& benchCase : cases)
    for (const Contender& contender : benchCase.contenders)
      if (contender.role != Role::Floor && std::find(names.begin(), names.end(), contender.name) == names.end())
        names.push_back(contender.name);
  return names;
}

const Contender* FindContender(const BenchCase& benchCase, const std::string& name) {
  for (const Contender& contender : benchCase.contenders)
    if (contender.name == name) return &contender;
  return nullptr;
}

}  // namespace

Contender SkippedContender(const std::string& name, Role role, const std::string& why) {
  Contender contender;
  contender.name = name;
  contender.role = role;
  contender.note = why;
  return contender;
}

void TimeInterleaved(BenchCase& benchCase, int rounds) {
  std::vector<Contender*> active;
  for (Contender& contender : benchCase.contenders)
    if (contender.timed) active.push_back(&contender);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      Contender& contender = *active[(i + static_cast<std::size_t>(round)) % active.size()];
      const auto start = std::chrono::steady_clock::now();
      contender.run();
      const auto stop = std::chrono::steady_clock::now();
      contender.seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
  }
  for (Contender* contender : active) contender->medianSeconds = Median(contender->seconds);
}

void PrintCase(const BenchCase& benchCase) {
  const double floorRate = BestRate(benchCase, Role::Floor);
  const double bestPeer = BestRate(benchCase, Role::Peer);
  std::printf("\n%s  (%.1f MB per run)\n", benchCase.label.c_str(), static_cast<double>(benchCase.bytes) / 1e6);
  std::printf("  %-16s %9s %9s %9s %10s  %s\n", "contender", "MB/s", "/floor", "/bestpeer", "median ms", "output");
  for (const Contender& contender : benchCase.contenders) {
    const double rate = MegabytesPerSecond(benchCase, contender);
    const std::string vsPeer = contender.role == Role::Floor ? "" : Ratio(rate, bestPeer);
    char milliseconds[32] = "-";
    if (contender.timed) std::snprintf(milliseconds, sizeof milliseconds, "%.2f", contender.medianSeconds * 1e3);
    std::printf("  %-16s %9s %9s %9s %10s  %s\n", contender.name.c_str(), Rate(rate).c_str(),
                Ratio(rate, floorRate).c_str(), vsPeer.c_str(), milliseconds, contender.note.c_str());
  }
  std::fflush(stdout);
}

void PrintSummary(const std::vector<BenchCase>& cases) {
  const std::vector<std::string> names = ColumnNames(cases);
  std::printf("\nMB/s of file size, median of the rounds:\n\n| case | floor |");
  for (const std::string& name : names) std::printf(" %s |", name.c_str());
  std::printf(" ours / floor | ours / best peer |\n|---|");
  for (std::size_t i = 0; i < names.size() + 3; ++i) std::printf("---:|");
  std::printf("\n");
  for (const BenchCase& benchCase : cases) {
    std::printf("| %s | %s |", benchCase.label.c_str(), Rate(BestRate(benchCase, Role::Floor)).c_str());
    for (const std::string& name : names) {
      const Contender* contender = FindContender(benchCase, name);
      std::printf(" %s |", contender == nullptr ? "" : Rate(MegabytesPerSecond(benchCase, *contender)).c_str());
    }
    const double ours = BestRate(benchCase, Role::Ours);
    std::printf(" %s | %s |\n", Ratio(ours, BestRate(benchCase, Role::Floor)).c_str(),
                Ratio(ours, BestRate(benchCase, Role::Peer)).c_str());
  }
}
