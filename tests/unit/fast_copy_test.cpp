// The plane copy against memcpy: how ParallelCopy splits a range (seen through
// a routine that records its calls), and the bytes each routine writes over a
// table of counts and alignments, with guard bytes around the destination.
#include "fast_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Memory of exactly `size` bytes at a 64-byte boundary, so that AddressSanitizer
// sees any read past the end.
class AlignedBlock {
public:
    // A size of 0 still requests one byte, because posix_memalign may return null for an empty
    // request. A failed allocation leaves get() null, so callers check it before use.
    explicit AlignedBlock(std::size_t size) : size_(size) {
        void* block = nullptr;
        if (posix_memalign(&block, 64, std::max<std::size_t>(size, 1)) != 0) block = nullptr;
        bytes_ = static_cast<std::uint8_t*>(block);
    }
    ~AlignedBlock() { std::free(bytes_); }
    // The destructor frees the block, so a copy would free the same memory twice.
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    std::uint8_t* get() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::uint8_t* bytes_;
};

// Masks processor features for one scope, then restores them all.
class ScopedCpuFlagsMask {
public:
    explicit ScopedCpuFlagsMask(unsigned mask) { SetCpuFlagsMask(mask); }
    // Sets the full mask, not the one in force before, so these scopes must not be nested: leaving
    // an inner one would also lift the outer one.
    ~ScopedCpuFlagsMask() { SetCpuFlagsMask(~0u); }
    ScopedCpuFlagsMask(const ScopedCpuFlagsMask&) = delete;
    ScopedCpuFlagsMask& operator=(const ScopedCpuFlagsMask&) = delete;
};

// Asks the compiler's own detection instead of CpuFlags(), so that the flag tests compare two
// separate answers.
unsigned ProcessorFlags() {
    return __builtin_cpu_supports("sse4.1") ? unsigned{kCpuFlagSse41} : 0u;
}

// A copy routine that records where each call starts, relative to the
// destination and source that the test registered, and copies like memcpy.
struct Call {
    std::ptrdiff_t dstOffset;
    std::ptrdiff_t srcOffset;
    std::size_t count;
    // The destination offset alone is enough to sort by, since the pieces of one split copy start
    // at different places.
    bool operator<(const Call& other) const { return dstOffset < other.dstOffset; }
    bool operator==(const Call& other) const {
        return dstOffset == other.dstOffset && srcOffset == other.srcOffset && count == other.count;
    }
};

// Global because a copy routine has memcpy's signature, which leaves no argument for a context
// pointer. The lock guards the list when pieces are copied on different threads.
struct Recorder {
    std::mutex lock;
    const std::uint8_t* dst = nullptr;
    const std::uint8_t* src = nullptr;
    std::vector<Call> calls;
} g_recorder;

void* RecordingCopy(void* dst, const void* src, std::size_t count) {
    {
        std::lock_guard<std::mutex> hold(g_recorder.lock);
        // The offsets mean something only if both pointers lie in the buffers last given to
        // StartRecording, so that call has to come first.
        g_recorder.calls.push_back({static_cast<std::uint8_t*>(dst) - g_recorder.dst,
                                    static_cast<const std::uint8_t*>(src) - g_recorder.src, count});
    }
    // Runs outside the lock, so one piece's copy does not hold up another's.
    return std::memcpy(dst, src, count);
}

void StartRecording(const void* dst, const void* src) {
    std::lock_guard<std::mutex> hold(g_recorder.lock);
    g_recorder.dst = static_cast<const std::uint8_t*>(dst);
    g_recorder.src = static_cast<const std::uint8_t*>(src);
    g_recorder.calls.clear();
}

std::vector<Call> RecordedCalls() {
    std::lock_guard<std::mutex> hold(g_recorder.lock);
    std::vector<Call> calls = g_recorder.calls;
    // Calls from different threads may be recorded in either order; sorting makes the list
    // comparable with a fixed expectation.
    std::sort(calls.begin(), calls.end());
    return calls;
}

