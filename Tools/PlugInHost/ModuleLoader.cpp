/*
 * Loads a plug-in module at run time, finds its exports by name and builds paths next to the
 * running executable. One of two sets of the same functions is compiled, for Windows or for
 * systems with dlopen. A handle from LoadModule serves FindExport until it goes to UnloadModule,
 * after which pointers found through it must not be used.
 */
#include "ModuleLoader.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

#include "HostText.h"

#if defined(_WIN32)

ModuleHandle LoadModule(const std::u16string& path, std::string& error) {
  HMODULE module = LoadLibraryW(HostPathOf(path).c_str());
  if (module == nullptr) error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<ModuleHandle>(module);
}

void* FindExport(ModuleHandle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) {
  // The test lets callers pass on the null handle of a failed load.
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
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

ModuleHandle LoadModule(const std::u16string& path, std::string& error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
  ModuleHandle module = dlopen(Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror may return null, which must not be assigned to a std::string.
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
  }
  return module;
}

void* FindExport(ModuleHandle module, const char* name) { return dlsym(module, name); }

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

std::u16string PathBesideExecutable(const std::u16string& fileName) {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  const std::size_t slash = path.find_last_of('/');
  // The "./" matters to dlopen, which searches the library directories for a name without a slash.
  path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  return Utf8ToUtf16(path) + fileName;
}

std::u16string NativeModuleFileName() { return u"QEL_PNM.so"; }

#endif
