#pragma once
// Loading a shared library that ships beside the executable, and one symbol from it.
#include <string>

#include "base/error.h"

namespace quorvane::platform {

// Loads `fileName` from the directory of the running executable (falling back to the system's
// library search) and returns the address of `symbol`. The library stays loaded for the life of
// the process.
base::Result<void*> loadSymbolBesideExecutable(const std::string& fileName, const std::string& symbol);

}  // namespace quorvane::platform