// From 262144 bytes up, the first piece is half the count rounded down to a multiple of 32 and the
// second takes the rest. For 262200 the half is 131100, which rounds down to 131072 and leaves
// 131128. A count of 0 still makes one call.
TEST(ParallelCopyTest, SplitsLargeRangesIntoTwoPiecesAtAMultipleOf32) {
    struct Case {
        std::size_t count;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {0, {{0, 0, 0}}},
        {1000, {{0, 0, 1000}}},
        {262143, {{0, 0, 262143}}},
        {262144, {{0, 0, 131072}, {131072, 131072, 131072}}},
        {262144 + 64, {{0, 0, 131072 + 32}, {131072 + 32, 131072 + 32, 131072 + 32}}},
        {262144 + 56, {{0, 0, 131072}, {131072, 131072, 131072 + 56}}},
        {4096 * 2160, {{0, 0, 4096 * 1080}, {4096 * 1080, 4096 * 1080, 4096 * 1080}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The extra byte is a guard behind the range, and it keeps data() non-null when the count
        // is 0, which ParallelCopy would otherwise answer with null.
        std::vector<std::uint8_t> src(c.count + 1), dst(c.count + 1, 0xEE);
        for (std::size_t i = 0; i < c.count; ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);
        StartRecording(dst.data(), src.data());
        EXPECT_EQ(ParallelCopy(dst.data(), src.data(), c.count, &RecordingCopy), dst.data());
        EXPECT_EQ(RecordedCalls(), c.calls);
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + c.count, dst.begin()));
        EXPECT_EQ(dst[c.count], 0xEE);
    }
}

