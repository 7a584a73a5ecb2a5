// The format table: each row's components must lie inside its planes and not
// overlap, every code must find its own row, and the plane geometry must hold
// for odd heights and pitches, where rounding goes wrong first. The layouts
// that each allocator hands out are tested with the allocators.
#include "surface_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string FourCCName(mfxU32 fourCC) {
    if (fourCC < 0x01000000) return std::to_string(fourCC);  // P8 is a number, not four letters
    return {char(fourCC & 0xFF), char((fourCC >> 8) & 0xFF), char((fourCC >> 16) & 0xFF), char(fourCC >> 24)};
}

// Bytes of the smallest run of a plane that holds each of its components
// once: the pixel, or the pixel pair of a packed format with horizontally
// subsampled chroma, in the first plane; one chroma pair or one chroma
// sample in the others.
unsigned UnitBytesOfPlane(const SurfaceFormat& f, int plane) {
    if (plane == 0) return f.planes == 1 ? f.pixelBytes << f.chromaShiftX : f.pixelBytes;
    return f.planes == 2 ? 2 * f.bytesPerSample : f.bytesPerSample;
}

TEST(SurfaceFormatTest, EachRowsComponentsLieInsideItsPlanesWithoutOverlap) {
    for (const SurfaceFormat& f : kSurfaceFormats) {
        SCOPED_TRACE(FourCCName(f.fourCC));
        ASSERT_TRUE(f.planes >= 1 && f.planes <= 3);
        EXPECT_TRUE(f.bytesPerSample == 1 || f.bytesPerSample == 2);
        EXPECT_EQ(f.pixelBytes % f.bytesPerSample, 0u);
        if (f.planes > 1) {
            // Planar: the first plane is luma alone, and the chroma planes are subsampled.
            EXPECT_EQ(f.pixelBytes, f.bytesPerSample);
            EXPECT_FALSE(f.rgb);
            EXPECT_EQ(f.chromaShiftX, 1u);
        }
        std::set<std::pair<int, unsigned>> taken;
        std::set<int> used;
        for (SurfaceComponent c : {f.y, f.u, f.v, f.a}) {
            if (c.plane < 0) continue;
            EXPECT_LT(c.plane, int(f.planes));
            EXPECT_LE(c.offset + f.bytesPerSample, UnitBytesOfPlane(f, c.plane));
            EXPECT_EQ(c.offset % f.bytesPerSample, 0u);
            EXPECT_TRUE(taken.insert({c.plane, c.offset}).second) << "two components at one place";
            used.insert(c.plane);
        }
        EXPECT_GE(f.y.plane, 0);
        EXPECT_EQ(used.size(), f.planes) << "a plane that no component uses";
    }
}

TEST(SurfaceFormatTest, EachCodeFindsItsOwnRow) {
    for (const SurfaceFormat& f : kSurfaceFormats) {
        SCOPED_TRACE(FourCCName(f.fourCC));
        EXPECT_EQ(FindSurfaceFormat(f.fourCC), &f);
        if (f.d3d9Format != 0) {
            EXPECT_EQ(FindD3d9SurfaceFormat(f.d3d9Format), &f);
        }
        if (f.dxgiFormat != 0) {
            EXPECT_EQ(FindDxgiSurfaceFormat(f.dxgiFormat), &f);
        }
        // A format an allocator takes for video memory needs that platform's code.
        EXPECT_TRUE(!(f.memories & kSurfaceDirect3D9) || f.d3d9Format != 0);
        EXPECT_TRUE(!(f.memories & kSurfaceDirect3D11) || f.dxgiFormat != 0);
    }
    // Zero means "none" and finds nothing, and neither does an unknown code.
    EXPECT_EQ(FindSurfaceFormat(0), nullptr);
    EXPECT_EQ(FindD3d9SurfaceFormat(0), nullptr);
    EXPECT_EQ(FindDxgiSurfaceFormat(0), nullptr);
    EXPECT_EQ(FindSurfaceFormat(MFX_FOURCC_NV16), nullptr);
    EXPECT_EQ(FindD3d9SurfaceFormat(22), nullptr);  // D3DFMT_X8R8G8B8: a display format only
    EXPECT_EQ(FindDxgiSurfaceFormat(1), nullptr);
}

// Offsets from the frame's start; -1 where the format has no such component.
struct Geometry {
    mfxU32 fourCC;
    std::uint64_t pitch;
    std::uint64_t height;
    std::array<std::uint64_t, 3> planeOffsets;  // planes 1 and 2, then the end of the frame
    std::array<long, 4> yuva;
};

