#include "cli/execute.h"

namespace quorvane::cli {
int Execute(int, char**) { return 0; }
}  // namespace quorvane::cli
