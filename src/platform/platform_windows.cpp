/*
 * Implements the platform interface with Win32 and the standard library. Strings are UTF-8 at the
 * interface and are converted to UTF-16 at each call with widen and narrow. startProcess runs a
 * program from the system directory by full path; it can also capture the program's standard
 * output through a pipe and wait for it to exit. hardwareID and openBrowser both use it.
 */
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/machine_id.h"
#include "platform/platform.h"

namespace quorvane::platform {
namespace {

using base::Error;
using base::Result;
using base::Status;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // Two passes: the first call, with no buffer, returns the number of UTF-16 units needed, and the
  // second fills a string of exactly that size. Empty input returns before either call.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A program in the system directory by its full path, so that nothing planted on the search
// path or in the working directory runs in its place.
std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminator, so the string holds just the
  // directory, and a backslash and the name are appended to it.
  return std::wstring(dir, n) + L"\\" + name;
}

// Closes its handle on scope exit; both null and INVALID_HANDLE_VALUE mean there is nothing to
// close.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Error lastError(const std::string& what) {
  return Error(what + ": Windows error " + std::to_string(GetLastError()));
}

// Starts `program` with `args` (args[0] is its name). With `output`, its standard output is
// collected and the call waits for its exit; without, it runs on its own.
Status startProcess(const std::wstring& program, const std::vector<std::string>& args,
                    std::string* output) {
  std::wstring cmdline = widen(windowsCommandLine(args));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (output != nullptr) {
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return lastError("pipe");
    // The pipe is created inheritable, and then the read end is made non-inheritable, so the child
    // receives only the write end.
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd.h;
    // STARTF_USESTDHANDLES makes all three handles apply, so standard input and standard error are
    // passed through from this process.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  // Handles are inherited only when capturing, and CREATE_NO_WINDOW keeps a console program from
  // opening a window.
  if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, output != nullptr,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return lastError("exec: " + narrow(program));
  }
  Handle process{pi.hProcess}, thread{pi.hThread};
  if (output == nullptr) return {};
  CloseHandle(std::exchange(writeEnd.h, nullptr));  // so the read below sees the end
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) output->append(buf, n);
  // Reading ends when the child's side of the pipe closes, usually at exit; the wait then makes
  // the exit code final.
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // A nonzero exit fails the call even though the output was collected.
  if (code != 0) return Error("exit status " + std::to_string(code));
  return {};
}

}  // namespace

Result<std::string> homeDir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  if (profile == nullptr || *profile == L'\0') return Error("%userprofile% is not defined");
  return narrow(profile);
}

// mode is ignored, and create_directories reports no error for a directory that already exists.
Status makeDirs(const std::string& path, int) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return {};
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  if (!in) return Error("open " + path + ": cannot open file");
  std::ostringstream data;
  data << in.rdbuf();
  // Only bad(), a failure of the stream itself, counts as an error; an empty file yields an empty
  // string.
  if (in.bad()) return Error("read " + path + ": read failed");
  return data.str();
}

// Windows has no owner-only mode bits to set; the file is simply not made read-only.
Status writeFile(const std::string& path, std::string_view data, int) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  if (!out) return Error("open " + path + ": cannot open file");
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered data, so the check after close also catches a write that failed
  // during that flush.
  out.close();
  if (!out) return Error("write " + path + ": write failed");
  return {};
}

Result<std::string> hardwareID() {
  std::string out;
  Status ran = startProcess(systemProgram(L"reg.exe"),
                            {"reg", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"},
                            &out);
  // A failure to run reg, or a nonzero exit from it, is wrapped here; a missing value is reported
  // by machineGuidFromReg.
  if (!ran) return Error::wrap("reg query failed", ran.error());
  return machineGuidFromReg(out);
}

// With no output pointer, startProcess neither waits for rundll32 nor reports its outcome, and the
// returned status is discarded.
void openBrowser(const std::string& url) {
  (void)startProcess(systemProgram(L"rundll32.exe"), {"rundll32", "url.dll,FileProtocolHandler", url},
                     nullptr);
}

}  // namespace quorvane::platform
