// The failing allocator on Windows: the module's import address table
// entries for the C runtime's allocators are pointed at counting wrappers,
// so that only the module's own allocations fail, and its linked-in C++
// runtime's too (its operator new calls malloc through the same entries).
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "FailingAllocator.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> sticky{false};
std::atomic<long> countdown{0};
std::atomic<bool> fired{false};
std::atomic<long> armedAt{0};  // the n of the last arming, for a crash's message

bool ThisOneFails() {
  if (!armed.load()) return false;
  const long left = --countdown;
  if (left > 0 || (left < 0 && !sticky.load())) return false;
  fired = true;
  errno = ENOMEM;
  return true;
}

// The C runtime's own functions, as the module's entries held them.
using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using AlignedMalloc = void* (*)(std::size_t, std::size_t);
using AlignedRealloc = void* (*)(void*, std::size_t, std::size_t);
using StrDup = char* (*)(const char*);
using WcsDup = wchar_t* (*)(const wchar_t*);
Malloc realMalloc = nullptr;
Calloc realCalloc = nullptr;
Realloc realRealloc = nullptr;
AlignedMalloc realAlignedMalloc = nullptr;
AlignedRealloc realAlignedRealloc = nullptr;
StrDup realStrDup = nullptr;
WcsDup realWcsDup = nullptr;

void* FailingMalloc(std::size_t size) { return ThisOneFails() ? nullptr : realMalloc(size); }
void* FailingCalloc(std::size_t count, std::size_t size) { return ThisOneFails() ? nullptr : realCalloc(count, size); }
void* FailingRealloc(void* block, std::size_t size) { return ThisOneFails() ? nullptr : realRealloc(block, size); }
void* FailingAlignedMalloc(std::size_t size, std::size_t alignment) {
  return ThisOneFails() ? nullptr : realAlignedMalloc(size, alignment);
}
void* FailingAlignedRealloc(void* block, std::size_t size, std::size_t alignment) {
  return ThisOneFails() ? nullptr : realAlignedRealloc(block, size, alignment);
}
char* FailingStrDup(const char* text) { return ThisOneFails() ? nullptr : realStrDup(text); }
wchar_t* FailingWcsDup(const wchar_t* text) { return ThisOneFails() ? nullptr : realWcsDup(text); }

// An allocator the module may import: its name, where its original goes,
// and the wrapper that takes its place.
struct Allocator {
  const char* name;
  void** original;
  void* wrapper;
};

template <typename Function>
Allocator Wrapped(const char* name, Function& original, Function wrapper) {
  return Allocator{name, reinterpret_cast<void**>(&original), reinterpret_cast<void*>(wrapper)};
}

// Allocators a module could import that no wrapper here can fail as its
// callers expect (operator new must throw): a module importing one is
// refused, rather than tested with that door left open.
constexpr const char* kUnwrappable[] = {
    "_Znwy",          "_Znay",           "_ZnwySt11align_val_t", "_ZnaySt11align_val_t",
    "??2@YAPEAX_K@Z", "??_U@YAPEAX_K@Z", "_malloc_dbg",          "_expand"};

// The C runtime's DLLs, in every form a module may import them from.
bool IsCRuntime(const char* dll) {
  return _stricmp(dll, "msvcrt.dll") == 0 || _stricmp(dll, "ucrtbase.dll") == 0 ||
         _strnicmp(dll, "api-ms-win-crt-heap-", 20) == 0 || _strnicmp(dll, "msvcr", 5) == 0;
}

bool PatchEntry(ULONG_PTR* entry, void* wrapper) {
  DWORD protection = 0;
  if (VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection) == 0) return false;
  *entry = reinterpret_cast<ULONG_PTR>(wrapper);
  DWORD unused = 0;
  VirtualProtect(entry, sizeof *entry, protection, &unused);
  return true;
}

