// The only file that names a parallel-for facility; the rest of the plug-in
// reaches it through parallel_for.h only.
//
// Windows: the Concurrency Runtime, or with mingw-w64, which has none, one
// joined std::thread per call (a persistent thread could not be joined while
// the DLL unloads under the loader lock). Elsewhere the facility is one
// persistent helper thread that sleeps on a condition variable when idle:
// a pool of workers that spin and yield after every parallel region cost a
// copy-out decode about a thousand sched_yield calls per picture, taking
// processor time from the decoder's own threads.
#include "parallel_for.h"

#if defined(_WIN32) && !defined(QS_PARALLEL_FOR_STD_THREAD)
#include <ppl.h>
#elif defined(_WIN32)
#include <thread>
#else
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define QS_PAUSE() _mm_pause()
#else
#define QS_PAUSE() ((void)0)
#endif
#endif

namespace {

void RunOnCallingThread(int first, int last, ParallelForBody body, const void* context) noexcept {
    for (int i = first; i < last; ++i) body(context, i);
}

#if !defined(_WIN32)

// Runs the indices after the first of one ParallelFor call while the caller
// runs the first. One call at a time uses it; a concurrent call runs on its
// own thread instead. When the helper has not picked the job up by the time
// the caller is done with its own index, the caller takes it back, so a busy
// machine never waits for the helper to be scheduled.
class Helper {
public:
    static Helper* Get() noexcept {
        // Joined at exit or when the library is unloaded, before its code goes.
        static Helper helper;
        return helper.thread_.joinable() ? &helper : nullptr;
    }

    bool TryRun(int first, int last, ParallelForBody body, const void* context) noexcept {
        if (!busy_.try_lock()) return false;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            job_ = Job{first + 1, last, body, context};
            state_.store(kPosted);
            wake = sleeping_;
        }
        if (wake) wakeCv_.notify_one();
        body(context, first);
        int expected = kPosted;
        if (state_.compare_exchange_strong(expected, kIdle)) {
            RunOnCallingThread(first + 1, last, body, context);
        } else {
            WaitForDone();
            state_.store(kIdle);
        }
        busy_.unlock();
        return true;
    }

private:
    enum : int { kIdle, kPosted, kRunning, kDone };
    struct Job {
        int first = 0, last = 0;
        ParallelForBody body = nullptr;
        const void* context = nullptr;
    };
    // The two pieces of a plane take about as long as each other, and the
    // chroma plane follows the luma plane at once: a short wait with PAUSE
    // saves a sleep and a wake-up in both cases. Never a yield loop.
    static constexpr auto kSpin = std::chrono::microseconds(20);

    Helper() noexcept {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            // No helper: every call runs on its caller's thread.
        }
    }

    ~Helper() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeCv_.notify_one();
        thread_.join();
    }

    template <class Ready>
    static bool SpinFor(Ready ready) noexcept {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (ready()) return true;
                QS_PAUSE();
            }
            if (std::chrono::steady_clock::now() >= until) return ready();
        }
    }

    void WaitForDone() noexcept {
        if (SpinFor([this] { return state_.load() == kDone; })) return;
        std::unique_lock lock(mutex_);
        callerWaiting_ = true;
        doneCv_.wait(lock, [this] { return state_.load() == kDone; });
        callerWaiting_ = false;
    }

    void Run() noexcept {
        for (;;) {
            if (!SpinFor([this] { return state_.load() == kPosted; })) {
                std::unique_lock lock(mutex_);
                sleeping_ = true;
                wakeCv_.wait(lock, [this] { return stopping_ || state_.load() == kPosted; });
                sleeping_ = false;
                if (stopping_) return;
            }
            int expected = kPosted;
            if (!state_.compare_exchange_strong(expected, kRunning)) continue;  // the caller took it back
            Job job;
            {
                std::lock_guard lock(mutex_);
                job = job_;
            }
            RunOnCallingThread(job.first, job.last, job.body, job.context);
            bool wake;
            {
                std::lock_guard lock(mutex_);
                state_.store(kDone);
                wake = callerWaiting_;
            }
            if (wake) doneCv_.notify_one();
        }
    }

    std::mutex busy_;  // held by the one call that uses the helper
    std::mutex mutex_;
    std::condition_variable wakeCv_;
    std::condition_variable doneCv_;
    std::atomic<int> state_{kIdle};
    // Guarded by mutex_.
    Job job_;
    bool sleeping_ = false;
    bool callerWaiting_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

#endif

}  // namespace

void ParallelFor(int first, int last, ParallelForBody body, const void* context) noexcept {
    if (last - first <= 1) {
        RunOnCallingThread(first, last, body, context);
        return;
    }
#if defined(_WIN32) && defined(QS_PARALLEL_FOR_STD_THREAD)
    try {
        std::thread worker([=] { RunOnCallingThread(first + 1, last, body, context); });
        body(context, first);
        worker.join();
    } catch (...) {
        // No thread could be started, so nothing has run yet.
        RunOnCallingThread(first, last, body, context);
    }
#elif defined(_WIN32)
    // The bodies do not throw, so an exception comes from the facility itself,
    // after it has waited for whatever it started; running every index again
    // is then safe (the pieces of a copy are idempotent).
    try {
        Concurrency::parallel_for(first, last, [=](int i) { body(context, i); }, Concurrency::auto_partitioner());
    } catch (...) {
        RunOnCallingThread(first, last, body, context);
    }
#else
    Helper* helper = Helper::Get();
    if (!helper || !helper->TryRun(first, last, body, context)) RunOnCallingThread(first, last, body, context);
#endif
}
