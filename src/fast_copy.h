// The copy of decoded planes into output buffers. A large plane is copied as
// two pieces at once on the parallel-for facility; surfaces in video memory
// are read with SSE4.1 streaming loads.
#pragma once

#include <cstddef>

// A routine of memcpy's form; `memcpy` itself is one.
using CopyRoutine = void* (*)(void* dst, const void* src, std::size_t count);

// Copies with `copy`: one call below 262144 bytes, otherwise two pieces split
// at (count / 2) rounded down to a multiple of 32, run concurrently. Returns
// dst when done, or null without copying when dst, src or copy is null.
void* ParallelCopy(void* dst, const void* src, std::size_t count, CopyRoutine copy) noexcept;

// memcpy through streaming loads (MOVNTDQA) and ordinary stores, for reading
// uncached (write-combining) memory. Falls back to memcpy unless both
// addresses are multiples of 16 and CpuFlags() has kCpuFlagSse41. The last 1
// to 15 bytes are read through the whole 16-byte source block that holds them,
// so up to 15 bytes past the end of the source are read (never across a page).
// Null dst or src: returns null and copies nothing.
void* StreamingLoadCopy(void* dst, const void* src, std::size_t count) noexcept;

// Processor features that choose a copy path, one bit each.
enum CpuFlag : unsigned {
    kCpuFlagSse41 = 1u << 0,  // CPUID leaf 1, ECX bit 19
};

// The features detected once when the library loads, less those removed by
// SetCpuFlagsMask.
unsigned CpuFlags() noexcept;

// For tests and benchmarks only, which run each path on one machine: from now
// on CpuFlags() is the detected features & mask, so a mask can remove
// features but never add one the processor lacks; ~0u restores them all. Call
// it only while no copy runs.
void SetCpuFlagsMask(unsigned mask) noexcept;

// Calls of ParallelCopy by routine since the process started, which shows
// tests which routine each memory kind is copied with. Relaxed counters: one
// add per plane copied.
struct CopyRoutineCounts {
    unsigned long long streaming;
    unsigned long long memcpy;
    unsigned long long other;
};
CopyRoutineCounts CopyRoutineUses() noexcept;
