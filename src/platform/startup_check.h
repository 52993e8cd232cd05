#pragma once
// Whether the program was started from the desktop file manager (a double click) instead of a
// console. Only Windows can tell; elsewhere the answer is always no.

namespace quorvane::platform {

// True when the parent process's executable file name is exactly "explorer.exe". False when the
// parent cannot be determined, so an unknown situation never blocks the program.
bool StartedFromFileManager();

}  // namespace quorvane::platform
