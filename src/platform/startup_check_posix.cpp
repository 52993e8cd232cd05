#include "platform/startup_check.h"

namespace quorvane::platform {

// No file manager on these systems starts console programs by a double click the way the
// Windows shell does, so there is nothing to warn about.
bool StartedFromFileManager() { return false; }

}  // namespace quorvane::platform
