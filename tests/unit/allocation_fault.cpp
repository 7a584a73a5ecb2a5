#include "allocation_fault.h"

#include <winsim/fault_site.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

using Site = winsim::FaultSite<winsim::NoResult>;

// Constant-initialised, so that allocations made before main see them.
std::mutex g_nothrowMutex;
Site g_nothrow;
thread_local Site t_thread;
thread_local Site t_ofSize;
thread_local bool t_watching = false;
thread_local std::size_t t_watchedSize = 0;

bool NothrowFails() {
    std::lock_guard lock(g_nothrowMutex);
    return g_nothrow.Enter(nullptr);
}

// The site's state, for the calls that only touch one of them.
template <typename F>
auto OnSite(qstest::AllocationSite site, F f) {
    switch (site.kind) {
        case qstest::AllocationSite::Nothrow: {
            std::lock_guard lock(g_nothrowMutex);
            return f(g_nothrow);
        }
        case qstest::AllocationSite::OnThisThread:
            return f(t_thread);
        case qstest::AllocationSite::OfSizeOnThisThread:
            break;
    }
    if (!t_watching || site.size != t_watchedSize) {
        t_ofSize = Site{};
        t_watching = true;
        t_watchedSize = site.size;
    }
    return f(t_ofSize);
}

}  // namespace

namespace qstest {

void ArmFault(AllocationSite site, unsigned k, unsigned times) {
    OnSite(site, [&](Site& s) {
        if (!s.Arm(k, winsim::NoResult{}, times)) std::abort();  // a test that arms more than it can mean
        return 0;
    });
}

std::uint64_t FaultsFired(AllocationSite site) {
    return OnSite(site, [](Site& s) { return s.Fired(); });
}

std::uint64_t DisarmFault(AllocationSite site) {
    return OnSite(site, [](Site& s) { return s.Disarm(); });
}

void ClearFaults() {
    DisarmFault(kNothrowAllocation);
    DisarmFault(kAllocationOnThisThread);
    t_ofSize.Disarm();
}

std::uint64_t CallCount(AllocationSite site) {
    return OnSite(site, [](Site& s) { return s.Calls(); });
}

}  // namespace qstest

#if !defined(QS_TSAN_BUILD)
// Every form of the global operator new: counts the calls on each thread and
// fails what the calling thread armed. Everything else passes straight to
// malloc, so every delete may free; GCC pairs the nothrow forms with these
// deletes and warns all the same.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {

void* CountedAllocate(std::size_t size, std::size_t alignment) noexcept {
    if (t_thread.Enter(nullptr)) return nullptr;
    if (t_watching && size == t_watchedSize && t_ofSize.Enter(nullptr)) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* CountedAllocateOrThrow(std::size_t size, std::size_t alignment) {
    void* block = CountedAllocate(size, alignment);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t n) { return CountedAllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return CountedAllocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return CountedAllocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return CountedAllocateOrThrow(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return NothrowFails() ? nullptr : CountedAllocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return NothrowFails() ? nullptr : CountedAllocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAllocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAllocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#else
// ThreadSanitizer keeps its own operator new; only the nothrow site fails,
// and the memory comes from the ordinary form.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (NothrowFails()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (NothrowFails()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
#endif
