#include <qsemu/convert.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qsemu {
namespace {

// The kernels are written with SSE2 (every x86-64 processor has it) rather
// than left to the vectoriser, which at -O2 keeps the byte interleave scalar.

void Interleave8(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, unsigned n) {
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < n; ++x) {
        dst[2 * x] = u[x];
        dst[2 * x + 1] = v[x];
    }
}

// 16-bit samples, in memory order (little-endian formats only).
std::uint16_t Load16(const std::uint8_t* p) {
    std::uint16_t s;
    std::memcpy(&s, p, 2);
    return s;
}

void Store16(std::uint8_t* p, std::uint16_t s) { std::memcpy(p, &s, 2); }

void Interleave16(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, unsigned n, unsigned shift) {
    unsigned x = 0;
#if defined(__SSE2__)
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (; x + 8 <= n; x += 8) {
        const __m128i a = _mm_sll_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * x)), count);
        const __m128i b = _mm_sll_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 2 * x)), count);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16), _mm_unpackhi_epi16(a, b));
    }
#endif
    for (; x < n; ++x) {
        Store16(dst + 4 * x, static_cast<std::uint16_t>(Load16(u + 2 * x) << shift));
        Store16(dst + 4 * x + 2, static_cast<std::uint16_t>(Load16(v + 2 * x) << shift));
    }
}

void Shift16(const std::uint8_t* src, std::uint8_t* dst, unsigned n, unsigned shift) {
    unsigned x = 0;
#if defined(__SSE2__)
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (; x + 8 <= n; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_sll_epi16(a, count));
    }
#endif
    for (; x < n; ++x) Store16(dst + 2 * x, static_cast<std::uint16_t>(Load16(src + 2 * x) << shift));
}

}  // namespace

bool LayoutOf(const AVFrame* frame, PictureLayout* layout) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc) return false;
    constexpr std::uint64_t kRefused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                                       AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
    if (desc->flags & kRefused) return false;
    const unsigned depth = desc->comp[0].depth;
    const bool gray = desc->nb_components == 1;
    if (depth > 16 || (!gray && desc->nb_components != 3)) return false;
    const unsigned bytes = depth > 8 ? 2 : 1;
    for (int c = 0; c < desc->nb_components; ++c)
        if (desc->comp[c].plane != c || desc->comp[c].step != static_cast<int>(bytes) || desc->comp[c].shift != 0)
            return false;
    if (!gray && (desc->log2_chroma_w != 1 || desc->log2_chroma_h != 1)) return false;
    layout->width = static_cast<unsigned>(frame->width) & ~1u;
    layout->height = static_cast<unsigned>(frame->height) & ~1u;
    layout->bytesPerSample = bytes;
    layout->rowBytes = layout->width * bytes;
    layout->grey = gray;
    return true;
}

bool ConvertPicture(const AVFrame* frame, const PlaneTarget& target) {
    PictureLayout layout;
    if (!LayoutOf(frame, &layout) || !target.y || !target.uv) return false;
    const unsigned bps = layout.bytesPerSample;
    const bool gray = layout.grey;
    if (!frame->data[0] || (!gray && !frame->data[2])) return false;
    const unsigned rows = std::min(layout.height, target.rows);
    const unsigned lumaSamples = std::min(layout.rowBytes, target.rowBytes) / bps;
    // Chroma goes in pairs of samples.
    const unsigned pairs = std::min(layout.rowBytes, target.rowBytes) / (2 * bps);
    const unsigned shift = bps == 2 ? 16 - av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format))->comp[0].depth
                                    : 0;

    for (unsigned r = 0; r < rows; ++r) {
        const std::uint8_t* src = frame->data[0] + std::ptrdiff_t(r) * frame->linesize[0];
        std::uint8_t* dst = target.y + std::size_t(r) * target.pitch;
        if (bps == 1) std::memcpy(dst, src, lumaSamples);
        else Shift16(src, dst, lumaSamples, shift);
    }
    for (unsigned r = 0; r < rows / 2; ++r) {
        std::uint8_t* dst = target.uv + std::size_t(r) * target.pitch;
        if (gray) {
            if (bps == 1) {
                std::memset(dst, 0x80, 2 * pairs);
            } else {
                for (unsigned x = 0; x < 2 * pairs; ++x) Store16(dst + 2 * x, 0x8000);
            }
            continue;
        }
        const std::uint8_t* u = frame->data[1] + std::ptrdiff_t(r) * frame->linesize[1];
        const std::uint8_t* v = frame->data[2] + std::ptrdiff_t(r) * frame->linesize[2];
        if (bps == 1) Interleave8(u, v, dst, pairs);
        else Interleave16(u, v, dst, pairs, shift);
    }
    return true;
}

}  // namespace qsemu
