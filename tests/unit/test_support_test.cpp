// The support library's own pieces that every suite's verdicts rest on: a
// wrong access-unit cut or checksum would make other tests pass or fail for
// the wrong reason.
#include "qstest/bytes.h"
#include "qstest/picture.h"
#include "qstest/pieces.h"
#include "qstest/units.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qstest::Bytes;
using qstest::Span;

struct CutCase {
    const char* what;
    bool hevc;
    Bytes stream;
    // Start and length of each unit in bytes. Together the spans cover the stream without gaps or
    // overlaps.
    std::vector<Span> units;
    // Offset of the first slice's start code, not of its header byte. Without a slice it is the
    // length of the stream.
    std::size_t firstSlice;
};

TEST(TestSupport, AccessUnitsStartAfterEachSliceAndCoverTheStream) {
    // The flag matters because the unit type sits in different bits. H.264 uses the low five bits
    // of the header byte, so 0x65 is type 5, an IDR slice; HEVC uses the six bits below the top
    // one, so 0x26 is type 19, an IDR picture. In the first case the slice at 11 ends its unit at
    // 16, and the unit at 21 begins with the extra zero of its 4-byte start code.
    const CutCase cases[] = {
        {"H.264: parameter sets with the first picture; 4- and 3-byte start codes",
         false,
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0, 0, 1, 0x41, 0xDD, 0, 0, 0, 1, 0x41, 0xEE},
         {{0, 16}, {16, 5}, {21, 6}},
         11},
        {"H.264: an SEI and a delimiter after a slice open the next unit",
         false,
         {0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x06, 0x22, 0, 0, 1, 0x41, 0x33},
         {{0, 5}, {5, 15}},
         0},
        {"HEVC: VPS, SPS, PPS, an IDR picture, a trailing picture",
         true,
         {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01, 0xAB, 0, 0, 1, 0x02,
          0x01, 0xCD},
         {{0, 22}, {22, 6}},
         16},
        {"bytes before the first start code belong to the first unit",
         false,
         {0xFF, 0xFE, 0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x41, 0x22},
         {{0, 7}, {7, 5}},
         2},
        {"a start code with no header byte after it is not a unit",
         false,
         {0, 0, 1, 0x65, 0x11, 0, 0, 1},
         {{0, 8}},
         0},
        {"no slice: one unit, no first slice", true, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01}, {{0, 10}}, 10},
        {"nothing", false, {}, {}, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qstest::AccessUnits(c.stream, c.hevc), c.units);
        EXPECT_EQ(qstest::FirstSlice(c.stream, c.hevc), c.firstSlice);
    }
}

// FFmpeg's nv12 layout: visible rows only, luma then chroma pairs, the
// chroma row as wide as the luma row rounded up to even. The sums are MD5s
// of the packed bytes, computed apart from this code.
TEST(TestSupport, PictureChecksumSkipsThePitchAndCoversTheChromaPairs) {
    struct Case {
        const char* what;
        std::uint32_t width, height;
        // The visible bytes without padding, luma rows first. They fill the padded planes below
        // and are also what VisiblePicture must return.
        Bytes packed;
        const char* md5;
    };
    const Case cases[] = {
        {"4x2", 4, 2, {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}, "1388006af8ad4553b5661623bae62e24"},
        {"3x2: the chroma row covers 4 bytes", 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "70903e79b7575e3f4e7ffa15c2608ac7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The picture at a pitch of 16, the bytes outside it different.
        const std::ptrdiff_t pitch = 16;
        // The filler values differ from the picture's bytes, so a checksum that ran into the
        // padding would not match. The halved height relies on the cases having even heights.
        Bytes y(pitch * c.height, 0xEE), uv(pitch * (c.height / 2), 0xDD);
        // Rounds the width up to even: 3 gives 4 & ~1 = 4, and 4 gives 5 & ~1 = 4. The 3x2 picture
        // thus packs into 3 * 2 + 4 = 10 bytes.
        const std::uint32_t chroma = (c.width + 1) & ~1u;
        std::size_t at = 0;
        for (std::uint32_t r = 0; r < c.height; ++r)
            for (std::uint32_t x = 0; x < c.width; ++x) y[r * pitch + x] = c.packed[at++];
        for (std::uint32_t r = 0; r < c.height / 2; ++r)
            for (std::uint32_t x = 0; x < chroma; ++x) uv[r * pitch + x] = c.packed[at++];
        // Guards the table itself: a packed list longer than its picture would make the
        // comparisons below meaningless.
        ASSERT_EQ(at, c.packed.size());

        EXPECT_EQ(qstest::Nv12Md5(y.data(), pitch, uv.data(), pitch, c.width, c.height), c.md5);
        // The same planes again through the record that the decoder hands out, so both ways to the
        // checksum must agree.
        OutputFrame frame{};
        frame.plane0 = y.data();
        frame.plane1 = uv.data();
        frame.pitch0 = frame.pitch1 = static_cast<std::int32_t>(pitch);
        frame.width = c.width;
        frame.height = c.height;
        EXPECT_EQ(qstest::PictureMd5(frame), c.md5);
        EXPECT_EQ(qstest::VisiblePicture(frame), c.packed);
    }
}

TEST(TestSupport, FrameMd5FileGivesTheChecksumColumnInOrder) {
    // The process id keeps test processes that run at the same time from sharing the file.
    const std::string path = testing::TempDir() + "qstest_framemd5_" + std::to_string(getpid()) + ".md5";
    {
        // The inner scope closes the stream, so the text is on disk before it is read back.
        std::ofstream out(path);
        out << "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
               "#stream#, dts,        pts, duration,     size, hash\n"
               "0,          0,          0,        1,    36864, 0123456789abcdef0123456789abcdef\n"
               "\n"
               "0,          1,          1,        1,    36864, fedcba9876543210fedcba9876543210\n";
    }
    // The header lines and the blank line yield no entry, and the sums come back without the space
    // that follows the comma.
    EXPECT_EQ(qstest::ReadFrameMd5s(path),
              (std::vector<std::string>{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}));
    std::remove(path.c_str());
    // With the file gone, both readers return an empty result, so a caller has to treat empty as a
    // failure to read.
    EXPECT_TRUE(qstest::ReadFrameMd5s(path).empty());
    EXPECT_TRUE(qstest::ReadFile(path).empty());
}

// The same seed gives the same pieces; each is within the bounds unless the
// stream's end cuts it.
TEST(TestSupport, RandomPiecesRepeatForASeedAndStayInTheirBounds) {
    // Two generators with the same seed and bounds, stepped together with the same remaining
    // length, must agree at every step.
    qstest::RandomPieces a(5, 3, 9), b(5, 3, 9);
    std::size_t left = 200;
    while (left > 0) {
        const std::size_t piece = a.Next(left);
        EXPECT_EQ(b.Next(left), piece);
        EXPECT_LE(piece, left);
        // A piece that takes all that is left is exempt from the bounds: with 2 bytes remaining, a
        // piece of at least 3 cannot fit.
        if (piece < left) {
            EXPECT_GE(piece, 3u);
            EXPECT_LE(piece, 9u);
        }
        left -= piece;
    }
}

}  // namespace
