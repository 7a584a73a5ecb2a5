// Fails a chosen nothrow allocation of the test process, so that the
// plug-in's out-of-memory paths (it allocates with new (std::nothrow)) can
// be walked one allocation at a time. Throwing allocations are not affected.
#pragma once

#include <cstddef>

namespace qstest {

// The k-th next nothrow allocation (scalar or array), counted from now on
// any thread, returns null; k = 0 disarms.
void FailNthNothrowAllocation(unsigned k);
// True once the armed allocation has failed; disarms.
bool TakeNothrowFailure();
// The k-th next allocation of any form made on the calling thread fails
// (a throwing one throws std::bad_alloc); k = 0 disarms. For the paths that
// catch bad_alloc from the standard containers. Defined with the replaced
// operator new, in frame_queue_test.cpp.
void FailNthThrowingAllocationOnThisThread(unsigned k);

// The next allocation of exactly `size` bytes on this thread, throwing or
// not, fails (0 disarms). Not in ThreadSanitizer builds, which keep the
// runtime's own operator new.
void FailNextAllocationOfSize(std::size_t size);

}  // namespace qstest
