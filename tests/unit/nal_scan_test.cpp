// The scan of admitted input for end markers and parameter sets, fed in
// every chunking: whatever the pieces, the streams between the markers and
// the parameter sets each stream sent are the same.
#include "nal_scan.h"
#include "qstest/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using qstest::Cat;

struct Split {
    std::vector<Bytes> streams{Bytes{}};  // the bytes between markers, markers left out
    std::vector<Bytes> parameterSets{Bytes{}};  // sent in each stream, behind four-byte start codes
};

// Feeds the input in pieces of `piece` bytes and rebuilds what the markers
// cut; a marker whose start code began in earlier pieces takes its bytes back.
Split Scan(bool hevc, const Bytes& input, std::size_t piece) {
    NalScanner scanner(hevc);
    Split split;
    std::vector<NalScanner::Marker> markers;
    std::vector<std::vector<mfxU8>> sets;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        markers.clear();
        sets.clear();
        scanner.Scan(input.data() + at, n, &markers, &sets);
        std::size_t from = 0;
        std::size_t setsTaken = 0;
        auto takeSets = [&](std::size_t upTo) {
            for (; setsTaken < upTo; ++setsTaken) {
                Bytes& mine = split.parameterSets.back();
                mine.insert(mine.end(), sets[setsTaken].begin(), sets[setsTaken].end());
            }
        };
        for (const auto& m : markers) {
            const std::size_t cut = m.start > 0 ? static_cast<std::size_t>(m.start) : 0;
            Bytes& current = split.streams.back();
            current.insert(current.end(), input.begin() + static_cast<std::ptrdiff_t>(at + from),
                           input.begin() + static_cast<std::ptrdiff_t>(at + std::max(cut, from)));
            if (m.start < 0) current.resize(current.size() - static_cast<std::size_t>(-m.start));
            if (!m.continuation) {
                takeSets(m.parameterSetsBefore);
                split.parameterSets.emplace_back();
                split.streams.emplace_back();
            }
            from = m.end;
        }
        takeSets(sets.size());
        Bytes& current = split.streams.back();
        current.insert(current.end(), input.begin() + static_cast<std::ptrdiff_t>(at + from),
                       input.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return split;
}

Bytes WithoutTrailingZeros(Bytes bytes) {
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return bytes;
}

TEST(NalScan, MarkersAndParameterSetsInEveryChunking) {
    const Bytes code4 = {0, 0, 0, 1}, code3 = {0, 0, 1};
    struct Row {
        const char* name;
        bool hevc;
        std::vector<Bytes> parameterSets;  // NAL units, header included
        Bytes picture, marker;
    };
    const Row rows[] = {
        // SPS, PPS; an IDR slice; end of sequence.
        {"avc", false, {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x38}}, {0x65, 0x88, 0x84}, {0, 0, 0, 1, 0x0A}},
        // VPS, SPS, PPS; an IDR slice; end of bitstream, two header bytes.
        {"hevc", true, {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}, {0x26, 0x01, 0xAF},
         {0, 0, 1, 0x4A, 0x01}},
    };
    for (const Row& row : rows) {
        // Sent with mixed start codes; kept behind four-byte ones.
        auto sets = [&](std::uint8_t flip, bool kept) {
            Bytes all;
            for (std::size_t i = 0; i < row.parameterSets.size(); ++i) {
                Bytes nal = row.parameterSets[i];
                nal.back() ^= flip;
                all = Cat({all, kept || i == 0 ? code4 : code3, nal});
            }
            return all;
        };
        // Two streams: the second starts with a picture that refers to the
        // first one's parameter sets, then sends other ones of its own.
        const Bytes first = Cat({sets(0, false), code3, row.picture});
        const Bytes second = Cat({code3, row.picture, sets(0x10, false), code3, row.picture});
        const Bytes input = Cat({first, row.marker, second, row.marker});
        for (std::size_t piece : {input.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                  std::size_t{7}}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            const Split split = Scan(row.hevc, input, piece);
            ASSERT_EQ(split.streams.size(), 3u);
            // Zeros before a start code belong to no unit: a four-byte
            // marker leaves its leading zero behind.
            EXPECT_EQ(WithoutTrailingZeros(split.streams[0]), first);
            EXPECT_EQ(WithoutTrailingZeros(split.streams[1]), second);
            EXPECT_TRUE(split.streams[2].empty());
            ASSERT_EQ(split.parameterSets.size(), 3u);
            EXPECT_EQ(split.parameterSets[0], sets(0, true));
            EXPECT_EQ(split.parameterSets[1], sets(0x10, true));
            EXPECT_TRUE(split.parameterSets[2].empty());
        }
    }
}

TEST(NalScan, SequenceHeadersAndStreamsWithoutParameterSets) {
    const Bytes avc = {0x11, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(FindSequenceHeader(false, avc.data(), avc.size(), 0), 7u);
    EXPECT_EQ(FindSequenceHeader(false, avc.data(), avc.size(), 8), avc.size());
    EXPECT_FALSE(StartsWithoutParameterSets(false, avc.data(), avc.size()));
    const Bytes avcIdr = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88};
    EXPECT_TRUE(StartsWithoutParameterSets(false, avcIdr.data(), avcIdr.size()));
    // A picture that needs earlier ones is no place to start a stream.
    const Bytes avcPicture = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A};
    EXPECT_FALSE(StartsWithoutParameterSets(false, avcPicture.data(), avcPicture.size()));
    // HEVC: a VPS starts a sequence; an AUD (35) is neither.
    const Bytes hevc = {0, 0, 1, 0x46, 0x01, 0x10, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x02, 0x01};
    EXPECT_EQ(FindSequenceHeader(true, hevc.data(), hevc.size(), 0), 6u);
    EXPECT_FALSE(StartsWithoutParameterSets(true, hevc.data(), hevc.size()));
    const Bytes hevcIdr = {0, 0, 1, 0x46, 0x01, 0x10, 0, 0, 1, 0x26, 0x01, 0xD0};
    EXPECT_TRUE(StartsWithoutParameterSets(true, hevcIdr.data(), hevcIdr.size()));
    const Bytes hevcPicture = {0, 0, 1, 0x46, 0x01, 0x10, 0, 0, 1, 0x02, 0x01, 0xD0};
    EXPECT_FALSE(StartsWithoutParameterSets(true, hevcPicture.data(), hevcPicture.size()));
    const Bytes nothing = {0, 0, 1};
    EXPECT_FALSE(StartsWithoutParameterSets(true, nothing.data(), nothing.size()));
}

}  // namespace
