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
// addresses are multiples of 16 and sse41Supported is set. The last 1 to 15
// bytes are read through the whole 16-byte source block that holds them, so up
// to 15 bytes past the end of the source are read (never across a page).
// Null dst or src: returns null and copies nothing.
void* StreamingLoadCopy(void* dst, const void* src, std::size_t count) noexcept;

// The processor's SSE4.1 bit (CPUID leaf 1, ECX bit 19), set by static
// initialisation when the library loads. Only tests change it, and only
// while no copy runs, to reach the path without SSE4.1.
extern bool sse41Supported;

#if defined(QS_COUNT_COPY_ROUTINES)
// Calls of ParallelCopy by routine since the process started; only in the
// unit tests' build of this file, which shows which routine each memory kind
// is copied with.
struct CopyRoutineCounts {
    unsigned long long streaming;
    unsigned long long memcpy;
    unsigned long long other;
};
CopyRoutineCounts CopyRoutineUses() noexcept;
#endif
