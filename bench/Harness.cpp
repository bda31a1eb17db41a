/*
 * Times the contenders of a benchmark case against each other and prints the results as a plain
 * table per case and a Markdown summary over several cases. TimeInterleaved appends the seconds of
 * each run to its contender, so it has to run before either printer has anything to show. Both
 * printers reduce those seconds to rates through SpreadOf and compare medians. A rate of 0 means
 * "no result" throughout, and the formatting helpers turn it into "-".
 */
#include "Harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The slowest, the median and the fastest round, as rates.
struct Spread {
  double slowest = 0;
  double median = 0;
  double fastest = 0;
};

// Takes a copy, so sorting leaves the caller's samples in the order they were run. An even count
// averages the two middle values: {3, 1, 2, 10} gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Units per second: 50,000,000 bytes with a unitBytes of 1,000,000 in 0.025 s is 2000. A time of
// zero gives 0 rather than a division by zero.
double RateOf(const BenchCase& benchCase, double seconds) {
  return seconds > 0 ? static_cast<double>(benchCase.bytes) / benchCase.unitBytes / seconds : 0;
}

Spread SpreadOf(const BenchCase& benchCase, const Contender& contender) {
  if (!contender.timed || contender.seconds.empty()) return {};
  const auto [shortest, longest] = std::minmax_element(contender.seconds.begin(), contender.seconds.end());
  // Time and rate run opposite ways, so the longest round yields the slowest rate. The median is
  // taken over times and then converted, which matters for an even count: 6 units in 1 s and in 3
  // s give 6 / 2 = 3, not the 4 that averaging the rates 6 and 2 would.
  return {RateOf(benchCase, *longest), RateOf(benchCase, Median(contender.seconds)), RateOf(benchCase, *shortest)};
}

// Compares medians, so one lucky round can't set the baseline. Stays 0 when the role has no
// measured contender, which Ratio then prints as "-".
double BestRate(const BenchCase& benchCase, Role role) {
  double best = 0;
  for (const Contender& contender : benchCase.contenders)
    if (contender.role == role) best = std::max(best, SpreadOf(benchCase, contender).median);
  return best;
}

std::string Ratio(double numerator, double denominator) {
  if (numerator <= 0 || denominator <= 0) return "-";
  char text[32];
  const double ratio = numerator / denominator;
  // Small ratios get a third decimal to stay distinguishable: 0.0512 prints as "0.051", not
  // "0.05".
  std::snprintf(text, sizeof text, ratio < 0.1 ? "%.3f" : "%.2f", ratio);
  return text;
}

// Three significant digits or more: 1725, 40.2, 1.37.
std::string Rate(double rate) {
  if (rate <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, rate >= 100 ? "%.0f" : rate >= 10 ? "%.1f" : "%.2f", rate);
  return text;
}

// "median (slowest-fastest)"
std::string SpreadText(const Spread& spread) {
  if (spread.median <= 0) return "-";
  return Rate(spread.median) + " (" + Rate(spread.slowest) + "-" + Rate(spread.fastest) + ")";
}

// The floors of a case, when it has several, then our module and the peers,
// in order of appearance; the protocol floors share one column.
std::vector<std::string> ColumnNames(const std::vector<BenchCase>& cases) {
  std::vector<std::string> names;
  for (const BenchCase& benchCase : cases) {
    const auto floors = std::count_if(benchCase.contenders.begin(), benchCase.contenders.end(),
                                      [](const Contender& contender) { return contender.role == Role::Floor; });
    for (const Contender& contender : benchCase.contenders) {
      // A lone floor is left out because the summary's own floor column already shows it. The
      // count is per case, so a name skipped in one case can still gain a column from another.
      if (contender.role == Role::ProtocolFloor || (contender.role == Role::Floor && floors < 2)) continue;
      // The linear search keeps the names in order of first appearance. Contenders sharing a name
      // across cases share a column.
      if (std::find(names.begin(), names.end(), contender.name) == names.end()) names.push_back(contender.name);
    }
  }
  return names;
}

