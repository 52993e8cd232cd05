#pragma once
#include <cstddef>

#include "base/error.h"

namespace quorvane::mux {

// A byte count together with the outcome: a read or write that fails part-way still reports
// how many bytes it moved.
struct IoResult {
  std::size_t count = 0;
  base::Status status;

  bool ok() const { return status.ok(); }
};

}  // namespace quorvane::mux
