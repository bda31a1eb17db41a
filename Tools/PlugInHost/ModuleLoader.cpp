#include "ModuleLoader.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>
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

// Dots are taken out by the text, as Windows does.
std::u16string AbsolutePath(const std::u16string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? path : absolute.lexically_normal().u16string();
}

ModuleHandle LoadModule(const std::u16string& path, std::string& error) {
  // A name without a slash would be searched for on the library path.
  ModuleHandle module = dlopen(Utf16ToUtf8(AbsolutePath(path)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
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
  std::string path = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  const std::size_t slash = path.find_last_of('/');
  path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  return Utf8ToUtf16(path) + fileName;
}

std::u16string NativeModuleFileName() { return u"QEL_PNM.so"; }

#endif
