// Copy-out pictures shared with host threads while decoding goes on: one
// thread decodes (and destroys each decoder object when its stream ends)
// while several host threads take the references it hands over, add more
// with the handed-out addRef, release them in their own order, and keep
// some past Destroy. Every picture is checked against FFmpeg's decode of
// the same position at its last release: a buffer reused or freed while a
// host holds it shows as a wrong checksum, and under ThreadSanitizer as a
// race on its bytes.
#include "qstest/machine.h"
#include "qstest/test_names.h"
#include "reliability_streams.h"

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace {

struct StressCase {
    const char* name;
    bool d3d11;
    int decoderThreads;  // libavcodec's; above 1 its frame threads run too
};
void PrintTo(const StressCase& c, std::ostream* os) { qstest::PrintName(c, os); }

const StressCase kCases[] = {
    {"d3d9_single_threaded_runtime", false, 1},
    {"d3d11_frame_threaded_runtime", true, 2},
};

constexpr int kRounds = 16;         // decoder objects, one after the other
constexpr int kHostThreads = 4;
constexpr int kReferencesPerPicture = 3;

// One host reference, handed from the decoding thread to a host thread.
struct Reference {
    void* owner;
    OutputBufferAddRef addRef;
    OutputBufferRelease release;
    OutputFrame picture;
    const std::string* expectedMd5;
    int round;  // of the decoder object that made it
};

// The visible picture copied with memcpy (which ThreadSanitizer checks),
// then summed.
std::string Md5OfCopy(const OutputFrame& f) {
    std::vector<std::uint8_t> y(std::size_t(f.width) * f.height), uv(std::size_t(f.width) * (f.height / 2));
    for (std::uint32_t r = 0; r < f.height; ++r)
        std::memcpy(&y[std::size_t(r) * f.width], f.plane0 + std::ptrdiff_t(r) * f.pitch0, f.width);
    for (std::uint32_t r = 0; r < f.height / 2; ++r)
        std::memcpy(&uv[std::size_t(r) * f.width], f.plane1 + std::ptrdiff_t(r) * f.pitch1, f.width);
    OutputFrame packed = f;
    packed.plane0 = y.data();
    packed.plane1 = uv.data();
    packed.pitch0 = packed.pitch1 = static_cast<std::int32_t>(f.width);
    return qsrel::PictureMd5(packed);
}

class BufferStress : public testing::TestWithParam<StressCase> {
protected:
    void SetUp() override {
        qstest::ResetMachine(GetParam().d3d11 ? qstest::Adapter::D3D11Only : qstest::Adapter::BothApis);
        qsemu::SetDecoderThreads(GetParam().decoderThreads);
    }
    void TearDown() override { qstest::ResetMachine(); }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Reference> handed_;
    bool done_ = false;
};

TEST_P(BufferStress, HostThreadsKeepEveryPictureIntactAcrossDecodingAndDestroy) {
    const qsrel::TinyStream stream = qsrel::LoadTiny(false);
    ASSERT_FALSE(stream.units.empty()) << "test stream missing in " << QS_RELIABILITY_STREAMS;

    std::atomic<int> checked{0}, wrong{0}, extraRefs{0}, releasedAfterDestroy{0};
    std::atomic<int> destroyed{0};
    auto host = [&](unsigned seed) {
        std::mt19937 random(seed);
        std::vector<std::pair<Reference, int>> held;  // reference and the count this thread owns
        auto releaseOne = [&](std::size_t i) {
            auto& [ref, count] = held[i];
            if (count == 1) {
                if (Md5OfCopy(ref.picture) != *ref.expectedMd5) ++wrong;
                ++checked;
                if (destroyed.load() > ref.round) ++releasedAfterDestroy;
            }
            ref.release(ref.owner);
            if (--count == 0) held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        };
        for (;;) {
            Reference ref;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return done_ || !handed_.empty(); });
                if (handed_.empty()) break;
                ref = handed_.front();
                handed_.pop_front();
            }
            int count = 1;
            for (int extra = static_cast<int>(random() % 3); extra > 0; --extra) {
                EXPECT_GE(ref.addRef(ref.owner), 1);
                ++count;
                ++extraRefs;
            }
            held.emplace_back(ref, count);
            // Keep up to six references; release random ones beyond that.
            while (held.size() > 6) releaseOne(random() % held.size());
        }
        while (!held.empty()) releaseOne(random() % held.size());
    };
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) hosts.emplace_back(host, 1234u + t);

    int pictures = 0, references = 0;
    for (int round = 0; round < kRounds; ++round) {
        DecoderContext* decoder = GetOrvane_QuickSync1();
        if (!decoder) {
            ADD_FAILURE() << "no decoder object";
            break;
        }
        std::size_t index = 0;
        auto call = [&](const std::uint8_t* data, std::size_t size) {
            OutputFrame frame{};
            std::int32_t kind = -7;
            const InputData input{data, static_cast<std::uint32_t>(size)};
            ASSERT_EQ(decoder->Decode(&frame, &kind, &input), static_cast<std::int32_t>(size));
            if (kind != OUTPUT_KIND_BUFFER) return;
            ASSERT_LT(index, stream.md5s.size());
            ++pictures;
            for (int r = 0; r < kReferencesPerPicture; ++r) {
                ASSERT_EQ(decoder->GetOutputBuffer(&frame, 2), 0);
                ++references;
                std::lock_guard lock(mutex_);
                handed_.push_back(Reference{frame.owner, frame.addRef, frame.release, frame, &stream.md5s[index], round});
                ready_.notify_one();
            }
            ++index;
        };
        for (const auto& [offset, size] : stream.units) call(stream.bytes.data() + offset, size);
        for (int e = 0; e < 4; ++e) call(nullptr, 0);
        decoder->Destroy();
        ++destroyed;
    }
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : hosts) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(checked.load(), references);
    EXPECT_GT(releasedAfterDestroy.load(), 0) << "no reference outlived its decoder object";
    EXPECT_EQ(winsim::LiveAlignedBlocks(), 0);
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    EXPECT_EQ(qsemu::LiveSessions(), 0);
    std::printf("[ stress   ] %s: %d decoder objects, %d pictures, %d host threads, %d references "
                "taken, %d more added, %d checked at their last release (%d after Destroy), %d wrong\n",
                GetParam().name, kRounds, pictures, kHostThreads, references, extraRefs.load(), checked.load(),
                releasedAfterDestroy.load(), wrong.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferStress, testing::ValuesIn(kCases), qstest::ByName);

}  // namespace
