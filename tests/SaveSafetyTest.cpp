// Saving over a file that others read: a save either completes or leaves
// the old file as it was, the name never misses a file, and a decode that
// succeeds shows one whole image, the old or the new, never a mix. Both
// targets; under Wine with the DLL's own readers and replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "PlatformShared.h"
#include "SaveFixtures.h"

#if defined(_WIN32)
#include <windows.h>

#include "ModuleLoader.h"
#endif

namespace {

using SaveSafety = ModuleTest;

constexpr int kRacingSaves = 150;
#if defined(_WIN32)
// A file that anyone holds open cannot be renamed over under Wine, so a save
// that never finds a moment free of the readers within its patience is
// refused, the old file kept (on Windows 10 and later the replacement goes
// past readers that share deleting).
constexpr bool kReadersMayRefuseASave = true;
#else
constexpr bool kReadersMayRefuseASave = false;
#endif
constexpr int kReaders = 3;
// Bounds a reader's work should saves become slow; no figure is asserted.
constexpr int kMostDecodesPerReader = 20000;

TEST_F(SaveSafety, DecodesRacingSavesSeeOneWholeImage) {
  const HostPath folder = MakeTestFolder(u"race");
  const HostPath target = InFolder(folder, u"image.ppm");
  // Same size and depth, different pixels: only the pixels tell them apart.
  const TestImage images[2] = {PatternImage(256, 96, 24, 1), PatternImage(256, 96, 24, 2)};
  HostDecoded whole[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(SaveImage(images[i], target), ResultOk);
    whole[i] = QueryAndDecode(target);
    ASSERT_EQ(whole[i].decodeResult, ResultOk);
  }
  ASSERT_NE(whole[0].pixels, whole[1].pixels);

  std::atomic<bool> saving{true};
  std::vector<std::int32_t> saveResults(kRacingSaves, -1);
  std::thread saver([&] {
    for (int i = 0; i < kRacingSaves; ++i) saveResults[static_cast<std::size_t>(i)] = SaveImage(images[i % 2], target);
    saving = false;
  });
  struct Seen {
    int first = 0, second = 0, torn = 0, refused = 0;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      Seen& mine = seen[static_cast<std::size_t>(r)];
      for (int n = 0; saving && n < kMostDecodesPerReader; ++n) {
        const HostDecoded decoded = QueryAndDecode(target);
        if (decoded.decodeResult != ResultOk)
          ++mine.refused;
        else if (decoded.pixels == whole[0].pixels)
          ++mine.first;
        else if (decoded.pixels == whole[1].pixels)
          ++mine.second;
        else
          ++mine.torn;
      }
    });
  // Looks at the name without opening the file, which would hold it.
  long polls = 0, missing = 0;
  std::thread watcher([&] {
    for (; saving; ++polls) {
      std::error_code error;
      if (!std::filesystem::exists(FileSystemPath(target), error)) ++missing;
    }
  });
  saver.join();
  for (std::thread& reader : readers) reader.join();
  watcher.join();
  EXPECT_EQ(missing, 0) << "the target's name was missing in " << missing << " of " << polls << " looks";

  int refusedSaves = 0;
  for (int i = 0; i < kRacingSaves; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    const std::int32_t result = saveResults[static_cast<std::size_t>(i)];
    if (kReadersMayRefuseASave && result == ResultEncodeFailed)
      ++refusedSaves;
    else
      EXPECT_EQ(result, ResultOk);
  }
  EXPECT_LT(refusedSaves, kRacingSaves) << "no save got past the readers";
  int lastSaved = -1;
  for (int i = 0; i < kRacingSaves; ++i)
    if (saveResults[static_cast<std::size_t>(i)] == ResultOk) lastSaved = i;
  if (lastSaved >= 0) {
    EXPECT_EQ(QueryAndDecode(target).pixels, whole[lastSaved % 2].pixels)
        << "the last save that returned 0 is not in place";
  }
  for (int r = 0; r < kReaders; ++r) {
    const Seen& mine = seen[static_cast<std::size_t>(r)];
    SCOPED_TRACE("reader " + std::to_string(r) + ": " + std::to_string(mine.first) + " old, " +
                 std::to_string(mine.second) + " new, " + std::to_string(mine.refused) + " not decoded");
    EXPECT_EQ(mine.torn, 0) << "decodes that returned 0 with a mix of the two images";
  }
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"}) << "a new file was left beside the target";
}