TEST(FastCopyTest, NullAddressesCopyNothing) {
    std::vector<std::uint8_t> src(262144 + 16, 1), dst(262144 + 16, 0xEE);
    // Covers an empty range, a small one and one long enough to be split, since the null checks
    // must come before all three.
    for (std::size_t count : {std::size_t{0}, std::size_t{16}, std::size_t{262144}}) {
        SCOPED_TRACE(count);
        StartRecording(dst.data(), src.data());
        EXPECT_EQ(ParallelCopy(nullptr, src.data(), count, &RecordingCopy), nullptr);
        EXPECT_EQ(ParallelCopy(dst.data(), nullptr, count, &RecordingCopy), nullptr);
        EXPECT_EQ(ParallelCopy(dst.data(), src.data(), count, nullptr), nullptr);
        // Even the zero count makes no call here, whereas with valid addresses it makes one.
        EXPECT_TRUE(RecordedCalls().empty());
        EXPECT_EQ(StreamingLoadCopy(nullptr, src.data(), count), nullptr);
        EXPECT_EQ(StreamingLoadCopy(dst.data(), nullptr, count), nullptr);
        EXPECT_EQ(ParallelCopy(dst.data(), nullptr, count, &StreamingLoadCopy), nullptr);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

TEST(FastCopyTest, CpuFlagsAreTheProcessorsFeatureBits) {
    EXPECT_EQ(CpuFlags(), ProcessorFlags());
}

// A mask only removes features, and lifting it brings back what was detected.
TEST(FastCopyTest, AMaskRemovesFeaturesAndNeverAddsThem) {
    // The inverted masks also set bits for features that the processor lacks; those must not show
    // up in CpuFlags().
    for (unsigned mask : {0u, unsigned{kCpuFlagSse41}, ~unsigned{kCpuFlagSse41}, ~0u}) {
        SCOPED_TRACE(mask);
        {
            ScopedCpuFlagsMask masked(mask);
            EXPECT_EQ(CpuFlags(), ProcessorFlags() & mask);
        }
        EXPECT_EQ(CpuFlags(), ProcessorFlags());
    }
}

// How each routine is reached.
enum class Path { Streaming, StreamingWithoutSse41, ParallelStreaming, ParallelMemcpy };

const char* NameOf(Path path) {
    switch (path) {
        case Path::Streaming: return "Streaming";
        case Path::StreamingWithoutSse41: return "StreamingWithoutSse41";
        case Path::ParallelStreaming: return "ParallelStreaming";
        case Path::ParallelMemcpy: return "ParallelMemcpy";
    }
    return "Unknown";
}
// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw value.
void PrintTo(Path path, std::ostream* os) { *os << NameOf(path); }

class CopyBytesTest : public ::testing::TestWithParam<Path> {};

TEST_P(CopyBytesTest, MatchesMemcpyAndWritesOnlyTheRange) {
    const Path path = GetParam();
    const bool streaming = path == Path::Streaming || path == Path::ParallelStreaming;
    // Without SSE4.1 these paths could not exercise the streaming loads, and StreamingWithoutSse41
    // already covers the other way. The check reads the flags before the mask below changes them.
    if (streaming && (CpuFlags() & kCpuFlagSse41) == 0) GTEST_SKIP() << "the processor has no SSE4.1";
    ScopedCpuFlagsMask mask(path == Path::StreamingWithoutSse41 ? ~unsigned{kCpuFlagSse41} : ~0u);

    // Counts sit on and around multiples of 16, where block loops hand over to their tails. The
    // last, 262209, is long enough for ParallelCopy to split: 131104 bytes, then 131105, so the
    // second piece ends in an odd byte.
    const std::size_t counts[] = {0, 1, 15, 16, 17, 31, 32, 47, 48, 63, 64, 100, 4096 + 13, 262144 + 56 + 9};
    // Source and destination offsets from a 64-byte boundary: both aligned
    // (the streaming path), either one misaligned, both equally misaligned.
    const std::pair<std::size_t, std::size_t> offsets[] = {{0, 0}, {16, 48}, {1, 0}, {0, 8}, {4, 4}, {7, 13}};
    constexpr std::size_t kGuard = 64;
    constexpr std::uint8_t kCanary = 0xFF;  // never in the source pattern

    for (std::size_t count : counts) {
        for (auto [srcOffset, dstOffset] : offsets) {
            SCOPED_TRACE(::testing::Message() << "count " << count << ", src +" << srcOffset << ", dst +"
                                              << dstOffset);
            // Ends at the end of the 16-byte block that holds the last source
            // byte: the tail load may read that block, and nothing after it.
            AlignedBlock source((srcOffset + count + 15) & ~std::size_t{15});
            AlignedBlock target(kGuard + dstOffset + count + kGuard);
            ASSERT_TRUE(source.get() && target.get());
            // Values run from 0 to 250, so none equals the canary. The period of 251 is not a
            // multiple of any block size, so a block taken from the wrong place shows up as a
            // mismatch.
            for (std::size_t i = 0; i < source.size(); ++i) source.get()[i] = static_cast<std::uint8_t>(i % 251);
            // Fills the range itself as well as the guards, so a byte that the routine skips
            // differs from the source.
            std::memset(target.get(), kCanary, target.size());
            // The guard is 64 bytes long, so dst keeps its offset from the 64-byte boundary: with
            // dstOffset 48 it starts at byte 112, and 112 % 64 is 48.
            std::uint8_t* const dst = target.get() + kGuard + dstOffset;
            const std::uint8_t* const src = source.get() + srcOffset;

            void* result = nullptr;
            switch (path) {
                case Path::Streaming:
                case Path::StreamingWithoutSse41: result = StreamingLoadCopy(dst, src, count); break;
                case Path::ParallelStreaming: result = ParallelCopy(dst, src, count, &StreamingLoadCopy); break;
                case Path::ParallelMemcpy: result = ParallelCopy(dst, src, count, &std::memcpy); break;
            }
            EXPECT_EQ(result, dst);
            EXPECT_EQ(std::memcmp(dst, src, count), 0);
            EXPECT_TRUE(std::all_of(target.get(), dst, [](std::uint8_t b) { return b == kCanary; }));
            // Catches a tail written as a whole block: for a count of 17, a second full 16-byte
            // store would spill 15 bytes into this guard.
            EXPECT_TRUE(std::all_of(dst + count, target.get() + target.size(), [](std::uint8_t b) { return b == kCanary; }));
        }
    }
}

// The last argument turns each path's name into the test's suffix, so the names must be unique and
// contain only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Paths, CopyBytesTest,
                         ::testing::Values(Path::Streaming, Path::StreamingWithoutSse41, Path::ParallelStreaming,
                                           Path::ParallelMemcpy),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(NameOf(info.param)); });

}  // namespace
