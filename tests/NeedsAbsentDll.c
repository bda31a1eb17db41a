/* A module that imports from a DLL no system has, so that loading it fails
   with the loader's error 126 although the module itself is there. */
__declspec(dllimport) int PnmAbsentFunction(void);

__declspec(dllexport) int PnmCallsTheAbsentFunction(void) { return PnmAbsentFunction(); }
