// The platform's parallel-for facility over a small index range: runs
// body(context, i) for every i in [first, last), the calling thread taking
// part, and returns only when every index is done. Never throws: when the
// facility cannot start its work, the indices run on the calling thread.
#pragma once

using ParallelForBody = void (*)(const void* context, int index);

void ParallelFor(int first, int last, ParallelForBody body, const void* context) noexcept;

// Convenience for a callable; no allocation, the callable is borrowed.
template <class F>
void ParallelFor(int first, int last, const F& body) noexcept {
    ParallelFor(
        first, last, [](const void* context, int index) { (*static_cast<const F*>(context))(index); },
        &body);
}
