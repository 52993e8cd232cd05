/*
 * Raises the soft open-file limit to the hard limit, ignoring any failure.
 */
#include <sys/resource.h>

#include "net/open_files.h"

namespace quorvane::net {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quorvane::net
