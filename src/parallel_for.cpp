// The only file that names a parallel-for facility; the rest of the plug-in
// reaches it through parallel_for.h only.
#include "parallel_for.h"

#if defined(QS_PARALLEL_FOR_STD_THREAD)
#include <thread>
#elif defined(_WIN32)
#include <ppl.h>
#else
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#endif

namespace {

void RunOnCallingThread(int first, int last, ParallelForBody body, const void* context) noexcept {
    for (int i = first; i < last; ++i) body(context, i);
}

}  // namespace

void ParallelFor(int first, int last, ParallelForBody body, const void* context) noexcept {
    if (last - first <= 1) {
        RunOnCallingThread(first, last, body, context);
        return;
    }
#if defined(QS_PARALLEL_FOR_STD_THREAD)
    // For the ThreadSanitizer build, where the uninstrumented oneTBB reports
    // races of its own, and the mingw-w64 build, which has no Concurrency
    // Runtime: the caller takes the first index, one joined thread the rest.
    try {
        std::thread worker([=] { RunOnCallingThread(first + 1, last, body, context); });
        body(context, first);
        worker.join();
    } catch (...) {
        // No thread could be started, so nothing has run yet.
        RunOnCallingThread(first, last, body, context);
    }
#else
    // The bodies do not throw, so an exception comes from the facility itself,
    // after it has waited for whatever it started; running every index again
    // is then safe (the pieces of a copy are idempotent).
    try {
#if defined(_WIN32)
        Concurrency::parallel_for(first, last, [=](int i) { body(context, i); },
                                  Concurrency::auto_partitioner());
#else
        tbb::parallel_for(first, last, [=](int i) { body(context, i); }, tbb::auto_partitioner());
#endif
    } catch (...) {
        RunOnCallingThread(first, last, body, context);
    }
#endif
}
