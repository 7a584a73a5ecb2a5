// The pixel formats that the simulated adapter's Direct3D 9 surfaces and
// Direct3D 11 textures take, and how each lies in memory, as the platform's
// documentation of the formats describes them. The simulated platform keeps
// these facts itself: a table of the code under test may be compared with
// them, never read in their place. Nothing in the plug-in includes this
// header.
#pragma once

#include <winsim/d3d9.h>
#include <winsim/dxgi.h>

#include <cstdint>

namespace winsim {

// Direct3D 9 names the video formats by their FourCC; its headers give
// these two no enumerator.
inline constexpr D3DFORMAT kD3dFmtNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
inline constexpr D3DFORMAT kD3dFmtYV12 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2'));

enum class Sample { Y, U, V, R, G, B, A, Index };

// One plane. Its rows are made of elements, the smallest run of bytes that
// repeats along a row (a pixel, a pair of pixels sharing chroma, a pair of
// chroma samples); an element covers `elementPixels` pixels of the picture
// across. The plane has ceil(height / 2^rowShift) rows of the first plane's
// pitch / 2^pitchShift bytes, and follows the plane before it without a gap.
struct PlaneLayout {
    unsigned elementBytes;
    unsigned elementPixels;
    unsigned rowShift;
    unsigned pitchShift;
};

// A sample's byte offset inside its plane's element; a sample that occurs
// twice in one element (YUY2's luma) is listed at each place.
struct SamplePlace {
    Sample sample;
    unsigned plane;
    unsigned offset;
};

struct PixelFormat {
    const char* name;
    unsigned code;            // its D3DFORMAT or DXGI_FORMAT
    unsigned bytesPerSample;  // 2: 16-bit little-endian samples
    bool video;               // YUV: a decoder may write it
    unsigned planeCount;
    PlaneLayout planes[3];
    unsigned sampleCount;
    SamplePlace samples[5];
};

// clang-format off
// Direct3D 9: NV12 is all luma rows, then rows of interleaved U,V pairs at
// the same pitch with half as many rows; YV12 is luma, then the V plane and
// the U plane, each of half the pitch and half the rows; YUY2 is packed
// 4:2:2, Y0 U0 Y1 V0 for two pixels. D3DFMT_R8G8B8 and _A8R8G8B8 name their
// channels from the most significant byte of a little-endian word, so
// memory holds B, G, R (and A); _X8R8G8B8's fourth byte is unused. P8 is one
// palette index per pixel.
inline constexpr PixelFormat kD3d9Formats[] = {
    {"NV12", kD3dFmtNV12, 1, true, 2, {{1, 1, 0, 0}, {2, 2, 1, 0}}, 3,
     {{Sample::Y, 0, 0}, {Sample::U, 1, 0}, {Sample::V, 1, 1}}},
    {"YV12", kD3dFmtYV12, 1, true, 3, {{1, 1, 0, 0}, {1, 2, 1, 1}, {1, 2, 1, 1}}, 3,
     {{Sample::Y, 0, 0}, {Sample::V, 1, 0}, {Sample::U, 2, 0}}},
    {"YUY2", D3DFMT_YUY2, 1, true, 1, {{4, 2, 0, 0}}, 4,
     {{Sample::Y, 0, 0}, {Sample::U, 0, 1}, {Sample::Y, 0, 2}, {Sample::V, 0, 3}}},
    {"R8G8B8", D3DFMT_R8G8B8, 1, false, 1, {{3, 1, 0, 0}}, 3,
     {{Sample::B, 0, 0}, {Sample::G, 0, 1}, {Sample::R, 0, 2}}},
    {"A8R8G8B8", D3DFMT_A8R8G8B8, 1, false, 1, {{4, 1, 0, 0}}, 4,
     {{Sample::B, 0, 0}, {Sample::G, 0, 1}, {Sample::R, 0, 2}, {Sample::A, 0, 3}}},
    {"X8R8G8B8", D3DFMT_X8R8G8B8, 1, false, 1, {{4, 1, 0, 0}}, 3,
     {{Sample::B, 0, 0}, {Sample::G, 0, 1}, {Sample::R, 0, 2}}},
    {"P8", D3DFMT_P8, 1, false, 1, {{1, 1, 0, 0}}, 1, {{Sample::Index, 0, 0}}},
};

// DXGI: NV12 as above; P010 is NV12's layout with 16-bit samples (the value
// in the upper ten bits); YUY2 as above. The _UNORM formats name their
// channels in memory order.
inline constexpr PixelFormat kDxgiFormats[] = {
    {"NV12", DXGI_FORMAT_NV12, 1, true, 2, {{1, 1, 0, 0}, {2, 2, 1, 0}}, 3,
     {{Sample::Y, 0, 0}, {Sample::U, 1, 0}, {Sample::V, 1, 1}}},
    {"P010", DXGI_FORMAT_P010, 2, true, 2, {{2, 1, 0, 0}, {4, 2, 1, 0}}, 3,
     {{Sample::Y, 0, 0}, {Sample::U, 1, 0}, {Sample::V, 1, 2}}},
    {"YUY2", DXGI_FORMAT_YUY2, 1, true, 1, {{4, 2, 0, 0}}, 4,
     {{Sample::Y, 0, 0}, {Sample::U, 0, 1}, {Sample::Y, 0, 2}, {Sample::V, 0, 3}}},
    {"R8G8B8A8_UNORM", DXGI_FORMAT_R8G8B8A8_UNORM, 1, false, 1, {{4, 1, 0, 0}}, 4,
     {{Sample::R, 0, 0}, {Sample::G, 0, 1}, {Sample::B, 0, 2}, {Sample::A, 0, 3}}},
    {"B8G8R8A8_UNORM", DXGI_FORMAT_B8G8R8A8_UNORM, 1, false, 1, {{4, 1, 0, 0}}, 4,
     {{Sample::B, 0, 0}, {Sample::G, 0, 1}, {Sample::R, 0, 2}, {Sample::A, 0, 3}}},
};
// clang-format on

// The format of a code; null when the platform does not take it.
constexpr const PixelFormat* FindD3d9Format(D3DFORMAT code) {
    for (const PixelFormat& f : kD3d9Formats)
        if (code != D3DFMT_UNKNOWN && f.code == static_cast<unsigned>(code)) return &f;
    return nullptr;
}
constexpr const PixelFormat* FindDxgiFormat(DXGI_FORMAT code) {
    for (const PixelFormat& f : kDxgiFormats)
        if (code != DXGI_FORMAT_UNKNOWN && f.code == static_cast<unsigned>(code)) return &f;
    return nullptr;
}

// Bytes of one pixel of the first plane: what one row of the picture's
// width needs, before the pitch rounds it up.
constexpr unsigned PixelBytes(const PixelFormat& f) {
    return f.planes[0].elementBytes / f.planes[0].elementPixels;
}

// A plane's pitch and rows for the first plane's pitch and the picture's height.
constexpr std::uint64_t PlanePitch(const PixelFormat& f, unsigned plane, std::uint64_t pitch) {
    return pitch >> f.planes[plane].pitchShift;
}
constexpr std::uint64_t PlaneRows(const PixelFormat& f, unsigned plane, std::uint64_t height) {
    const unsigned shift = f.planes[plane].rowShift;
    return (height + (std::uint64_t{1} << shift) - 1) >> shift;
}
// Where a plane starts; plane `planeCount` is where the picture's memory ends.
constexpr std::uint64_t PlaneOffset(const PixelFormat& f, unsigned plane, std::uint64_t pitch, std::uint64_t height) {
    std::uint64_t offset = 0;
    for (unsigned p = 0; p < plane && p < f.planeCount; ++p)
        offset += PlanePitch(f, p, pitch) * PlaneRows(f, p, height);
    return offset;
}
constexpr std::uint64_t FrameBytes(const PixelFormat& f, std::uint64_t pitch, std::uint64_t height) {
    return PlaneOffset(f, f.planeCount, pitch, height);
}

// The first place of a sample (that of the top-left pixel), or null when
// the format has no such sample.
constexpr const SamplePlace* FirstPlace(const PixelFormat& f, Sample sample) {
    const SamplePlace* first = nullptr;
    for (unsigned i = 0; i < f.sampleCount; ++i) {
        const SamplePlace& s = f.samples[i];
        if (s.sample == sample && (!first || s.plane < first->plane ||
                                   (s.plane == first->plane && s.offset < first->offset)))
            first = &s;
    }
    return first;
}

}  // namespace winsim
