#pragma once
// Windows starts a program with one command-line string that the program splits itself; this
// builds that string so each argument arrives exactly as given.
#include <string>
#include <vector>

namespace quorvane::platform {

// Arguments joined by blanks, each quoted by the rules of CommandLineToArgvW.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace quorvane::platform