TEST(SurfaceFormatTest, PlaneOffsetsAndPointersForOddHeightsAndPitches) {
    constexpr long kNone = -1;
    const Geometry cases[] = {
        {MFX_FOURCC_NV12, 2048, 1080, {2048 * 1080, 2048 * 1620, 2048 * 1620}, {0, 2048 * 1080, 2048 * 1080 + 1, kNone}},
        // An odd height keeps its last chroma row.
        {MFX_FOURCC_NV12, 2048, 1081, {2048 * 1081, 2048 * 1622, 2048 * 1622}, {0, 2048 * 1081, 2048 * 1081 + 1, kNone}},
        {MFX_FOURCC_NV12, 33, 1, {33, 66, 66}, {0, 33, 34, kNone}},
        // V before U; an odd pitch gives chroma planes of half the pitch, rounded down.
        {MFX_FOURCC_YV12, 1920, 1080, {1920 * 1080, 1920 * 1080 + 960 * 540, 1920 * 1080 + 2 * 960 * 540},
         {0, 1920 * 1080 + 960 * 540, 1920 * 1080, kNone}},
        {MFX_FOURCC_YV12, 129, 5, {129 * 5, 129 * 5 + 64 * 3, 129 * 5 + 2 * 64 * 3},
         {0, 129 * 5 + 64 * 3, 129 * 5, kNone}},
        {MFX_FOURCC_YUY2, 3840, 1081, {3840 * 1081, 3840 * 1081, 3840 * 1081}, {0, 1, 3, kNone}},
        {MFX_FOURCC_RGB3, 5761, 3, {5761 * 3, 5761 * 3, 5761 * 3}, {2, 1, 0, kNone}},
        {MFX_FOURCC_RGB4, 7680, 1, {7680, 7680, 7680}, {2, 1, 0, 3}},
        {MFX_FOURCC_BGR4, 7680, 1, {7680, 7680, 7680}, {0, 1, 2, 3}},
        {MFX_FOURCC_P8, 1920, 7, {1920 * 7, 1920 * 7, 1920 * 7}, {0, kNone, kNone, kNone}},
        // 16-bit samples: V is the second half of the first chroma pair.
        {MFX_FOURCC_P010, 3840, 2161, {3840 * 2161, 3840 * 3242, 3840 * 3242}, {0, 3840 * 2161, 3840 * 2161 + 2, kNone}},
        // The tallest frame: offsets beyond 32 bits stay exact.
        {MFX_FOURCC_NV12, 65536, 65535, {65536ull * 65535, 65536ull * 98303, 65536ull * 98303},
         {0, 65536l * 65535, 65536l * 65535 + 1, kNone}},
    };
    for (const Geometry& c : cases) {
        const SurfaceFormat* f = FindSurfaceFormat(c.fourCC);
        ASSERT_NE(f, nullptr);
        SCOPED_TRACE(FourCCName(c.fourCC) + " pitch " + std::to_string(c.pitch) + " height " + std::to_string(c.height));
        EXPECT_EQ(SurfacePlaneOffset(*f, 0, c.pitch, c.height), 0u);
        EXPECT_EQ(SurfacePlaneOffset(*f, 1, c.pitch, c.height), c.planeOffsets[0]);
        EXPECT_EQ(SurfacePlaneOffset(*f, 2, c.pitch, c.height), c.planeOffsets[1]);
        EXPECT_EQ(SurfaceFrameBytes(*f, c.pitch, c.height), c.planeOffsets[2]);

        // Pointers are formed inside a real frame only; the tallest frame's
        // offsets are checked above.
        if (c.planeOffsets[2] > (std::uint64_t{64} << 20)) continue;
        std::vector<mfxU8> frame(c.planeOffsets[2]);
        mfxU8* const base = frame.data();
        mfxU8 sentinel = 0;
        mfxFrameData data{};
        data.Y = data.U = data.V = data.A = &sentinel;
        SetSurfacePointers(*f, base, c.pitch, c.height, &data);
        const mfxU8* got[4] = {data.Y, data.U, data.V, data.A};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("pointer " + std::string(1, "YUVA"[i]));
            if (c.yuva[i] >= 0) {
                EXPECT_EQ(got[i] - base, c.yuva[i]);
            } else if (i < 3) {
                EXPECT_EQ(got[i], nullptr);  // cleared, so no stale pointer survives a lock
            } else {
                EXPECT_EQ(got[i], &sentinel);  // A is the caller's own where there is no alpha
            }
        }
    }
}

}  // namespace
