#include "net/open_files.h"

namespace quorvane::net {

// Windows has no per-process descriptor limit of this kind.
void raiseOpenFileLimit() {}

}  // namespace quorvane::net
