# Cross build of the Windows DLL with mingw-w64. The POSIX-threads compilers
# are needed: GoogleTest does not build with the win32-threads ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Said at once, in one line, rather than as CMake's page about a compiler
# it cannot find.
foreach(tool x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres)
  find_program(pnm_mingw_tool ${tool} NO_CACHE)
  if(NOT pnm_mingw_tool)
    message(FATAL_ERROR "The cross compiler is not installed (${tool} is not on the PATH): "
                        "install the Debian package mingw-w64 (scripts/install-deps.sh does)")
  endif()
endforeach()

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# libgcc, libstdc++ and winpthread go inside each binary, so the DLL and the
# test programs import nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# ctest runs the Windows programs through Wine, in a private prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# The shipped DLL carries no debug sections.
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
