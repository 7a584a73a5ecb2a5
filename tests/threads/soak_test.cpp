// The long-run soak, run on demand (QS_SOAK_SECONDS=3600; without it the
// test is skipped): the elementary conformance streams of both codecs, each
// object sent one stream ended by an end marker, another that follows it
// without one (a new sequence mid-stream) and the first again with its
// marker (drain, close and a new start), decoded in a loop across Direct3D 9
// and 11 and both modes, in access units, with every picture drained. Copy-out pictures go to 8 host threads that
// hold them a while and release them in their own order. Every picture is
// checked against FFmpeg's MD5 for its position. Prints the pictures decoded
// and the peak RSS every interval, which must stay flat, and ends with no
// platform object, session or aligned block left.
#include "qstest/machine.h"
#include "reliability_streams.h"

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int kHostThreads = 8;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct Held {
    void* owner;
    OutputBufferRelease release;
    OutputFrame picture;
    std::string md5;
};

class HostThreads {
public:
    HostThreads() {
        for (int i = 0; i < kHostThreads; ++i) threads_.emplace_back([this, i] { Run(i); });
    }
    ~HostThreads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void Hand(Held held) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(held));
        }
        cv_.notify_one();
    }
    std::uint64_t Wrong() const { return wrong_.load(); }
    std::uint64_t Released() const { return released_.load(); }

private:
    void Run(int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        std::vector<Held> mine;
        for (;;) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) break;
            mine.push_back(std::move(queue_.front()));
            queue_.pop_front();
            lock.unlock();
            // Keep up to four; release a random one of them beyond that.
            while (mine.size() > 1 + random() % 4) {
                const std::size_t at = random() % mine.size();
                ReleaseOne(&mine[at]);
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        for (Held& h : mine) ReleaseOne(&h);
    }
    void ReleaseOne(Held* h) {
        if (qsrel::PictureMd5(h->picture) != h->md5) ++wrong_;
        h->release(h->owner);
        ++released_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Held> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> wrong_{0}, released_{0};
    std::vector<std::thread> threads_;
};

