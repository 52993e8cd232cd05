#pragma once
// Operating-system facilities behind one interface. platform_posix.cpp and platform_windows.cpp
// implement it; CMake compiles the one that fits. Safe to call from any thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

// The user's home directory: $HOME on POSIX, %USERPROFILE% on Windows. Unset or empty is an error.
base::Result<std::string> homeDir();

// Creates `path` and every missing parent with `mode` (owner bits, where the file system has
// modes). Directories that already exist are left as they are, mode included.
base::Status makeDirs(const std::string& path, int mode);

base::Result<std::string> readFile(const std::string& path);

// A missing file is created with `mode`; an existing one is truncated and rewritten in place and
// keeps its mode. Not atomic: a write cut short leaves a truncated file.
base::Status writeFile(const std::string& path, std::string_view data, int mode);

// The machine's own identifier as the system reports it, not trimmed: /etc/machine-id on Linux,
// the platform UUID on macOS, MachineGuid on Windows.
base::Result<std::string> hardwareID();

// Hands `url` to the default browser without a shell. It neither waits for the browser nor
// reports whether it started: callers print the address as well.
void openBrowser(const std::string& url);

}  // namespace quorvane::platform