// The pointer refers into the case's own list and is valid only while that list is unchanged.
const Contender* FindContender(const BenchCase& benchCase, const std::string& name) {
  for (const Contender& contender : benchCase.contenders)
    if (contender.name == name) return &contender;
  return nullptr;
}

// The median rate of the named contender, 0 when it is absent or untimed.
double MedianRate(const BenchCase& benchCase, const std::string& name) {
  const Contender* contender = FindContender(benchCase, name);
  return contender == nullptr ? 0 : SpreadOf(benchCase, *contender).median;
}

// The contender of the role with the fastest median, null when none ran.
const Contender* FastestOf(const BenchCase& benchCase, Role role) {
  const Contender* fastest = nullptr;
  double best = 0;
  for (const Contender& contender : benchCase.contenders) {
    if (contender.role != role) continue;
    const double rate = SpreadOf(benchCase, contender).median;
    // The first contender of the role is accepted even at rate 0. A role with only unmeasured
    // contenders therefore shows "-", while a role absent from the case gives a blank cell. On a
    // tie the earlier one stays.
    if (fastest == nullptr || rate > best) fastest = &contender, best = rate;
  }
  return fastest;
}

std::string FastestText(const BenchCase& benchCase, Role role) {
  const Contender* fastest = FastestOf(benchCase, role);
  return fastest == nullptr ? "" : SpreadText(SpreadOf(benchCase, *fastest));
}

// The slowest of our placements against `against`; "-" when one did not run.
std::string WorstRatio(const BenchCase& benchCase, const std::vector<std::string>& ours, double against) {
  double worst = 0;
  for (const std::string& name : ours) {
    const double rate = MedianRate(benchCase, name);
    if (rate <= 0) return "-";
    // 0 stands for "nothing seen yet", which is unambiguous because zero rates have already
    // returned. Rates 800 and 600 against 1000 end as "0.60".
    worst = worst == 0 ? rate : std::min(worst, rate);
  }
  return Ratio(worst, against);
}

}  // namespace

// Keeps a contender that can't run visible in the tables; PrintCase shows the reason in its output
// column.
Contender SkippedContender(const std::string& name, Role role, const std::string& why) {
  Contender contender;
  contender.name = name;
  contender.role = role;
  contender.note = why;
  return contender;
}

void TimeInterleaved(BenchCase& benchCase, int rounds, const std::function<void()>& beforeEach) {
  // These pointers go into benchCase.contenders, so neither the callback nor a run may add or
  // remove contenders.
  std::vector<Contender*> active;
  for (Contender& contender : benchCase.contenders)
    if (contender.timed) active.push_back(&contender);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      // Each round starts one contender later, so no one always runs first or after the same idle
      // gap: A B C, then B C A, then C A B. Slow drift of the machine is spread over all of them.
      Contender& contender = *active[(i + static_cast<std::size_t>(round)) % active.size()];
      // Called before the clock starts, so its cost is not counted.
      if (beforeEach) beforeEach();
      const auto start = std::chrono::steady_clock::now();
      contender.run();
      const auto stop = std::chrono::steady_clock::now();
      contender.seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
  }
}

void PrintCase(const BenchCase& benchCase) {
  const double floorRate = BestRate(benchCase, Role::Floor);
  const double bestPeer = BestRate(benchCase, Role::Peer);
  const std::string unit = benchCase.unit;
  std::printf("\n%s  (%.1f MB per run)\n", benchCase.label.c_str(), static_cast<double>(benchCase.bytes) / 1e6);
  std::printf("  %-16s %9s %9s %9s %9s %9s %10s  %s\n", "contender", (unit + " min").c_str(), "median", "max", "/floor",
              "/bestpeer", "median ms", "output");
  for (const Contender& contender : benchCase.contenders) {
    const Spread spread = SpreadOf(benchCase, contender);
    // Floors get a blank here, but protocol floors are still compared with the best peer.
    const std::string vsPeer = contender.role == Role::Floor ? "" : Ratio(spread.median, bestPeer);
    char milliseconds[32] = "-";
    if (contender.timed) std::snprintf(milliseconds, sizeof milliseconds, "%.2f", Median(contender.seconds) * 1e3);
    std::printf("  %-16s %9s %9s %9s %9s %9s %10s  %s\n", contender.name.c_str(), Rate(spread.slowest).c_str(),
                Rate(spread.median).c_str(), Rate(spread.fastest).c_str(), Ratio(spread.median, floorRate).c_str(),
                vsPeer.c_str(), milliseconds, contender.note.c_str());
  }
  std::fflush(stdout);
}