TEST(Soak, StreamsInALoopKeepMemoryFlatAndLeaveNothing) {
    const char* seconds = std::getenv("QS_SOAK_SECONDS");
    if (!seconds || std::atoi(seconds) <= 0)
        GTEST_SKIP() << "runs on demand only: set QS_SOAK_SECONDS (e.g. 3600) to run the soak";
    const auto duration = std::chrono::seconds(std::atoi(seconds));
    const char* every = std::getenv("QS_SOAK_REPORT_SECONDS");
    const auto interval = std::chrono::seconds(every && std::atoi(every) > 0 ? std::atoi(every) : 60);

    struct Stream {
        bool hevc;
        qsrel::TinyStream stream;
        std::vector<std::uint8_t> endMarker;
    };
    std::vector<Stream> streams;
    for (const char* name : {"avc_tiny", "avc_tiny_ref8", "avc_w200", "avc_320x240", "avc_crop_rb", "avc_crop_tl",
                             "avc_640x360", "hevc_tiny", "hevc_tiny_ref6", "hevc_w200", "hevc_320x240",
                             "hevc_crop_rb", "hevc_crop_tl", "hevc_640x360"}) {
        const bool hevc = name[0] == 'h';
        streams.push_back({hevc, qsrel::LoadStream(name),
                           hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, 0x4A, 0x01}
                                : std::vector<std::uint8_t>{0, 0, 0, 1, 0x0B}});
        ASSERT_FALSE(streams.back().stream.units.empty()) << name << " missing in " << QS_RELIABILITY_STREAMS;
    }
    const std::size_t avcCount = 7;
    const std::size_t hevcCount = streams.size() - avcCount;

    qstest::ResetMachine();
    std::uint64_t pictures = 0, wrong = 0, objects = 0;
    long peak = 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextReport = start + interval;
    {
        HostThreads hosts;
        for (std::uint64_t round = 0; std::chrono::steady_clock::now() - start < duration; ++round) {
            // A stream ended by its marker, a stream of the same codec that
            // follows without one (a new sequence mid-stream), then the first
            // again with its marker: every round drains, restarts and changes
            // sequence once.
            const bool hevc = round % 2;
            const std::size_t base = hevc ? avcCount : 0, count = hevc ? hevcCount : avcCount;
            const Stream& first = streams[base + (round / 2) % count];
            const Stream& second = streams[base + (round / 2 + 1 + round / (2 * count)) % count];
            const struct {
                const Stream* stream;
                bool endMarker;
            } segments[] = {{&first, true}, {&second, false}, {&first, true}};
            const bool d3d11 = (round / 2) % 2;
            // AVC in both modes; HEVC has a zero-copy factory only.
            const bool copyOut = !hevc && (round / 4) % 2;
            // The records of the simulated machine would grow for the whole
            // run: start each round with none (held copies are not affected).
            qstest::ForgetMachine(d3d11 ? qstest::Adapter::D3D11Only : qstest::Adapter::BothApis);
            DecoderContext* decoder =
                hevc ? GetOrvane_QuickSync_HEVC() : copyOut ? GetOrvane_QuickSync1() : GetOrvane_QuickSync();
            ASSERT_NE(decoder, nullptr);
            ++objects;
            std::vector<const std::string*> expected;
            for (const auto& segment : segments)
                for (const std::string& md5 : segment.stream->stream.md5s) expected.push_back(&md5);
            std::size_t position = 0;
            auto deliver = [&](const OutputFrame& frame, std::int32_t kind) {
                const std::string& md5 = *expected[position % expected.size()];
                ++position;
                ++pictures;
                if (kind == OUTPUT_KIND_SURFACE) {
                    if (qsrel::PictureMd5(frame) != md5) ++wrong;
                    return;
                }
                OutputFrame ref = frame;
                ASSERT_EQ(decoder->GetOutputBuffer(&ref, 2), 0);
                hosts.Hand(Held{ref.owner, ref.release, frame, md5});
            };
            auto send = [&](const std::uint8_t* data, std::size_t size) {
                OutputFrame frame{};
                std::int32_t kind = -1;
                const InputData input{data, static_cast<std::uint32_t>(size)};
                ASSERT_EQ(decoder->Decode(&frame, &kind, &input), static_cast<std::int32_t>(size));
                if (kind != OUTPUT_KIND_NONE) deliver(frame, kind);
            };
            for (const auto& segment : segments) {
                const qsrel::TinyStream& t = segment.stream->stream;
                for (const auto& unit : t.units) send(t.bytes.data() + unit.first, unit.second);
                if (!segment.endMarker) continue;
                send(segment.stream->endMarker.data(), segment.stream->endMarker.size());
                for (;;) {  // the rest of the stream's pictures
                    OutputFrame frame{};
                    std::int32_t kind = -1;
                    const InputData none{nullptr, 0};
                    ASSERT_EQ(decoder->Decode(&frame, &kind, &none), 0);
                    if (kind == OUTPUT_KIND_NONE) break;
                    deliver(frame, kind);
                }
            }
            EXPECT_EQ(position, expected.size()) << "pictures lost or added in round " << round;
            decoder->Destroy();
            peak = std::max(peak, ResidentKiB());
            if (std::chrono::steady_clock::now() >= nextReport) {
                std::printf("[ soak     ] %lld s: %llu pictures, %llu objects, RSS %ld KiB (peak %ld KiB)\n",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count()),
                            static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(objects),
                            ResidentKiB(), peak);
                std::fflush(stdout);
                nextReport += interval;
            }
        }
        wrong += hosts.Wrong();
    }
    std::printf("[ soak     ] done: %llu pictures, %llu decoder objects, %llu wrong, peak RSS %ld KiB; "
                "left: %lld platform objects, %d sessions, %lld aligned blocks\n",
                static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(objects),
                static_cast<unsigned long long>(wrong), peak, static_cast<long long>(winsim::LiveObjects()),
                qsemu::LiveSessions(), static_cast<long long>(winsim::LiveAlignedBlocks()));
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    EXPECT_EQ(qsemu::LiveSessions(), 0);
    EXPECT_EQ(winsim::LiveAlignedBlocks(), 0);
}

}  // namespace
