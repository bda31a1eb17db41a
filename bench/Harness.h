// Interleaved timing and the report. Every contender of a case runs once
// per round, in an order that rotates from round to round, so that a noisy
// neighbour on a shared machine hurts all of them alike. Each contender's
// figure is the median of its rounds, shown with the slowest and the
// fastest round so that noise can be told from a change; the ratios are of
// medians.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The floor is what every reader's figure is set against; the protocol's
// floor does only what the host's calls make a decoder do (the file opened
// twice), so that ours can be judged against that too.
enum class Role { Floor, ProtocolFloor, Ours, Peer };

struct Contender {
  std::string name;
  Role role = Role::Peer;
  // "checked", or why the output was not compared; empty until set.
  std::string note;
  // False when the contender is skipped or its output was wrong.
  bool timed = false;
  std::function<void()> run;
  std::vector<double> seconds;  // one per round
};

struct BenchCase {
  std::string label;
  std::uint64_t bytes = 0;  // bytes handled by one run: of the file, or of the buffer a fill row fills
  // The unit of the rates: MB/s of file size, or GB/s of buffer for the fill rows.
  std::string unit = "MB/s";
  double unitBytes = 1e6;
  std::vector<Contender> contenders;
};

Contender SkippedContender(const std::string& name, Role role, const std::string& why);

// `beforeEach`, when set, runs before every timed call, outside the timing.
void TimeInterleaved(BenchCase& benchCase, int rounds, const std::function<void()>& beforeEach = {});
void PrintCase(const BenchCase& benchCase);
// One Markdown table of all cases (which share one unit): the fastest floor
// and, where a case has several, each floor's; the fastest protocol floor;
// for every other contender the median rate with the slowest and fastest
// round; then each of our contenders' ratio to the fastest floor and, with
// several, the worst of them; the same to the fastest protocol floor where
// it ran and, where the reference peer ran, that peer's ratio to each of
// ours (below 1: we are ahead).
void PrintSummary(const std::string& title, const std::vector<BenchCase>& cases,
                  const std::string& referencePeer = "stb_image");