// Points every import of `name` by the module at its wrapper. False, with
// the reason, for an import that cannot be patched or must not be left.
bool PatchImport(const char* dll, const char* name, ULONG_PTR* entry, Allocator* allocators, std::size_t count,
                 std::string& why) {
  for (const char* refused : kUnwrappable) {
    if (std::strcmp(name, refused) == 0) {
      why = std::string("the module imports ") + name + " from " + dll + ", which this test cannot fail";
      return false;
    }
  }
  if (!IsCRuntime(dll)) return true;
  for (std::size_t i = 0; i < count; ++i) {
    Allocator& allocator = allocators[i];
    if (std::strcmp(name, allocator.name) != 0) continue;
    if (*allocator.original == nullptr) *allocator.original = reinterpret_cast<void*>(*entry);
    if (PatchEntry(entry, allocator.wrapper)) return true;
    why = std::string("cannot patch the module's import of ") + name;
    return false;
  }
  return true;
}

bool PatchModule(HMODULE module, std::string& why) {
  Allocator allocators[] = {
      Wrapped("malloc", realMalloc, &FailingMalloc),
      Wrapped("calloc", realCalloc, &FailingCalloc),
      Wrapped("realloc", realRealloc, &FailingRealloc),
      Wrapped("_aligned_malloc", realAlignedMalloc, &FailingAlignedMalloc),
      Wrapped("_aligned_realloc", realAlignedRealloc, &FailingAlignedRealloc),
      Wrapped("_strdup", realStrDup, &FailingStrDup),
      Wrapped("_wcsdup", realWcsDup, &FailingWcsDup),
  };
  auto* base = reinterpret_cast<std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
  for (; imports.VirtualAddress != 0 && descriptor->Name != 0; ++descriptor) {
    const char* dll = reinterpret_cast<const char*>(base + descriptor->Name);
    const DWORD namesAt = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + namesAt);
    auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++entries) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (!PatchImport(dll, reinterpret_cast<const char*>(byName->Name), &entries->u1.Function, allocators,
                       std::size(allocators), why))
        return false;
    }
  }
  if (realMalloc != nullptr) return true;
  why = "the module imports no malloc from the C runtime: this test does not know its allocator";
  return false;
}

// A crash while a failure is armed: named with the allocation that was
// failing, and the process ended with the exception's code. Under Wine a
// process whose stack overflowed may otherwise end with code 0. Little
// stack is left after an overflow: no formatting library, one write.
LONG CALLBACK ReportCrash(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  const bool fatal = code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_ACCESS_VIOLATION ||
                     code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO;
  if (!fatal || !armed.load()) return EXCEPTION_CONTINUE_SEARCH;
  static char message[] = "\ncrash (exception 0x00000000) with allocation 0000000000 and on failing\n";
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) message[27 - i] = hex[(code >> (4 * i)) & 15u];
  unsigned long n = static_cast<unsigned long>(armedAt.load());
  for (int i = 0; i < 10; ++i, n /= 10) message[55 - i] = static_cast<char>('0' + n % 10);
  if (!sticky.load()) std::memcpy(message + 57, "alone failing ", 14);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool FailingAllocatorReady(std::string& why) {
  static std::string failure;
  static const bool patched = [] {
    HMODULE module = GetModuleHandleW(L"QEL_PNM.dll");
    AddVectoredExceptionHandler(1, &ReportCrash);
    if (module != nullptr) return PatchModule(module, failure);
    failure = "QEL_PNM.dll is not loaded";
    return false;
  }();
  if (!patched) why = failure;
  return patched;
}

void ArmAllocationFailure(long n, FailureSpan span) {
  fired = false;
  armedAt = n;
  countdown = n;
  sticky = span == FailureSpan::FromTheNthOn;
  armed = true;
}

bool DisarmAllocationFailure() {
  armed = false;
  return fired.load();
}

// The child shares this process's standard handles, so that its failures
// show in this test's output.
int RunThisProgramAgain(const std::string& filter, const char* name, const std::string& value, std::string& why) {
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    why = "cannot find the test program's own path";
    return -1;
  }
  const std::wstring wideName(name, name + std::strlen(name));
  const std::wstring wideValue(value.begin(), value.end());
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_brief=1 --gtest_filter=" +
                         std::wstring(filter.begin(), filter.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
  const BOOL started =
      CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(wideName.c_str(), nullptr);
  if (started == 0) {
    why = "cannot start the test program again: error " + std::to_string(GetLastError());
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (code <= 255) return static_cast<int>(code);
  char hexadecimal[16];
  std::snprintf(hexadecimal, sizeof hexadecimal, "0x%08lx", static_cast<unsigned long>(code));
  why = std::string("the test program ended with exception ") + hexadecimal;
  return -1;
}