#if defined(_WIN32)

// Another program holds the target open without letting it be deleted, so
// it cannot be replaced: where it shares writing, the save rewrites the
// target in place; where it does not, the save fails and the file stays.
TEST_F(SaveSafety, ATargetAnotherProgramHoldsOpen) {
  const Bytes original = BytesOf("P5 1 1 255\n\x7F");
  const TestImage image = PatternImage(16, 4, 24, 3);
  struct Case {
    const char* name;
    DWORD sharing;
    std::int32_t result;
    bool rewritten;
  };
  const Case cases[] = {
      {"shared for reading and writing: rewritten in place", FILE_SHARE_READ | FILE_SHARE_WRITE, ResultOk, true},
      {"shared for reading only: refused, the file kept", FILE_SHARE_READ, ResultEncodeFailed, false},
  };
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"held");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, original);
    HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::int32_t result = SaveImage(image, target);
    CloseHandle(holder);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadFileBytes(target), c.rewritten ? saved : original);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// The bytes of PatternImage(width, height, 24, seed) as the module saves it.
Bytes SavedBytes(std::int32_t width, std::int32_t height, unsigned seed) {
  const HostPath reference = TestPath(u"reference-" + Utf8ToUtf16(std::to_string(seed)) + u".ppm");
  EXPECT_EQ(SaveImage(PatternImage(width, height, 24, seed), reference), ResultOk);
  return ReadFileBytes(reference);
}

// pnm_save_loop (SaveLoop.cpp) saving over `target` in another process,
// which the test ends.
struct SaveLoop {
  PROCESS_INFORMATION process{};
  HANDLE ready = nullptr;
};

// Starts the program and waits until its first save has returned 0.
void StartSaveLoop(const HostPath& target, std::int32_t width, std::int32_t height, SaveLoop& loop) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  loop.ready = CreateEventW(&inherited, TRUE, FALSE, nullptr);
  ASSERT_NE(loop.ready, nullptr);
  const HostPath program = HostPathOf(PathBesideExecutable(u"pnm_save_loop.exe"));
  HostPath command = L"\"" + program + L"\" \"" + target + L"\" " + std::to_wstring(width) + L" " +
                     std::to_wstring(height) + L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(loop.ready));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ASSERT_NE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &loop.process),
            0)
      << "cannot start pnm_save_loop: error " << GetLastError();
  const HANDLE waited[2] = {loop.ready, loop.process.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, waited, FALSE, 60000), WAIT_OBJECT_0) << "pnm_save_loop's first save failed";
}

// Ends the program at once, wherever its save is, as a crash would.
void KillSaveLoop(SaveLoop& loop) {
  if (loop.process.hProcess != nullptr) {
    TerminateProcess(loop.process.hProcess, 9);
    WaitForSingleObject(loop.process.hProcess, INFINITE);
    CloseHandle(loop.process.hProcess);
    CloseHandle(loop.process.hThread);
  }
  if (loop.ready != nullptr) CloseHandle(loop.ready);
  loop = SaveLoop{};
}

// Holds the target open as this module's readers do (sharing deletion),
// 50 ms at a time with a moment free between, until `ended`.
void HoldNowAndThen(const HostPath& target, const std::atomic<bool>& ended) {
  while (!ended) {
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    Sleep(50);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    Sleep(1);
  }
}

