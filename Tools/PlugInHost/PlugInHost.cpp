// A command-line host for codec plug-ins of this interface. It drives a
// module exactly as the image application does: loads it by file path,
// resolves each export it needs by plain name, and owns every record and
// buffer it hands over.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "PlugInInterface.h"

namespace {

using GetPlugInInfoFunction = std::int32_t (*)(PlugInInfo*);
using GetPlugInFilesFunction = std::int32_t (*)(Utf16Char*, std::int32_t);

std::string FieldText(const Utf16Char* field, std::size_t capacity) {
  std::u16string text;
  for (std::size_t i = 0; i < capacity && field[i] != 0; ++i) text += static_cast<char16_t>(field[i]);
  return Utf16ToUtf8(text);
}

template <std::size_t N>
std::string FieldText(const Utf16Char (&field)[N]) {
  return FieldText(field, N);
}

// Resolves an export by its plain name, saying which one is missing.
template <typename Function>
bool Resolve(ModuleHandle module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(FindExport(module, name));
  if (function == nullptr) std::fprintf(stderr, "error: the module does not export %s\n", name);
  return function != nullptr;
}

int PrintRegistration(ModuleHandle module) {
  GetPlugInInfoFunction getInfo = nullptr;
  GetPlugInFilesFunction getFiles = nullptr;
  if (!Resolve(module, "Dll_GetPlugInInfo", getInfo) || !Resolve(module, "Dll_GetPlugInFiles", getFiles))
    return 1;
  PlugInInfo info{};
  info.interfaceVersion = kPlugInInterfaceVersion;
  if (getInfo(&info) != 1) {
    std::fprintf(stderr, "error: Dll_GetPlugInInfo refused interface version %u\n",
                 kPlugInInterfaceVersion);
    return 1;
  }
  Utf16Char files[260] = {};
  if (getFiles(files, 260) != 1) {
    std::fprintf(stderr, "error: Dll_GetPlugInFiles failed\n");
    return 1;
  }
  std::printf("format name:        %s\n", FieldText(info.formatName).c_str());
  std::printf("default extension:  %s\n", FieldText(info.defaultExtension).c_str());
  std::printf("extensions:         %s\n", FieldText(info.extensionList).c_str());
  std::printf("filter:             %s | %s\n", FieldText(info.filterDescription).c_str(),
              FieldText(info.filterPattern).c_str());
  std::printf("flags:              %u %u %u\n", info.enableFlags[0], info.enableFlags[1],
              info.enableFlags[2]);
  std::printf("version:            %s\n", FieldText(info.versionText).c_str());
  std::printf("author:             %s\n", FieldText(info.authorText).c_str());
  std::printf("web address:        %s\n", FieldText(info.webText).c_str());
  std::printf("module files:       %s\n", FieldText(files, 260).c_str());
  return 0;
}

void PrintUsage() {
  std::fprintf(stderr,
               "usage: PlugInHost MODULE COMMAND [ARGUMENTS]\n"
               "commands:\n"
               "  info    print the module's registration\n");
}

}  // namespace

int RunHost(const std::vector<std::u16string>& arguments) {
  if (arguments.size() < 3) {
    PrintUsage();
    return 2;
  }
  const std::u16string& modulePath = arguments[1];
  const std::string command = Utf16ToUtf8(arguments[2]);
  std::string error;
  ModuleHandle module = LoadModule(modulePath, error);
  if (module == nullptr) {
    std::fprintf(stderr, "error: cannot load %s: %s\n", Utf16ToUtf8(modulePath).c_str(), error.c_str());
    return 1;
  }
  int status = 2;
  if (command == "info") {
    status = PrintRegistration(module);
  } else {
    std::fprintf(stderr, "error: unknown command %s\n", command.c_str());
    PrintUsage();
  }
  UnloadModule(module);
  return status;
}
