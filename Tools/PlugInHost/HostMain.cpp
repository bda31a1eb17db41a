// The host's entry point: a wide main on Windows, so that file names reach
// the plug-in as the UTF-16 the image application would pass.
#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "PlugInHost.h"
#include "HostText.h"

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf16Of(argv[i]));
  return RunHost(arguments);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8ToUtf16(argv[i]));
  return RunHost(arguments);
}
#endif