// A process that saves, ended at a random moment, again and again: small
// saves, so that the moment the target is replaced is often hit, small
// saves past a reader that holds the target for a while now and then, so
// that a save is often ended while it waits, and large ones, ended midway
// through their writing. The name always holds the old file or the new
// one, whole; a temporary file left by a kill in one of the two instants
// where it bears no deletion mark is removed by the next save, so there is
// never more than one, and none after a save.
TEST_F(SaveSafety, AProcessEndedAtAnyMomentOfASave) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    int rounds;
    DWORD longestDelayMilliseconds;
    bool readerHoldsTheTarget;
  };
  const Case cases[] = {
      {"small saves, ended around the replacement", 64, 16, 40, 8, false},
      {"small saves past a reader, ended while waiting", 64, 16, 12, 200, true},
      {"a 12 MB save, ended midway", 2048, 2048, 8, 60, false},
  };
  std::minstd_rand random(20261224);
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes images[2] = {SavedBytes(c.width, c.height, 1), SavedBytes(c.width, c.height, 2)};
    // A folder of each case's own: this process sweeps a folder it saved
    // into once in a while only, and a folder made anew under the same
    // name counts as the same.
    const HostPath folder = MakeTestFolder(u"ended-" + Utf8ToUtf16(std::to_string(++caseNumber)));
    const HostPath target = InFolder(folder, u"image.ppm");
    int strays = 0;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      SaveLoop loop;
      StartSaveLoop(target, c.width, c.height, loop);
      std::atomic<bool> ended{false};
      std::thread reader;
      if (c.readerHoldsTheTarget) reader = std::thread([&] { HoldNowAndThen(target, ended); });
      Sleep(static_cast<DWORD>(random() % (c.longestDelayMilliseconds + 1)));
      KillSaveLoop(loop);
      ended = true;
      if (reader.joinable()) reader.join();
      const Bytes left = ReadFileBytes(target);
      EXPECT_TRUE(left == images[0] || left == images[1])
          << "the name holds " << left.size() << " bytes that are neither image";
      const std::vector<std::string> entries = FolderEntries(folder);
      const bool onlyTheTarget = entries == std::vector<std::string>{"image.ppm"};
      strays += onlyTheTarget ? 0 : 1;
      ASSERT_TRUE(onlyTheTarget ||
                  (entries.size() == 2 && entries[0].starts_with(".QEL_PNM-") && entries[1] == "image.ppm"))
          << "left in the folder: " << testing::PrintToString(entries);
    }
    std::printf("%s: %d of %d rounds left a temporary file, removed by the next save\n", c.name, strays, c.rounds);
    EXPECT_EQ(SaveImage(PatternImage(c.width, c.height, 24, 1), target), ResultOk);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// A temporary name that bears the module's mark, as the sweep of what dead
// saves left recognises it: half of the number follows from the other half.
// Stored strays rely on it, so it is spelled here as saves have made it.
std::string MarkedTemporaryName(std::uint32_t unique) {
  using platform_shared::SplitMix64;
  char name[platform_shared::kTemporaryNameLength + 1]{};
  platform_shared::WriteTemporaryName(name, (SplitMix64(unique ^ 0x51454C5F504E4D2Du) & 0xFFFFFFFF00000000u) | unique);
  return name;
}

