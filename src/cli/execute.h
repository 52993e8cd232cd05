#pragma once

namespace quorvane::cli {
// Runs the command tree on the process arguments; returns the exit status.
int Execute(int argc, char** argv);
}  // namespace quorvane::cli
