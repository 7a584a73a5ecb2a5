// The one-pass conversion of a decoded picture into a surface, against a
// plain per-sample reading of libavcodec's planes: every pixel format the
// runtime takes, widths that end inside and outside a SIMD block, odd sizes
// and pitches, a destination smaller than the picture, and guard bytes
// around everything that must stay untouched.
#include <qsemu/convert.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include "qstest/test_names.h"

namespace {

constexpr std::uint8_t kGuard = 0xA5;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of `format` whose samples are pseudo-random within the bit depth;
// `align` 1 gives linesizes that are not multiples of anything.
FramePtr MakeFrame(AVPixelFormat format, int width, int height, int align, unsigned seed) {
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), align) < 0) return nullptr;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const unsigned bytes = d->comp[0].depth > 8 ? 2 : 1;
    const unsigned mask = (1u << d->comp[0].depth) - 1;
    // Only planar YUV and grey get content: the others are only refused.
    const bool planar = !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
    for (int p = 0; planar && p < d->nb_components && p < 3 && f->data[p] && d->comp[p].plane == p; ++p) {
        const int w = p == 0 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
        const int h = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        for (int r = 0; r < h; ++r) {
            std::uint8_t* row = f->data[p] + std::ptrdiff_t(r) * f->linesize[p];
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const unsigned v = (seed >> 8) & mask;
                if (bytes == 1) row[x] = static_cast<std::uint8_t>(v);
                else {
                    row[2 * x] = static_cast<std::uint8_t>(v);
                    row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        }
    }
    return f;
}

// The sample the surface must hold, read straight from the frame.
unsigned Sample(const AVFrame* f, int plane, int x, int y) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const std::uint8_t* row = f->data[plane] + std::ptrdiff_t(y) * f->linesize[plane];
    if (d->comp[0].depth <= 8) return row[x];
    return (row[2 * x] | row[2 * x + 1] << 8) << (16 - d->comp[0].depth);
}

struct Case {
    const char* name;
    AVPixelFormat format;
    int width, height;
    int align;          // of the frame's lines
    unsigned padding;   // bytes of pitch beyond the picture's row
    int clipBytes = 0;  // rowBytes bound below the picture's (0: none)
    int clipRows = 0;   // rows bound below the picture's (0: none)
};
void PrintTo(const Case& c, std::ostream* os) { qstest::PrintName(c, os); }