// Files of the user's own whose names look like the module's temporary
// files, some of them bearing its mark (a note, a PNM file of another
// maker, images the module saved that the user then copied or moved
// there): the sweep of those that dead saves left takes only marked files
// that a save left, so all of these stay.
TEST_F(SaveSafety, AUsersFileNamedLikeATemporaryOne) {
  const std::string marked[] = {MarkedTemporaryName(7), MarkedTemporaryName(0x89ABCDEFu), MarkedTemporaryName(0x1234u),
                                MarkedTemporaryName(0xFEDCBA98u)};
  const std::string names[] = {".QEL_PNM-0123456789abcdef.tmp",
                               ".QEL_PNM-0000000000000000.tmp",
                               ".QEL_PNM-ffffffffffffffff.tmp",
                               marked[0],
                               marked[1],
                               marked[2],
                               marked[3]};
  const Bytes mine = BytesOf("the user's own");
  const HostPath folder = MakeTestFolder(u"look-alike");
  for (std::size_t i = 0; i < 5; ++i) WriteFileBytes(InFolder(folder, Utf8ToUtf16(names[i])), mine);
  WriteFileBytes(InFolder(folder, Utf8ToUtf16(marked[1])), BytesOf("P6\n# made elsewhere\n1 1 255\n\1\2\3"));
  // Saved elsewhere, then copied (as the system copies, times and all) and moved.
  const HostPath savedElsewhere = MakeTestFolder(u"saved-elsewhere");
  const HostPath copied = InFolder(savedElsewhere, u"copied.ppm");
  const HostPath moved = InFolder(savedElsewhere, u"moved.ppm");
  ASSERT_EQ(SaveImage(PatternImage(8, 2, 24, 5), copied), ResultOk);
  ASSERT_EQ(SaveImage(PatternImage(8, 2, 24, 6), moved), ResultOk);
  ASSERT_NE(CopyFileW(copied.c_str(), InFolder(folder, Utf8ToUtf16(marked[2])).c_str(), TRUE), 0);
  ASSERT_NE(MoveFileW(moved.c_str(), InFolder(folder, Utf8ToUtf16(marked[3])).c_str()), 0);
  ASSERT_EQ(SaveImage(PatternImage(8, 2, 24, 1), InFolder(folder, u"image.ppm")), ResultOk);
  for (const std::string& name : names) EXPECT_TRUE(FileExists(InFolder(folder, Utf8ToUtf16(name)))) << name;
  EXPECT_EQ(ReadFileBytes(InFolder(folder, Utf8ToUtf16(names[0]))), mine);
  EXPECT_EQ(ReadFileBytes(InFolder(folder, Utf8ToUtf16(marked[2]))), SavedBytes(8, 2, 5));
  EXPECT_EQ(ReadFileBytes(InFolder(folder, Utf8ToUtf16(marked[3]))), SavedBytes(8, 2, 6));
  std::vector<std::string> expected(std::begin(names), std::end(names));
  expected.push_back("image.ppm");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(folder), expected);
}

// A file as a save killed in its rename leaves it (a marked name, a saved
// image, the access time a save gives its file) in a folder where another
// program planted twice as many names like temporary ones as a sweep
// lists: saves there go on, and the file is removed by the first save of a
// later process once the planted names are gone.
TEST_F(SaveSafety, AStrayBeyondTheListedEntriesIsRemovedByALaterSave) {
  const HostPath folder = MakeTestFolder(u"planted");
  const HostPath target = InFolder(folder, u"image.ppm");
  WriteFileBytes(target, SavedBytes(8, 2, 1));
  constexpr int kPlanted = 2 * platform_shared::kListedEntries;
  std::vector<HostPath> planted;
  for (int i = 0; i < kPlanted; ++i) {
    char name[platform_shared::kTemporaryNameLength + 1]{};
    platform_shared::WriteTemporaryName(name, static_cast<std::uint64_t>(i) + 1);
    planted.push_back(InFolder(folder, Utf8ToUtf16(name)));
    WriteFileBytes(planted.back(), Bytes{});
  }
  const HostPath stray = InFolder(folder, Utf8ToUtf16(MarkedTemporaryName(0x5EEDu)));
  WriteFileBytes(stray, SavedBytes(8, 2, 2));
  {
    HANDLE file =
        CreateFileW(stray.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic{};
    basic.LastAccessTime.QuadPart = (platform_shared::kUnfinishedAccessSeconds + 11644473600) * 10000000;
    EXPECT_NE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic), 0);
    CloseHandle(file);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "with the planted names" : "once they are gone");
    SaveLoop loop;
    StartSaveLoop(target, 8, 2, loop);
    KillSaveLoop(loop);
    for (const HostPath& name : planted) DeleteFileW(name.c_str());
  }
  EXPECT_FALSE(FileExists(stray)) << "the stray stayed";
  const Bytes left = ReadFileBytes(target);
  EXPECT_TRUE(left == SavedBytes(8, 2, 1) || left == SavedBytes(8, 2, 2));
}

