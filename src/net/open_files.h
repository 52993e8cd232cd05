#pragma once
// Thousands of forwarded connections need far more descriptors than the usual soft limit.

namespace quorvane::net {

// Raises the soft limit on open files to the hard limit; failures are ignored (the program still
// runs, only with fewer connections at once).
void raiseOpenFileLimit();

}  // namespace quorvane::net
