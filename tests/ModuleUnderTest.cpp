/*
 * Loads the module on first use and looks up its exports by name. Failures are gathered into one
 * text rather than ending the run, and the fixture turns that text into a failed assertion before
 * each test body.
 */
#include "ModuleUnderTest.h"

#include <string>

#include "ModuleLoader.h"

namespace {

struct Resolution {
  ModuleExports exports{};
  std::string missing;  // why the module did not load, or the exports it lacks; empty when all are there
};

template <typename Function>
void Resolve(ModuleHandle module, const char* name, Function& function, std::string& missing) {
  // The cast takes its type from the field passed in, so the signature declared there must match
  // the export.
  function = reinterpret_cast<Function>(FindExport(module, name));
  if (function != nullptr) return;
  // Two absent exports read "the module does not export Dll_IsFormat, Dll_EncodeFormat".
  missing += missing.empty() ? "the module does not export " : ", ";
  missing += name;
}

// Loaded once; the module stays loaded for the whole test run.
const Resolution& ResolvedModule() {
  static const Resolution resolution = [] {
    Resolution r;
    std::string error;
    const ModuleHandle module = LoadModule(PathBesideExecutable(NativeModuleFileName()), error);
    // Without a module there is nothing to look up, and the value-initialised exports stay null.
    if (module == nullptr) {
      r.missing = "the module does not load: " + error;
      return r;
    }
    Resolve(module, "Dll_GetPlugInInfo", r.exports.getPlugInInfo, r.missing);
    Resolve(module, "Dll_GetPlugInFiles", r.exports.getPlugInFiles, r.missing);
    Resolve(module, "Dll_IsFormat", r.exports.isFormat, r.missing);
    Resolve(module, "Dll_GetFormatInfo", r.exports.getFormatInfo, r.missing);
    Resolve(module, "Dll_DecodeFormat", r.exports.decodeFormat, r.missing);
    Resolve(module, "Dll_DecodeFormatPreview", r.exports.decodeFormatPreview, r.missing);
    Resolve(module, "Dll_EncodeFormat", r.exports.encodeFormat, r.missing);
    return r;
  }();
  return resolution;
}

}  // namespace

const ModuleExports& Module() { return ResolvedModule().exports; }

void ModuleTest::SetUp() { ASSERT_TRUE(ResolvedModule().missing.empty()) << ResolvedModule().missing; }