// Two saves racing while a reader that shares deleting, as this module's
// do, holds the target for a while: each save returns 0 or, when the reader
// outlasts its patience, 405 with the file as it was; the target then holds
// the image of a save that returned 0 (or the old one), and nothing else is
// left in the folder.
TEST_F(SaveSafety, RacingSavesWhileAReaderHoldsTheTarget) {
  const Bytes old = BytesOf("P5 1 1 255\n\x7F");
  const Bytes images[2] = {SavedBytes(32, 8, 1), SavedBytes(32, 8, 2)};
  const DWORD holdMilliseconds[] = {0, 0, 5, 20, 100, 400, 2500};
  for (const DWORD hold : holdMilliseconds) {
    SCOPED_TRACE("held for " + std::to_string(hold) + " ms");
    const HostPath folder = MakeTestFolder(u"held-racing");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, old);
    HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::int32_t results[2] = {-1, -1};
    std::thread savers[2];
    for (int i = 0; i < 2; ++i)
      savers[i] = std::thread([&, i] { results[i] = SaveImage(PatternImage(32, 8, 24, unsigned(i + 1)), target); });
    Sleep(hold);
    CloseHandle(reader);
    for (std::thread& saver : savers) saver.join();
    const Bytes left = ReadFileBytes(target);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("save " + std::to_string(i));
      EXPECT_TRUE(results[i] == ResultOk || results[i] == ResultEncodeFailed) << results[i];
    }
    const bool holdsASavedImage =
        (results[0] == ResultOk && left == images[0]) || (results[1] == ResultOk && left == images[1]);
    const bool noSaveLanded = results[0] != ResultOk && results[1] != ResultOk;
    EXPECT_TRUE(holdsASavedImage || (noSaveLanded && left == old))
        << "results " << results[0] << " and " << results[1] << ", the target holds " << left.size() << " bytes";
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// The names in a folder, sorted, as the system lists them: the C++
// runtime's own listing does not reach past MAX_PATH.
std::vector<std::string> SystemFolderEntries(const HostPath& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  EXPECT_NE(search, INVALID_HANDLE_VALUE) << "cannot list the folder: error " << GetLastError();
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8Of(name));
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// A target whose full path is longer than MAX_PATH, and so is its
// temporary file's: saved anew, replaced, read back.
TEST_F(SaveSafety, ATargetWithALongPath) {
  const HostPath top = MakeTestFolder(u"long");
  HostPath folder = top;
  for (int level = 0; level < 3; ++level) folder = InFolder(folder, std::u16string(100, u'd'));
  std::error_code error;
  std::filesystem::create_directories(FileSystemPath(folder), error);
  ASSERT_FALSE(error) << error.message();
  const HostPath target = InFolder(folder, u"image.ppm");
  wchar_t full[1024];
  ASSERT_GT(GetFullPathNameW(target.c_str(), 1024, full, nullptr), DWORD{MAX_PATH});
  for (unsigned seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed == 1 ? "a new file" : "over the file");
    EXPECT_EQ(SaveImage(PatternImage(16, 4, 24, seed), target), ResultOk);
    EXPECT_EQ(ReadFileBytes(target), SavedBytes(16, 4, seed));
    EXPECT_EQ(SystemFolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// The temporary files in the user's temporary folder.
std::vector<std::string> TemporariesInTheUserFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  EXPECT_GT(length, 0u);
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((std::wstring(folder, length) + L".QEL_PNM-*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(Utf8Of(found.cFileName));
  while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Run by the wine_closed_folder test, in a folder of 256 KiB that takes no
// new file while its image.ppm stays writable: the image is made in the
// user's temporary folder and copied over the target once whole, the target
// grown first or cut after; an image the disk has no room for fails before
// a byte of the target changes; a new file there is refused.
TEST_F(SaveSafety, AFolderThatTakesNoNewFile) {
  wchar_t closed[MAX_PATH];
  if (GetEnvironmentVariableW(L"PNM_CLOSED_FOLDER", closed, MAX_PATH) == 0)
    GTEST_SKIP() << "runs only under the wine_closed_folder test";
  const HostPath folder = closed;
  const HostPath target = InFolder(folder, u"image.ppm");
  const std::vector<std::string> temporaries = TemporariesInTheUserFolder();
  struct Case {
    const char* name;
    std::int32_t oldWidth, newWidth;
  };
  for (const Case& c : {Case{"growing the file", 4, 64}, Case{"shrinking the file", 64, 4}}) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(target, SavedBytes(c.oldWidth, 16, 1));
    EXPECT_EQ(SaveImage(PatternImage(c.newWidth, 16, 24, 2), target), ResultOk);
    EXPECT_EQ(ReadFileBytes(target), SavedBytes(c.newWidth, 16, 2));
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
  const Bytes kept = ReadFileBytes(target);
  EXPECT_EQ(SaveImage(PatternImage(512, 256, 24, 3), target), ResultEncodeFailed) << "393 KB on a 256 KiB disk";
  EXPECT_EQ(ReadFileBytes(target), kept);
  EXPECT_EQ(SaveImage(PatternImage(4, 4, 24, 2), InFolder(folder, u"new.ppm")), ResultOpenWriteFailed);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  EXPECT_EQ(TemporariesInTheUserFolder(), temporaries);
}

// Run by the wine_full_folder test, in a folder whose file system has no
// inode left: the new file's creation fails for want of room (the system's
// ERROR_DISK_FULL), so the save fails with 405, not with the 104 of a
// folder closed to the user, for a replacement and for a new file, and
// changes and leaves nothing.
TEST_F(SaveSafety, AFolderWithNoRoomForANewFile) {
  wchar_t full[MAX_PATH];
  if (GetEnvironmentVariableW(L"PNM_FULL_FOLDER", full, MAX_PATH) == 0)
    GTEST_SKIP() << "runs only under the wine_full_folder test";
  const HostPath folder = full;
  const HostPath target = InFolder(folder, u"image.ppm");
  const Bytes kept = ReadFileBytes(target);
  EXPECT_EQ(SaveImage(PatternImage(4, 4, 24, 2), target), ResultEncodeFailed);
  EXPECT_EQ(ReadFileBytes(target), kept);
  EXPECT_EQ(SaveImage(PatternImage(4, 4, 24, 2), InFolder(folder, u"new.ppm")), ResultEncodeFailed);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
}

// Run by the wine_file_size_limit test, which starts Wine under a file-size
// limit of 1 MiB (a Linux limit, inherited by the Wine process) with the
// signal it raises ignored: the DLL's writes fail midway.
TEST_F(SaveSafety, ASaveCutByAFileSizeLimit) {
  if (GetEnvironmentVariableW(L"PNM_FILE_SIZE_LIMITED", nullptr, 0) == 0)
    GTEST_SKIP() << "runs only under the wine_file_size_limit test";
  const Bytes original = BytesOf("P5 1 1 255\n\x7F");
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"over a file", true}, Case{"a new file", false}}) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"limited");
    const HostPath target = InFolder(folder, u"image.ppm");
    if (c.existing) WriteFileBytes(target, original);
    EXPECT_EQ(SaveImage(PatternImage(1024, 512, 24, 4), target), ResultEncodeFailed);
    EXPECT_EQ(FolderEntries(folder), c.existing ? std::vector<std::string>{"image.ppm"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(target), original);
    }
  }
}

#endif

}  // namespace
