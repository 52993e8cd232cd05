/*
 * Finds the directory of the running executable through /proc/self/exe, loads the library from
 * there with dlopen, retries with the bare file name if that fails, and looks up one symbol with
 * dlsym.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "platform/dynamic_library.h"

namespace quorvane::platform {
namespace {

std::string executableDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  // Keeps the trailing slash so only the file name needs appending: "/opt/q/bin/q" gives
  // "/opt/q/bin/". A failed readlink or a path with no slash gives an empty directory, which skips
  // the first dlopen.
  return slash == std::string::npos ? "" : exe.substr(0, slash + 1);
}

}  // namespace

base::Result<void*> loadSymbolBesideExecutable(const std::string& fileName, const std::string& symbol) {
  std::string dir = executableDirectory();
  void* handle = dir.empty() ? nullptr : ::dlopen((dir + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  // A bare name goes through dlopen's own library search, and dlerror then reports the failure of
  // this second attempt.
  if (handle == nullptr) handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Error(::dlerror());
  void* address = ::dlsym(handle, symbol.c_str());
  if (address == nullptr) return base::Error(::dlerror());
  return address;
}

}  // namespace quorvane::platform
