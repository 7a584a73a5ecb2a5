// The plug-in's format table against the simulated platform's own
// description of the formats (winsim/formats.h), written each from the
// formats' documentation: where both know a format, they must agree on its
// planes, their pitches, rows and offsets, the size of a pixel and of a
// sample, and where each component lies, so that a wrong fact in either
// shows up here. The formats an allocator hands out in video memory must be
// ones the platform takes.
#include "surface_format.h"

#include <winsim/formats.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Platform {
    const char* name;
    SurfaceMemory memory;
    mfxU32 SurfaceFormat::*code;
    const winsim::PixelFormat* (*find)(mfxU32 code);
};

const Platform kPlatforms[] = {
    {"Direct3D 9", kSurfaceDirect3D9, &SurfaceFormat::d3d9Format,
     [](mfxU32 code) { return winsim::FindD3d9Format(static_cast<D3DFORMAT>(code)); }},
    {"Direct3D 11", kSurfaceDirect3D11, &SurfaceFormat::dxgiFormat,
     [](mfxU32 code) { return winsim::FindDxgiFormat(static_cast<DXGI_FORMAT>(code)); }},
};

// mfxFrameData's pointers by the platform's names of the samples: R in Y,
// G in U, B in V for RGB formats; a palette index in Y.
winsim::Sample SampleOf(const SurfaceFormat& f, int pointer, bool indexed) {
    using winsim::Sample;
    if (pointer == 3) return Sample::A;
    if (f.rgb) return pointer == 0 ? Sample::R : pointer == 1 ? Sample::G : Sample::B;
    if (indexed && pointer == 0) return Sample::Index;
    return pointer == 0 ? Sample::Y : pointer == 1 ? Sample::U : Sample::V;
}

// log2 of the platform's chroma subsampling, across and down (0 for RGB).
void PlatformChromaShifts(const winsim::PixelFormat& p, unsigned* x, unsigned* y) {
    *x = *y = 0;
    const winsim::SamplePlace* u = winsim::FirstPlace(p, winsim::Sample::U);
    if (!u) return;
    unsigned perElement = 0;
    for (unsigned i = 0; i < p.sampleCount; ++i)
        perElement += p.samples[i].sample == winsim::Sample::U && p.samples[i].plane == u->plane;
    *x = static_cast<unsigned>(std::countr_zero(p.planes[u->plane].elementPixels / perElement));
    *y = p.planes[u->plane].rowShift;
}

// Even and odd pitches and heights, where rounding goes wrong first.
struct Size {
    std::uint64_t pitch, height;
};
constexpr Size kSizes[] = {{2048, 1080}, {2048, 1081}, {7680, 4320}, {129, 5}, {33, 1}, {4, 2}};

void ExpectAgreement(const SurfaceFormat& f, const winsim::PixelFormat& p) {
    EXPECT_EQ(f.planes, p.planeCount) << "planes";
    EXPECT_EQ(f.bytesPerSample, p.bytesPerSample) << "bytes of a sample";
    EXPECT_EQ(f.pixelBytes, winsim::PixelBytes(p)) << "bytes of a pixel of the first plane";
    EXPECT_EQ(f.rgb, winsim::FirstPlace(p, winsim::Sample::R) != nullptr) << "RGB or not";
    EXPECT_EQ(!f.rgb && f.u.plane >= 0, p.video) << "YUV or not";
    unsigned shiftX = 0, shiftY = 0;
    PlatformChromaShifts(p, &shiftX, &shiftY);
    EXPECT_EQ(f.chromaShiftX, shiftX) << "chroma subsampling across";
    EXPECT_EQ(f.chromaShiftY, shiftY) << "chroma subsampling down";

    const bool indexed = winsim::FirstPlace(p, winsim::Sample::Index) != nullptr;
    for (const Size& s : kSizes) {
        SCOPED_TRACE("pitch " + std::to_string(s.pitch) + " height " + std::to_string(s.height));
        for (unsigned plane = 0; plane < f.planes && plane < p.planeCount; ++plane) {
            EXPECT_EQ(SurfacePlanePitch(f, plane, s.pitch), winsim::PlanePitch(p, plane, s.pitch)) << "plane " << plane;
            EXPECT_EQ(SurfacePlaneRows(f, plane, s.height), winsim::PlaneRows(p, plane, s.height)) << "plane " << plane;
            EXPECT_EQ(SurfacePlaneOffset(f, plane, s.pitch, s.height), winsim::PlaneOffset(p, plane, s.pitch, s.height))
                << "plane " << plane;
        }
        const std::uint64_t bytes = SurfaceFrameBytes(f, s.pitch, s.height);
        ASSERT_EQ(bytes, winsim::FrameBytes(p, s.pitch, s.height)) << "frame bytes";
        if (bytes > (std::uint64_t{4} << 20)) continue;

        // The pointers the plug-in's allocators hand out, against where the
        // platform puts the top-left pixel's samples.
        std::vector<mfxU8> frame(bytes);
        mfxFrameData data{};
        SetSurfacePointers(f, frame.data(), s.pitch, s.height, &data);
        const mfxU8* pointers[4] = {data.Y, data.U, data.V, data.A};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string("pointer ") + "YUVA"[i]);
            const winsim::SamplePlace* place = winsim::FirstPlace(p, SampleOf(f, i, indexed));
            if (!place) {
                EXPECT_EQ(pointers[i], nullptr) << "the platform's format has no such sample";
                continue;
            }
            ASSERT_NE(pointers[i], nullptr) << "the platform's format has this sample";
            EXPECT_EQ(std::uint64_t(pointers[i] - frame.data()),
                      winsim::PlaneOffset(p, place->plane, s.pitch, s.height) + place->offset);
        }
    }
}

TEST(SurfaceFormatAgreementTest, PluginAndPlatformAgreeOnEveryFormatBothKnow) {
    for (const SurfaceFormat& f : kSurfaceFormats) {
        for (const Platform& platform : kPlatforms) {
            const mfxU32 code = f.*platform.code;
            if (code == 0) continue;
            SCOPED_TRACE(std::string(platform.name) + " format " + std::to_string(code));
            const winsim::PixelFormat* p = platform.find(code);
            if ((f.memories & platform.memory) != 0) {
                ASSERT_NE(p, nullptr) << "the plug-in allocates it in video memory, the platform does not take it";
            }
            if (!p) continue;
            SCOPED_TRACE(p->name);
            ExpectAgreement(f, *p);
        }
    }
}

}  // namespace
