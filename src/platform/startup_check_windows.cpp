/*
 * Looks up this process and then its parent in one Toolhelp process snapshot, and compares the
 * parent's executable name with "explorer.exe" exactly, case included. If the snapshot cannot be
 * taken, or either entry is missing from it, the result is false.
 */
#include "platform/startup_check.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <optional>

namespace quorvane::platform {
namespace {

// Walks one process snapshot and returns the entry for `pid`.
std::optional<PROCESSENTRY32W> findProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  // Process32FirstW needs dwSize set to the structure's size first, or the walk fails at once.
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot, &entry)) return std::nullopt;
  do {
    if (entry.th32ProcessID == pid) return entry;
  } while (Process32NextW(snapshot, &entry));
  return std::nullopt;
}

}  // namespace

bool StartedFromFileManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool fromExplorer = false;
  if (auto self = findProcess(snapshot, GetCurrentProcessId())) {
    if (auto parent = findProcess(snapshot, self->th32ParentProcessID)) {
      fromExplorer = std::wcscmp(parent->szExeFile, L"explorer.exe") == 0;
    }
  }
  // Reached on every path once the snapshot exists, so the handle is released whatever the lookups
  // found.
  CloseHandle(snapshot);
  return fromExplorer;
}

}  // namespace quorvane::platform
