#pragma once

namespace mirvane::testing {

// failing_allocations.cpp replaces the C++ allocation functions of the binary
// it is linked into; each such binary defines this to say whether the
// allocation being made now is to fail with std::bad_alloc, as when the
// system is out of memory.
bool allocationFailsNow();

}  // namespace mirvane::testing
