// The output frame pool and the parallel copy under threads, for
// ThreadSanitizer: host threads add and drop references while the decoder's
// thread takes new buffers and finally destroys the pool under them.
#include "fast_copy.h"
#include "frame_queue.h"
#include "qstest/peers.h"

#include <winsim/control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Pool = Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;

// What the decoder thread wrote into a buffer before handing it out.
struct Picture {
    CQsAlignedBuffer* buffer;
    std::uint64_t serial;
    std::uint64_t size;
};

void Stamp(const Picture& p) {
    std::memcpy(p.buffer->data(), &p.serial, sizeof p.serial);
    std::memcpy(p.buffer->data() + p.size - sizeof p.serial, &p.serial, sizeof p.serial);
}

bool Intact(const Picture& p) {
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, p.buffer->data(), sizeof head);
    std::memcpy(&tail, p.buffer->data() + p.size - sizeof tail, sizeof tail);
    return head == p.serial && tail == p.serial;
}

// One host thread: keeps up to `keep` pictures, checks that nobody rewrote
// them while it held them, and adds and drops extra references on the way.
class Host {
public:
    explicit Host(unsigned keep) : keep_(keep), thread_([this] { Run(); }) {}
    ~Host() { Stop(); }

    void Give(const Picture& p) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            inbox_.push_back(p);
        }
        wake_.notify_one();
    }

    // Releases whatever is still held and ends the thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t released = 0;
    std::uint64_t damaged = 0;

private:
    void Run() {
        std::deque<Picture> held;
        for (;;) {
            std::deque<Picture> incoming;
            bool stop = false;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return stopping_ || !inbox_.empty(); });
                incoming.swap(inbox_);
                stop = stopping_;
            }
            for (const Picture& p : incoming) {
                // A second reference taken and dropped while the decoder may be
                // releasing its own one on another thread.
                AddRefBuffer(p.buffer);
                ReleaseBuffer(p.buffer);
                held.push_back(p);
            }
            while (held.size() > (stop ? 0u : keep_)) {
                if (!Intact(held.front())) ++damaged;
                ReleaseBuffer(held.front().buffer);
                ++released;
                held.pop_front();
            }
            if (stop) return;
        }
    }

    const unsigned keep_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Picture> inbox_;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(FrameQueueStress, HostsReleaseWhileDecoderTakesAndDestroysThePool) {
    const std::int64_t baseBlocks = winsim::LiveAlignedBlocks();
    constexpr int kRounds = 3;
    constexpr std::uint64_t kPictures = 1500;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Host>> hosts;
        for (unsigned keep : {0u, 1u, 3u}) hosts.push_back(std::make_unique<Host>(keep));

        std::uint64_t handedOut = 0;
        {
            Pool pool;
            ASSERT_TRUE(pool.valid());
            CQsAlignedBuffer* current = nullptr;
            for (std::uint64_t serial = 1; serial <= kPictures; ++serial) {
                if (current) current->Release();
                current = pool.GetFrame();
                ASSERT_NE(current, nullptr);
                ASSERT_EQ(Inside(current).refCount().load(), 1);
                // Sizes that grow now and then, so blocks are replaced too.
                const std::uint64_t size = 256 + 64 * ((serial / 100) % 8);
                ASSERT_TRUE(current->EnsureCapacity(size));
                const Picture picture{current, serial, size};
                Stamp(picture);
                if (serial % 4 != 0) {
                    AddRefBuffer(current);  // the host's reference
                    hosts[serial % hosts.size()]->Give(picture);
                    ++handedOut;
                }
            }
            current->Release();
        }  // the decoder object goes while hosts still hold buffers

        std::uint64_t released = 0, damaged = 0;
        for (auto& host : hosts) {
            host->Stop();
            released += host->released;
            damaged += host->damaged;
        }
        EXPECT_EQ(released, handedOut);
        EXPECT_EQ(damaged, 0u);
        // The last release freed the pool and every buffer, on a host thread.
        EXPECT_EQ(winsim::LiveAlignedBlocks(), baseBlocks);
    }
}

// Two holders of one buffer drop their references at the same moment, one
// of them the last: the reads of the one whose drop is not the last must
// happen before the decoder writes the buffer again after the last drop
// returned it. Under ThreadSanitizer a drop with relaxed ordering shows as a
// race between those reads and the next picture's write; and the buffer
// must come back to the pool exactly once.
TEST(FrameQueueStress, ANonFinalDropRacingTheFinalOneOrdersItsReads) {
    Pool pool;
    ASSERT_TRUE(pool.valid());
    CQsAlignedBuffer* buffer = pool.GetFrame();
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(buffer->EnsureCapacity(4096));
    buffer->Release();  // the pool's only buffer, free

    constexpr int kRounds = 2000;
    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    std::atomic<std::uint64_t> mismatches{0};
    auto holder = [&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
            const Picture p{buffer, static_cast<std::uint64_t>(r) * 2 + 1, 4096};
            if (!Intact(p)) ++mismatches;  // the host reads its picture
            ReleaseBuffer(buffer);
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread a(holder), b(holder);
    for (int r = 0; r < kRounds; ++r) {
        CQsAlignedBuffer* taken = pool.GetFrame();
        ASSERT_EQ(taken, buffer) << "the buffer did not come back to the pool, or came back twice";
        ASSERT_EQ(Inside(taken).refCount().load(), 1);
        Stamp(Picture{taken, static_cast<std::uint64_t>(r) * 2 + 1, 4096});  // the decoder writes
        AddRefBuffer(taken);  // two holders now
        round.store(r, std::memory_order_release);
        // Wait only for the count, not for an ordering the drops would give.
        while (done.load(std::memory_order_relaxed) < 2 * (r + 1)) std::this_thread::yield();
    }
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0u);
    // Returned once: taken, it is not in the pool a second time.
    CQsAlignedBuffer* last = pool.GetFrame();
    CQsAlignedBuffer* other = pool.GetFrame();
    EXPECT_EQ(last, buffer);
    EXPECT_NE(other, buffer);
    last->Release();
    if (other) other->Release();
}

// Several decoder threads, each with its own pool, copying planes across the
// split threshold with both routines.
TEST(ParallelCopyStress, ConcurrentSplitCopiesMatchMemcpy) {
    const std::size_t sizes[] = {262143, 262144, 262144 + 56, 262144 + 64, 2048 * 1080, 2048 * 540 + 13};
    std::atomic<int> mismatches{0};
    auto worker = [&](unsigned seed) {
        Pool pool;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t size : sizes) {
                CQsAlignedBuffer* target = pool.GetFrame();
                CQsAlignedBuffer* source = pool.GetFrame();
                // Room for the streaming tail, which reads the whole last block.
                if (!target || !source || !target->EnsureCapacity(size) || !source->EnsureCapacity(size + 16)) {
                    ++mismatches;
                    return;
                }
                for (std::size_t i = 0; i < size; ++i) source->data()[i] = static_cast<std::uint8_t>(i * seed + pass);
                const CopyRoutine routine = (pass + seed) % 2 ? &StreamingLoadCopy : CopyRoutine{&std::memcpy};
                if (ParallelCopy(target->data(), source->data(), size, routine) != target->data() ||
                    std::memcmp(target->data(), source->data(), size) != 0)
                    ++mismatches;
                target->Release();
                source->Release();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 3; ++seed) threads.emplace_back(worker, seed);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
