#include "fast_copy.h"

#include <atomic>

#include "parallel_for.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define QS_X86 1
#include <smmintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

// Only the streaming routine is compiled for SSE4.1, so that everything else
// (and the fallback path) runs on processors without it.
#if defined(QS_X86) && (defined(__GNUC__) || defined(__clang__))
#define QS_TARGET_SSE41 __attribute__((target("sse4.1")))
#else
#define QS_TARGET_SSE41
#endif

static_assert(sizeof(std::size_t) == 8, "byte counts are 64-bit");

namespace {

constexpr std::size_t kParallelThreshold = 0x40000;  // 256 KiB

unsigned DetectCpuFlags() noexcept {
#if defined(QS_X86)
#if defined(_MSC_VER)
    int regs[4] = {};
    __cpuidex(regs, 1, 0);
    const unsigned ecx = static_cast<unsigned>(regs[2]);
#else
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 1) return 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
#endif
    return ((ecx >> 19) & 1u) ? unsigned{kCpuFlagSse41} : 0u;
#else
    return 0;
#endif
}

// Static initialisation, when the library loads.
const unsigned detectedCpuFlags = DetectCpuFlags();
// Relaxed: the mask changes only between copies, and a copy that saw the old
// value would still be correct, since either path copies the same bytes.
std::atomic<unsigned> cpuFlagsMask{~0u};

#if defined(QS_X86)
// Both addresses are multiples of 16. Loads bypass the cache hierarchy where
// the memory is write-combining; stores stay ordinary so the copy lands in
// cache for whoever reads the picture next.
QS_TARGET_SSE41 void StreamingLoadBlocks(std::uint8_t* dst, const std::uint8_t* src,
                                         std::size_t count) noexcept {
    const std::size_t bulk = count & ~std::size_t{31};
    std::size_t tail = count & 31;
    // Orders earlier write-combined stores before the streaming loads.
    _mm_sfence();
    std::size_t k = 0;
    for (; k < bulk; k += 32) {
        const __m128i a = _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<std::uint8_t*>(src + k)));
        const __m128i b =
            _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<std::uint8_t*>(src + k + 16)));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + k), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + k + 16), b);
    }
    if (tail >= 16) {
        const __m128i a = _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<std::uint8_t*>(src + k)));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + k), a);
        k += 16;
        tail -= 16;
    }
    if (tail != 0) {
        // The whole aligned block holding the last bytes; it cannot cross a page.
        alignas(16) std::uint8_t last[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(last),
                        _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<std::uint8_t*>(src + k))));
        std::memcpy(dst + k, last, tail);
    }
}
#endif

}  // namespace

unsigned CpuFlags() noexcept {
    return detectedCpuFlags & cpuFlagsMask.load(std::memory_order_relaxed);
}

void SetCpuFlagsMask(unsigned mask) noexcept {
    cpuFlagsMask.store(mask, std::memory_order_relaxed);
}

void* StreamingLoadCopy(void* dst, const void* src, std::size_t count) noexcept {
    if (!dst || !src) return nullptr;
#if defined(QS_X86)
    const auto misalignment = (reinterpret_cast<std::uintptr_t>(dst) | reinterpret_cast<std::uintptr_t>(src)) & 15;
    if (misalignment == 0 && (CpuFlags() & kCpuFlagSse41) != 0) {
        StreamingLoadBlocks(static_cast<std::uint8_t*>(dst), static_cast<const std::uint8_t*>(src), count);
        return dst;
    }
#endif
    return std::memcpy(dst, src, count);
}

namespace {
std::atomic<std::uint64_t> streamingCopies{0}, memcpyCopies{0}, otherCopies{0};
}  // namespace

CopyRoutineCounts CopyRoutineUses() noexcept {
    return {streamingCopies.load(std::memory_order_relaxed), memcpyCopies.load(std::memory_order_relaxed),
            otherCopies.load(std::memory_order_relaxed)};
}

void* ParallelCopy(void* dst, const void* src, std::size_t count, CopyRoutine copy) noexcept {
    if (!dst || !src || !copy) return nullptr;
    std::atomic<std::uint64_t>& uses = copy == StreamingLoadCopy                         ? streamingCopies
                                       : copy == static_cast<CopyRoutine>(std::memcpy) ? memcpyCopies
                                                                                       : otherCopies;
    uses.fetch_add(1, std::memory_order_relaxed);
    if (count < kParallelThreshold) return copy(dst, src, count);
    // Both pieces start at the same address modulo 32 as the whole range, so the
    // routine makes the same alignment decision for each.
    const std::size_t split = (count >> 1) & ~std::size_t{31};
    const std::size_t bounds[3] = {0, split, count};
    auto* const d = static_cast<std::uint8_t*>(dst);
    auto* const s = static_cast<const std::uint8_t*>(src);
    ParallelFor(0, 2, [d, s, copy, &bounds](int i) { copy(d + bounds[i], s + bounds[i], bounds[i + 1] - bounds[i]); });
    return dst;
}
