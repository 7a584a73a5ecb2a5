// Heap allocations counted in the benchmark programs: malloc-family calls
// (also behind operator new, av_malloc and oneTBB) in the normal and
// AddressSanitizer builds, nothing under ThreadSanitizer (replacing the
// allocator does not link there); _aligned_malloc through winsim's counter.
// Include in exactly one source file of a program: it defines the
// allocator entry points.
#pragma once

#include <benchmark/benchmark.h>

#include <winsim/control.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {
std::atomic<std::uint64_t> g_heapAllocations{0};
// Called on every counted allocation while set (not reentered), so that a
// program can tell whose allocation it is, e.g. from the call stack.
std::atomic<void (*)()> g_allocationObserver{nullptr};
thread_local bool g_inObserver = false;
inline void CountHeapAllocation() {
    g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (auto observer = g_allocationObserver.load(std::memory_order_relaxed); observer && !g_inObserver) {
        g_inObserver = true;
        observer();
        g_inObserver = false;
    }
}
}  // namespace

#if defined(QS_TSAN_BUILD)
#define QS_COUNTS_HEAP 0
#elif defined(QS_SANITIZER_BUILD)
#include <sanitizer/allocator_interface.h>
#define QS_COUNTS_HEAP 1
namespace {
void CountAllocation(const volatile void*, std::size_t) { CountHeapAllocation(); }
void IgnoreFree(const volatile void*) {}
// Both hooks are required, or none is installed.
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree);
}  // namespace
#else
#define QS_COUNTS_HEAP 1
// The program's own allocator entry points, counting and then passing to
// glibc's; libraries reach them too (operator new, av_malloc, oneTBB).
extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;

void* malloc(std::size_t n) noexcept {
    CountHeapAllocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    CountHeapAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
    CountHeapAllocation();
    return __libc_realloc(p, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    CountHeapAllocation();
    void* p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
    CountHeapAllocation();
    return __libc_memalign(alignment, n);
}
}
#endif

namespace bench {

inline std::uint64_t HeapAllocations() { return g_heapAllocations.load(std::memory_order_relaxed); }
inline void SetAllocationObserver(void (*observer)()) { g_allocationObserver.store(observer); }

// Allocation counts per iteration, over the timed loop only.
class AllocationCounter {
public:
    AllocationCounter() : heap_(HeapAllocations()), aligned_(winsim::CallCount("_aligned_malloc")) {}
    void Report(benchmark::State& state) const {
        const double n = state.iterations() ? double(state.iterations()) : 1.0;
#if QS_COUNTS_HEAP
        state.counters["heap_allocs_per_iter"] = double(HeapAllocations() - heap_) / n;
#endif
        state.counters["aligned_mallocs_per_iter"] = double(winsim::CallCount("_aligned_malloc") - aligned_) / n;
    }

private:
    std::uint64_t heap_;
    std::uint64_t aligned_;
};

}  // namespace bench
