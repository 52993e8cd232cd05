/*
 * Implements the platform interface with POSIX calls. Files go through raw descriptors owned by
 * FileDescriptor, and reads and writes are retried on EINTR. Failures become "op path: reason"
 * errors built from errno, so errno must still hold the failing call's value when systemError
 * runs. On macOS hardwareID runs ioreg through a pipe; elsewhere it reads machine-id files.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/machine_id.h"
#include "platform/platform.h"

extern char** environ;

namespace quorvane::platform {
namespace {

using base::Error;
using base::Result;
using base::Status;

// "open /path: no such file or directory", from errno as it stands.
Error systemError(std::string_view op, const std::string& path) {
  std::string reason = std::strerror(errno);
  // Only the first letter is lowered, to match the error style: "No such file or directory"
  // becomes "no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + path + ": " + reason);
}

// Owns one descriptor and closes it on scope exit, so every early return closes it; a negative
// value is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failed close (a write the disk refused late) can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Reads in 4 KiB steps until a read returns 0 bytes; a read interrupted by a signal is retried
// rather than reported.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

#ifdef __APPLE__
// Runs the program at the absolute `path` and returns what it wrote to standard output.
Result<std::string> captureOutput(const char* path, char* const argv[]) {
  int fds[2];
  if (::pipe(fds) != 0) return systemError("pipe", path);
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes standard output and the read end is closed, so the
  // child holds only the end it writes to.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, readEnd.get());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, so the number is copied into
    // errno for systemError.
    errno = rc;
    return systemError("exec", path);
  }
  // The parent's copy of the write end must be closed before reading: while it is open the pipe
  // never reaches end of file, and readAll would wait forever.
  writeEnd.close();
  Result<std::string> out = readAll(readEnd.get(), path);
  int status = 0;
  // Reaps the child even when reading failed, retrying on EINTR. Death by a signal or a nonzero
  // exit fails the whole call, whatever was read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(std::string(path) + " failed");
  return out;
}
#endif

}  // namespace

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Status makeDirs(const std::string& path, int mode) {
  struct stat st {};
  // An existing directory ends the recursion with success and keeps its mode; an existing
  // non-directory fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return systemError("mkdir", path);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  // Parents are made first: "/a/b" recurses to "/a" and then "/", whose stat succeeds, while a
  // relative "a/b" stops at "a", whose parent is empty. The parent != path test stops at a path
  // that is its own parent.
  if (!parent.empty() && parent != path) {
    if (Status made = makeDirs(parent, mode); !made) return made;
  }
  // EEXIST is accepted because the directory may appear between the stat above and this mkdir.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return systemError("mkdir", path);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path);
  return readAll(fd.get(), path);
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  // The mode applies only when O_CREAT creates the file, and the process umask still clears bits
  // from it.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  if (fd.get() < 0) return systemError("open", path);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return systemError("close", path);
  return {};
}

Result<std::string> hardwareID() {
#ifdef __APPLE__
  // By absolute path, so that no program planted on the search path is run.
  const char* argv[] = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice", nullptr};
  Result<std::string> out = captureOutput("/usr/sbin/ioreg", const_cast<char* const*>(argv));
  if (!out) return out.error();
  return platformUUIDFromIoreg(*out);
#else
  // The dbus path is tried when /etc/machine-id is missing, unreadable or blank.
  return firstMachineIdFile({"/etc/machine-id", "/var/lib/dbus/machine-id"});
#endif
}

void openBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  // The launcher's chatter must not land in the middle of our own output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // In the child all three standard descriptors are opened on /dev/null, standard input
    // read-only.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  const char* argv[] = {program, url.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp, unlike posix_spawn, looks the launcher up on PATH; a failure to spawn is
  // dropped.
  int rc = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped on the side so the caller never waits and no zombie is left behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quorvane::platform