void PrintSummary(const std::string& title, const std::vector<BenchCase>& cases, const std::string& referencePeer) {
  if (cases.empty()) return;
  const std::vector<std::string> names = ColumnNames(cases);
  std::vector<std::string> ours;
  bool hasReference = false;
  bool hasProtocolFloor = false;
  // Gathered over all cases before printing, since every row must have the same columns even if a
  // case lacks some contenders.
  for (const BenchCase& benchCase : cases)
    for (const Contender& contender : benchCase.contenders) {
      if (contender.role == Role::Ours && std::find(ours.begin(), ours.end(), contender.name) == ours.end())
        ours.push_back(contender.name);
      hasReference = hasReference || (contender.role == Role::Peer && contender.name == referencePeer);
      hasProtocolFloor = hasProtocolFloor || contender.role == Role::ProtocolFloor;
    }
  // With a single placement the worst would only repeat its ratio.
  const bool hasWorst = ours.size() > 1;
  std::printf("\n%s:\n\n| case | floor |", title.c_str());
  // Counts the right-aligned columns for the separator row, starting with the floor; the case
  // column is written separately. One of ours plus the reference peer, with one floor, makes 1 + 2
  // + 1 + 1 = 5.
  std::size_t columns = 1;
  if (hasProtocolFloor) std::printf(" protocol floor |"), ++columns;
  for (const std::string& name : names) std::printf(" %s |", name.c_str()), ++columns;
  for (const std::string& name : ours) std::printf(" %s / floor |", name.c_str()), ++columns;
  if (hasWorst) std::printf(" worst / floor |"), ++columns;
  if (hasProtocolFloor) {
    for (const std::string& name : ours) std::printf(" %s / protocol floor |", name.c_str()), ++columns;
    if (hasWorst) std::printf(" worst / protocol floor |"), ++columns;
  }
  if (hasReference)
    for (const std::string& name : ours) std::printf(" %s / %s |", referencePeer.c_str(), name.c_str()), ++columns;
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns; ++i) std::printf("---:|");
  std::printf("\n");
  // The cells must follow the order and conditions of the header above, or values land under the
  // wrong heading.
  for (const BenchCase& benchCase : cases) {
    std::printf("| %s | %s |", benchCase.label.c_str(), FastestText(benchCase, Role::Floor).c_str());
    if (hasProtocolFloor) std::printf(" %s |", FastestText(benchCase, Role::ProtocolFloor).c_str());
    for (const std::string& name : names) {
      const Contender* contender = FindContender(benchCase, name);
      // Blank means the case has no such contender; "-" means it is listed but has no rate.
      std::printf(" %s |", contender == nullptr ? "" : SpreadText(SpreadOf(benchCase, *contender)).c_str());
    }
    const double floorRate = BestRate(benchCase, Role::Floor);
    for (const std::string& name : ours) std::printf(" %s |", Ratio(MedianRate(benchCase, name), floorRate).c_str());
    if (hasWorst) std::printf(" %s |", WorstRatio(benchCase, ours, floorRate).c_str());
    if (hasProtocolFloor) {
      const double protocolRate = BestRate(benchCase, Role::ProtocolFloor);
      for (const std::string& name : ours)
        std::printf(" %s |", Ratio(MedianRate(benchCase, name), protocolRate).c_str());
      if (hasWorst) std::printf(" %s |", WorstRatio(benchCase, ours, protocolRate).c_str());
    }
    // Here the reference is the numerator, unlike the floor ratios: 1500 against our 1200 prints
    // "1.25", so above 1 the reference is faster.
    if (hasReference)
      for (const std::string& name : ours)
        std::printf(" %s |", Ratio(MedianRate(benchCase, referencePeer), MedianRate(benchCase, name)).c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}