class ConvertPicture : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertPicture, WritesEverySampleOfTheFrameAndNothingElse) {
    const Case& c = GetParam();
    FramePtr frame = MakeFrame(c.format, c.width, c.height, c.align, 12345u + static_cast<unsigned>(c.width));
    ASSERT_TRUE(frame);
    qsemu::PictureLayout layout;
    ASSERT_TRUE(qsemu::LayoutOf(frame.get(), &layout));
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.format);
    const unsigned bps = d->comp[0].depth > 8 ? 2 : 1;
    EXPECT_EQ(layout.width, static_cast<unsigned>(c.width) & ~1u);
    EXPECT_EQ(layout.height, static_cast<unsigned>(c.height) & ~1u);
    EXPECT_EQ(layout.rowBytes, layout.width * bps);
    EXPECT_EQ(layout.bytesPerSample, bps);

    const std::size_t pitch = layout.rowBytes + c.padding;
    const unsigned surfaceRows = layout.height + 2;
    std::vector<std::uint8_t> surface(pitch * surfaceRows * 3 / 2 + pitch, kGuard);
    std::uint8_t* y = surface.data();
    std::uint8_t* uv = surface.data() + pitch * surfaceRows;
    const unsigned rowBytes = c.clipBytes ? static_cast<unsigned>(c.clipBytes) : layout.rowBytes;
    const unsigned rows = c.clipRows ? static_cast<unsigned>(c.clipRows) : layout.height;
    ASSERT_TRUE(qsemu::ConvertPicture(frame.get(), {y, uv, pitch, rowBytes, rows}));

    const unsigned lumaSamples = rowBytes / bps, pairs = rowBytes / (2 * bps);
    auto at = [&](const std::uint8_t* p) {
        return bps == 1 ? unsigned{*p} : unsigned(p[0] | p[1] << 8);
    };
    const bool grey = d->nb_components == 1;
    for (std::size_t i = 0; i < surface.size(); ++i) {
        const std::uint8_t* p = surface.data() + i;
        const bool inLuma = p < uv;
        const std::size_t off = inLuma ? i : std::size_t(p - uv);
        const unsigned r = static_cast<unsigned>(off / pitch), col = static_cast<unsigned>(off % pitch);
        const bool written = inLuma ? (r < rows && col < lumaSamples * bps) : (r < rows / 2 && col < pairs * 2 * bps);
        if (!written) {
            ASSERT_EQ(*p, kGuard) << (inLuma ? "luma" : "chroma") << " row " << r << " byte " << col;
            continue;
        }
        if (col % bps) continue;  // checked with its sample's first byte
        const unsigned x = col / bps;
        unsigned want;
        if (inLuma) want = Sample(frame.get(), 0, static_cast<int>(x), static_cast<int>(r));
        else if (grey) want = bps == 1 ? 0x80 : 0x8000;
        else want = Sample(frame.get(), 1 + static_cast<int>(x % 2), static_cast<int>(x / 2), static_cast<int>(r));
        ASSERT_EQ(at(p), want) << (inLuma ? "luma" : "chroma") << " row " << r << " sample " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConvertPicture,
    ::testing::Values(
        // 8-bit: whole SIMD blocks, a tail of one chroma pair, odd sizes, odd pitch.
        Case{"yuv420p_64x16", AV_PIX_FMT_YUV420P, 64, 16, 32, 0},
        Case{"yuv420p_34x6_tail", AV_PIX_FMT_YUV420P, 34, 6, 1, 7},
        Case{"yuvj420p_odd_33x17", AV_PIX_FMT_YUVJ420P, 33, 17, 1, 13},
        Case{"yuv420p_1x1_nothing", AV_PIX_FMT_YUV420P, 1, 1, 1, 3},
        Case{"yuv420p_1920x1080", AV_PIX_FMT_YUV420P, 1920, 1080, 64, 128},
        Case{"yuv420p_clipped", AV_PIX_FMT_YUV420P, 70, 20, 1, 0, 37, 9},
        // High bit depths go to the high bits of 16-bit samples.
        Case{"yuv420p10_64x8", AV_PIX_FMT_YUV420P10LE, 64, 8, 32, 0},
        Case{"yuv420p10_odd_35x9", AV_PIX_FMT_YUV420P10LE, 35, 9, 1, 6},
        Case{"yuv420p12_18x4_tail", AV_PIX_FMT_YUV420P12LE, 18, 4, 1, 2},
        Case{"yuv420p9_22x6", AV_PIX_FMT_YUV420P9LE, 22, 6, 1, 0},
        Case{"yuv420p10_clipped", AV_PIX_FMT_YUV420P10LE, 40, 12, 1, 4, 50, 6},
        // Grey: chroma is mid-grey.
        Case{"gray_31x7", AV_PIX_FMT_GRAY8, 31, 7, 1, 5},
        Case{"gray10_40x6", AV_PIX_FMT_GRAY10LE, 40, 6, 1, 2},
        Case{"gray12_odd_17x5", AV_PIX_FMT_GRAY12LE, 17, 5, 1, 0}),
    qstest::ByName);

// Formats a hardware runtime never outputs are refused before anything is written.
TEST(ConvertPictureRefuses, OtherLayoutsAndNullPlanes) {
    for (AVPixelFormat format : {AV_PIX_FMT_RGB24, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P10LE,
                                 AV_PIX_FMT_YUV420P16BE, AV_PIX_FMT_PAL8}) {
        FramePtr frame = MakeFrame(format, 16, 4, 32, 1);
        ASSERT_TRUE(frame) << av_get_pix_fmt_name(format);
        qsemu::PictureLayout layout;
        EXPECT_FALSE(qsemu::LayoutOf(frame.get(), &layout)) << av_get_pix_fmt_name(format);
        std::vector<std::uint8_t> surface(64 * 6, kGuard);
        EXPECT_FALSE(qsemu::ConvertPicture(frame.get(), {surface.data(), surface.data() + 64 * 4, 64, 64, 4}));
        EXPECT_EQ(surface, std::vector<std::uint8_t>(64 * 6, kGuard)) << av_get_pix_fmt_name(format);
    }
    FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, 16, 4, 32, 1);
    std::vector<std::uint8_t> surface(64 * 6, kGuard);
    EXPECT_FALSE(qsemu::ConvertPicture(frame.get(), {surface.data(), nullptr, 64, 64, 4}));
    EXPECT_FALSE(qsemu::ConvertPicture(frame.get(), {nullptr, surface.data(), 64, 64, 4}));
    EXPECT_FALSE(qsemu::ConvertPicture(nullptr, {surface.data(), surface.data() + 256, 64, 64, 4}));
    EXPECT_EQ(surface, std::vector<std::uint8_t>(64 * 6, kGuard));
}

}  // namespace
