// The host's commands, behind its entry point (HostMain.cpp), which only
// turns the command line into UTF-16 arguments.
#pragma once

#include <string>
#include <vector>

// Runs the command in `arguments` (the program name first, as in argv) and
// returns the process's exit status: 0 done, 1 failed, 2 wrong usage.
int RunHost(const std::vector<std::u16string>& arguments);
