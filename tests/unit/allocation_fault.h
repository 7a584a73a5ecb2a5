// Fails chosen allocations of the unit-test process, so that the plug-in's
// out-of-memory paths (it allocates with new (std::nothrow), and catches
// std::bad_alloc around the standard containers) can be walked one
// allocation at a time. The sites below follow winsim/fault_site.h, like the
// simulated platform's operations and the emulated runtime's entry points:
// ArmFault, FaultsFired, DisarmFault, ClearFaults, CallCount.
//
// The process's operator new is replaced for this (allocation_fault.cpp);
// ThreadSanitizer builds keep the runtime's own, and there only the nothrow
// site fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qstest {

struct AllocationSite {
    enum Kind { Nothrow, OnThisThread, OfSizeOnThisThread } kind;
    std::size_t size;
};

// Nothrow allocations, scalar or array, counted on every thread.
inline constexpr AllocationSite kNothrowAllocation{AllocationSite::Nothrow, 0};
// Every allocation made on the calling thread, of any form; a throwing one
// throws std::bad_alloc.
inline constexpr AllocationSite kAllocationOnThisThread{AllocationSite::OnThisThread, 0};
// Allocations of exactly `size` bytes on the calling thread, throwing or not.
// A thread watches one size at a time: arming another size starts afresh.
constexpr AllocationSite AllocationOfSize(std::size_t size) {
    return AllocationSite{AllocationSite::OfSizeOnThisThread, size};
}

// The k-th next allocation of the site (k >= 1) and the times - 1 after it
// fail.
void ArmFault(AllocationSite site, unsigned k, unsigned times = 1);
// Allocations of the site that an armed fault failed since it was cleared.
std::uint64_t FaultsFired(AllocationSite site);
// Drops the site's waiting faults and clears it; what FaultsFired said.
std::uint64_t DisarmFault(AllocationSite site);
// DisarmFault on the nothrow site and on the calling thread's sites.
void ClearFaults();
// Allocations the site has seen: the nothrow site since the process
// started, the calling thread's sites since the thread did (the size site:
// since its size was armed).
std::uint64_t CallCount(AllocationSite site);

}  // namespace qstest
