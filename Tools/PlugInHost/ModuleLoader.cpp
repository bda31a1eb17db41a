/*
 * Turns a module path into a loaded library and answers questions about it, with one set of
 * functions over the Win32 loader and another, chosen by _WIN32, over dlopen. LoadModule passes
 * the path through AbsolutePath and returns the system's handle, which the caller hands to
 * FindExport, LoadedModulePath or ModuleVersionBlock and at last to UnloadModule. Addresses from
 * FindExport must not be used after that. No state is kept here between calls.
 */
#include "ModuleLoader.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#endif

#include "HostFiles.h"
#include "HostText.h"

#if defined(_WIN32)

namespace {

// The loader's two usual refusals in words; the rest as the system words them.
std::string LoadErrorText(DWORD code) {
  switch (code) {
    case ERROR_MOD_NOT_FOUND: return "the system found no module there, or not a DLL that it needs (error 126)";
    case ERROR_BAD_EXE_FORMAT:
      return "the file is not a 64-bit Windows DLL: a 32-bit one, another kind of file, or a damaged copy (error 193)";
    default: return SystemErrorText(code);
  }
}

}  // namespace

std::u16string AbsolutePath(const std::u16string& path) {
  const HostPath given = HostPathOf(path);
  // With no buffer the call returns the size including the final zero, the second call the length
  // without it: C:\a\m.dll gives 11, then 10. A second result of 11 or more means the path outgrew
  // the buffer in between, and the path is returned as given.
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  return Utf16Of(HostText(full.data(), length));
}

ModuleHandle LoadModule(const std::u16string& path, std::string& error) {
  // With an absolute path the altered search order looks for the module's
  // own imports in its folder, not in the host's.
  HMODULE module = LoadLibraryExW(HostPathOf(AbsolutePath(path)).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) error = LoadErrorText(GetLastError());
  return reinterpret_cast<ModuleHandle>(module);
}

void* FindExport(ModuleHandle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

std::u16string LoadedModulePath(ModuleHandle module) {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer, 32768);
  // A path that does not fit is cut and reported as the full buffer size, so 32768 counts as
  // failure too.
  if (length == 0 || length >= 32768) return {};
  return Utf16Of(HostText(buffer, length));
}

bool ModuleVersionBlock(ModuleHandle module, std::string& bytes) {
  const HMODULE handle = static_cast<HMODULE>(module);
  HRSRC resource = FindResourceW(handle, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
  if (resource == nullptr) return false;
  HGLOBAL loaded = LoadResource(handle, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(handle, resource);
  if (data == nullptr || size == 0) return false;
  // The resource's memory belongs to the module; the copy stays valid after UnloadModule.
  bytes.assign(static_cast<const char*>(data), size);
  return true;
}

std::u16string PathBesideExecutable(const std::u16string& fileName) {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  std::u16string path = Utf16Of(HostText(buffer, length));
  const std::size_t slash = path.find_last_of(u"\\/");
  return (slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1)) + fileName;
}

std::u16string NativeModuleFileName() { return u"QEL_PNM.dll"; }

#else

namespace {

// An absolute path without its "." and ".." parts and doubled slashes,
// taken out by the text, as Windows does; a final slash stays.
std::u16string WithoutDots(const std::u16string& path) {
  // Built part by part: /a/./b/../c/ grows to /a, /a/b, back to /a, then /a/c, and gets its final
  // slash after the loop. A ".." at the root removes nothing.
  std::u16string result;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(start, end - start);
    if (part == u"..")
      result.erase(result.empty() ? 0 : result.rfind(u'/'));
    else if (!part.empty() && part != u".")
      result += u"/" + part;
    start = end + 1;
  }
  // An empty result is the root, as from /a/.. here. back() needs a path that is not empty, which
  // AbsolutePath ensures.
  if (result.empty() || path.back() == u'/') result += u'/';
  return result;
}

}  // namespace

std::u16string AbsolutePath(const std::u16string& path) {
  if (path.empty()) return path;
  if (path[0] == u'/') return WithoutDots(path);
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return WithoutDots(Utf8ToUtf16(folder) + u"/" + path);
}

// RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
// module's symbols from libraries loaded after it.
ModuleHandle LoadModule(const std::u16string& path, std::string& error) {
  // A name without a slash would be searched for on the library path.
  ModuleHandle module = dlopen(Utf16ToUtf8(AbsolutePath(path)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; a null must not reach
    // the string.
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
  }
  return module;
}

void* FindExport(ModuleHandle module, const char* name) { return dlsym(module, name); }

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

std::u16string LoadedModulePath(ModuleHandle module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
  return Utf8ToUtf16(map->l_name);
}

bool ModuleVersionBlock(ModuleHandle, std::string&) { return false; }

std::u16string PathBesideExecutable(const std::u16string& fileName) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no final zero, so the string is built from the length. If it fails, the folder
  // becomes "./".
  std::string path = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  const std::size_t slash = path.find_last_of('/');
  path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  return Utf8ToUtf16(path) + fileName;
}

std::u16string NativeModuleFileName() { return u"QEL_PNM.so"; }

#endif
