// Taking and returning an output buffer: FrameQueue against FFmpeg's
// AVBufferPool with buffers of the same size, on one thread, and with one
// thread taking buffers that four others release (the host's pattern). The
// hand-off channel is also measured alone, so its share can be subtracted.
//
// Every benchmark reports the heap allocations per round trip in its
// counters: malloc-family calls (also behind operator new and av_malloc) and
// _aligned_malloc calls. They are counted in the normal and AddressSanitizer
// builds; ThreadSanitizer builds count nothing. Allocations of oneTBB's own
// scalable allocator would not be seen, but nothing here uses it.
#include "bench_common.h"

#include "frame_queue.h"

#include <winsim/control.h>

extern "C" {
#include <libavutil/buffer.h>
}

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include "heap_count.h"

namespace {

using Pool = Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;
// An NV12 1920x1088 picture at pitch 2048 plus the placement slack.
constexpr std::size_t kBufferBytes = 2048 * 1088 * 3 / 2 + 4096;
constexpr int kReleasers = 4;


// The hand-off from the taking thread to the releasing threads: one bounded
// single-producer ring per releaser (no allocation after construction),
// filled in turn, so that the rings themselves do not contend.
template <class T>
class Handoff {
public:
    template <class Drop>
    explicit Handoff(Drop drop) {
        for (int i = 0; i < kReleasers; ++i)
            threads_.emplace_back([this, drop, i, &ring = rings_[i]] {
                T item;
                started_.fetch_add(1, std::memory_order_release);
                for (unsigned idle = 0;;) {
                    if (ring.pop(item)) {
                        drop(item);
                        dropped_[i].fetch_add(1, std::memory_order_release);
                        idle = 0;
                    } else if (stop_.load(std::memory_order_acquire)) {
                        while (ring.pop(item)) drop(item);
                        return;
                    } else if (++idle < 256) {
                        Pause();
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        while (started_.load(std::memory_order_acquire) != kReleasers) std::this_thread::yield();
    }
    ~Handoff() { Stop(); }
    // Returns once every item sent has been dropped.
    void Stop() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    void Send(T item) {
        auto& ring = rings_[next_];
        ++sent_[next_];
        next_ = (next_ + 1) % kReleasers;
        while (!ring.push(item)) Pause();
    }
    // Returns once every item sent so far has been dropped; the threads go on.
    void Drain() {
        for (int i = 0; i < kReleasers; ++i)
            while (dropped_[i].load(std::memory_order_acquire) != sent_[i]) Pause();
    }

private:
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    boost::lockfree::spsc_queue<T, boost::lockfree::capacity<8>> rings_[kReleasers];
    int next_ = 0;
    std::uint64_t sent_[kReleasers] = {};
    std::atomic<std::uint64_t> dropped_[kReleasers] = {};
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// Fills the pool with as many buffers (and queue nodes) as can be in flight.
void Prime(Pool& pool, int count) {
    std::vector<CQsAlignedBuffer*> out;
    for (int i = 0; i < count; ++i) {
        CQsAlignedBuffer* b = pool.GetFrame();
        if (b && b->EnsureCapacity(kBufferBytes)) out.push_back(b);
        else if (b) b->Release();
    }
    for (CQsAlignedBuffer* b : out) b->Release();
}

void Prime(AVBufferPool* pool, int count) {
    std::vector<AVBufferRef*> out;
    for (int i = 0; i < count; ++i) out.push_back(av_buffer_pool_get(pool));
    for (AVBufferRef*& b : out) av_buffer_unref(&b);
}

void BM_FrameQueue_RoundTrip(benchmark::State& state) {
    Pool pool;
    Prime(pool, 2);
    bench::AllocationCounter counter;
    for (auto _ : state) {
        CQsAlignedBuffer* b = pool.GetFrame();
        b->EnsureCapacity(kBufferBytes);
        benchmark::DoNotOptimize(b->data());
        b->Release();
    }
    counter.Report(state);
}

// The anchor: each round trip takes the pool's mutex and mallocs an AVBufferRef.
void BM_AVBufferPool_RoundTrip(benchmark::State& state) {
    AVBufferPool* pool = av_buffer_pool_init(kBufferBytes, nullptr);
    Prime(pool, 2);
    bench::AllocationCounter counter;
    for (auto _ : state) {
        AVBufferRef* b = av_buffer_pool_get(pool);
        benchmark::DoNotOptimize(b->data);
        av_buffer_unref(&b);
    }
    counter.Report(state);
    av_buffer_pool_uninit(&pool);
}

void BM_FrameQueue_FourReleasers(benchmark::State& state) {
    Pool pool;
    Prime(pool, 4 * 8 + 4);
    Handoff<CQsAlignedBuffer*> handoff([](CQsAlignedBuffer* b) { ReleaseBuffer(b); });
    bench::AllocationCounter counter;
    for (auto _ : state) {
        CQsAlignedBuffer* b = pool.GetFrame();
        b->EnsureCapacity(kBufferBytes);
        handoff.Send(b);
    }
    handoff.Drain();
    counter.Report(state);
}

void BM_AVBufferPool_FourReleasers(benchmark::State& state) {
    AVBufferPool* pool = av_buffer_pool_init(kBufferBytes, nullptr);
    Prime(pool, 4 * 8 + 4);
    Handoff<AVBufferRef*> handoff([](AVBufferRef* b) { av_buffer_unref(&b); });
    bench::AllocationCounter counter;
    for (auto _ : state) handoff.Send(av_buffer_pool_get(pool));
    handoff.Drain();
    counter.Report(state);
    av_buffer_pool_uninit(&pool);
}

void BM_Handoff_Alone(benchmark::State& state) {
    static int token;
    Handoff<int*> handoff([](int* p) { benchmark::DoNotOptimize(p); });
    bench::AllocationCounter counter;
    for (auto _ : state) handoff.Send(&token);
    handoff.Drain();
    counter.Report(state);
}

}  // namespace

BENCHMARK(BM_FrameQueue_RoundTrip)->Apply([](benchmark::internal::Benchmark* b) { bench::Configure(b); });
BENCHMARK(BM_AVBufferPool_RoundTrip)->Apply([](benchmark::internal::Benchmark* b) { bench::Configure(b); });
BENCHMARK(BM_FrameQueue_FourReleasers)->Apply([](benchmark::internal::Benchmark* b) { bench::Configure(b); });
BENCHMARK(BM_AVBufferPool_FourReleasers)->Apply([](benchmark::internal::Benchmark* b) { bench::Configure(b); });
BENCHMARK(BM_Handoff_Alone)->Apply([](benchmark::internal::Benchmark* b) { bench::Configure(b); });

int main(int argc, char** argv) {
    benchmark::AddCustomContext("buffer_bytes", std::to_string(kBufferBytes));
    benchmark::AddCustomContext("releasing_threads", std::to_string(kReleasers));
#if !QS_COUNTS_HEAP
    benchmark::AddCustomContext("heap_counts", "not counted in this build");
#endif
    return bench::Main(argc, argv);
}
