#include <windows.h>

#include "platform/dynamic_library.h"

namespace quorvane::platform {

base::Result<void*> loadSymbolBesideExecutable(const std::string& fileName, const std::string& symbol) {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe, n);
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  std::wstring name(fileName.begin(), fileName.end());
  // A full path only: the DLL search order would also look in the current directory.
  HMODULE module = LoadLibraryW((dir + name).c_str());
  if (module == nullptr) return base::Error("cannot load " + fileName);
  FARPROC address = GetProcAddress(module, symbol.c_str());
  if (address == nullptr) return base::Error("cannot find " + symbol + " in " + fileName);
  return reinterpret_cast<void*>(address);
}

}  // namespace quorvane::platform
