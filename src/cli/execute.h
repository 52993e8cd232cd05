#pragma once
// The process entry of the client.

namespace quorvane::cli {

// Runs the command tree on the process arguments. On failure writes the error and the support
// line and ends the process with status 1; on success returns 0.
int Execute(int argc, char** argv);

// Flushes standard output and error, then ends the process without running static destructors
// or waiting for any thread: a debug-log mirror request still in flight must never delay the
// exit or touch objects that are being destroyed.
[[noreturn]] void exitProcess(int status);

}  // namespace quorvane::cli
