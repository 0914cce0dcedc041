#pragma once

namespace mirvane::testing {

// Linked into an in-process test: while switched on, every C++ allocation of
// the process fails with std::bad_alloc, as when the system is out of memory.
void setAllocationsFail(bool fail);

}  // namespace mirvane::testing
