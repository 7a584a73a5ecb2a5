// The layout of every picture format that an allocator handles, described
// once: adding a format is adding a row to kSurfaceFormats. Header-only and
// free of platform headers; the platform's format codes are therefore plain
// numbers here, checked against the platform's names where those are seen.
// The simulated platform describes the formats on its own, and a unit test
// compares the two.
#pragma once

#include <mfxstructures.h>

#include <cstddef>
#include <cstdint>

// The memory kinds whose allocator takes a format, as bits.
enum SurfaceMemory : unsigned {
    kSurfaceSystemMemory = 1u << 0,
    kSurfaceDirect3D9 = 1u << 1,
    kSurfaceDirect3D11 = 1u << 2,
};

// Where one of mfxFrameData's pointers points: a plane, and a byte offset
// from the start of a pixel in it. A plane of -1: the format has no such
// component.
struct SurfaceComponent {
    int plane;
    unsigned offset;
};

struct SurfaceFormat {
    mfxU32 fourCC;
    // 1: packed, every component in one plane. 2: luma, then one plane of
    // interleaved chroma pairs. 3: luma, then one plane per chroma component.
    unsigned planes;
    unsigned bytesPerSample;  // of one component
    unsigned pixelBytes;      // of one pixel of the first plane
    // log2 of the chroma subsampling: a chroma plane has (rows + 1) >> 1 rows
    // when chromaShiftY is 1, so an odd height keeps its last row.
    unsigned chromaShiftX;
    unsigned chromaShiftY;
    bool rgb;
    // mfxFrameData's Y (also R), U (also UV and G), V (also B) and A.
    SurfaceComponent y, u, v, a;
    unsigned memories;   // SurfaceMemory bits
    mfxU32 d3d9Format;   // its D3DFORMAT, 0 for none
    mfxU32 dxgiFormat;   // its DXGI_FORMAT, 0 for none
};

inline constexpr SurfaceComponent kNoComponent{-1, 0};

// D3DFMT_R8G8B8, D3DFMT_A8R8G8B8 and D3DFMT_P8. A format that Direct3D 9
// names by a FourCC (NV12, YV12, YUY2) has that FourCC as its D3DFORMAT.
inline constexpr mfxU32 kD3d9FormatR8G8B8 = 20;
inline constexpr mfxU32 kD3d9FormatA8R8G8B8 = 21;
inline constexpr mfxU32 kD3d9FormatP8 = 41;
// DXGI_FORMAT_R8G8B8A8_UNORM, _B8G8R8A8_UNORM, _NV12, _P010 and _YUY2.
inline constexpr mfxU32 kDxgiFormatR8G8B8A8Unorm = 28;
inline constexpr mfxU32 kDxgiFormatB8G8R8A8Unorm = 87;
inline constexpr mfxU32 kDxgiFormatNV12 = 103;
inline constexpr mfxU32 kDxgiFormatP010 = 104;
inline constexpr mfxU32 kDxgiFormatYUY2 = 107;

inline constexpr unsigned kSurfaceAllMemories = kSurfaceSystemMemory | kSurfaceDirect3D9 | kSurfaceDirect3D11;
inline constexpr unsigned kSurfaceSystemOrDirect3D9 = kSurfaceSystemMemory | kSurfaceDirect3D9;

// clang-format off
inline constexpr SurfaceFormat kSurfaceFormats[] = {
    // fourCC         planes sample pixel shiftX shiftY rgb    Y       U       V       A             memories                   D3D9                  DXGI
    {MFX_FOURCC_NV12, 2, 1, 1, 1, 1, false, {0, 0}, {1, 0}, {1, 1}, kNoComponent, kSurfaceAllMemories,       MFX_FOURCC_NV12,      kDxgiFormatNV12},
    {MFX_FOURCC_YV12, 3, 1, 1, 1, 1, false, {0, 0}, {2, 0}, {1, 0}, kNoComponent, kSurfaceSystemOrDirect3D9, MFX_FOURCC_YV12,      0},
    {MFX_FOURCC_YUY2, 1, 1, 2, 1, 0, false, {0, 0}, {0, 1}, {0, 3}, kNoComponent, kSurfaceSystemOrDirect3D9, MFX_FOURCC_YUY2,      kDxgiFormatYUY2},
    {MFX_FOURCC_RGB3, 1, 1, 3, 0, 0, true,  {0, 2}, {0, 1}, {0, 0}, kNoComponent, kSurfaceSystemOrDirect3D9, kD3d9FormatR8G8B8,    0},
    {MFX_FOURCC_RGB4, 1, 1, 4, 0, 0, true,  {0, 2}, {0, 1}, {0, 0}, {0, 3},       kSurfaceSystemOrDirect3D9, kD3d9FormatA8R8G8B8,  kDxgiFormatB8G8R8A8Unorm},
    {MFX_FOURCC_BGR4, 1, 1, 4, 0, 0, true,  {0, 0}, {0, 1}, {0, 2}, {0, 3},       0,                         0,                    kDxgiFormatR8G8B8A8Unorm},
    {MFX_FOURCC_P8,   1, 1, 1, 0, 0, false, {0, 0}, kNoComponent, kNoComponent, kNoComponent, kSurfaceDirect3D9, kD3d9FormatP8,    0},
    {MFX_FOURCC_P010, 2, 2, 2, 1, 1, false, {0, 0}, {1, 0}, {1, 2}, kNoComponent, 0,                         0,                    kDxgiFormatP010},
};
// clang-format on

// The row of a FourCC, a D3DFORMAT or a DXGI_FORMAT; null when none has it.
constexpr const SurfaceFormat* FindSurfaceFormat(mfxU32 fourCC) {
    for (const SurfaceFormat& format : kSurfaceFormats) {
        if (format.fourCC == fourCC) return &format;
    }
    return nullptr;
}
constexpr const SurfaceFormat* FindD3d9SurfaceFormat(mfxU32 d3d9Format) {
    for (const SurfaceFormat& format : kSurfaceFormats) {
        if (d3d9Format != 0 && format.d3d9Format == d3d9Format) return &format;
    }
    return nullptr;
}
constexpr const SurfaceFormat* FindDxgiSurfaceFormat(mfxU32 dxgiFormat) {
    for (const SurfaceFormat& format : kSurfaceFormats) {
        if (dxgiFormat != 0 && format.dxgiFormat == dxgiFormat) return &format;
    }
    return nullptr;
}

// The format, when the allocator of a memory kind takes it; null otherwise.
constexpr const SurfaceFormat* TakenBy(const SurfaceFormat* format, SurfaceMemory memory) {
    return format && (format->memories & memory) != 0 ? format : nullptr;
}

// Geometry for a first-plane row pitch and a height in rows, in bytes. An
// interleaved chroma plane holds two components per subsampled pixel, so its
// pitch is the luma pitch for 4:2:0; a separate chroma plane's pitch is the
// luma pitch shifted.
constexpr std::uint64_t SurfacePlanePitch(const SurfaceFormat& format, unsigned plane, std::uint64_t pitch) {
    if (plane == 0) return pitch;
    return format.planes == 2 ? (2 * pitch) >> format.chromaShiftX : pitch >> format.chromaShiftX;
}
constexpr std::uint64_t SurfacePlaneRows(const SurfaceFormat& format, unsigned plane, std::uint64_t height) {
    if (plane == 0) return height;
    return (height + (std::uint64_t{1} << format.chromaShiftY) - 1) >> format.chromaShiftY;
}
// Plane `format.planes` is where the frame ends.
constexpr std::uint64_t SurfacePlaneOffset(const SurfaceFormat& format, unsigned plane, std::uint64_t pitch,
                                           std::uint64_t height) {
    std::uint64_t offset = 0;
    for (unsigned p = 0; p < plane && p < format.planes; ++p) {
        offset += SurfacePlanePitch(format, p, pitch) * SurfacePlaneRows(format, p, height);
    }
    return offset;
}
constexpr std::uint64_t SurfaceFrameBytes(const SurfaceFormat& format, std::uint64_t pitch, std::uint64_t height) {
    return SurfacePlaneOffset(format, format.planes, pitch, height);
}

// Points Y, U and V at the components of a locked frame that starts at base
// (null where the format has none) and A too when the format has alpha; the
// pitch is left to the caller, whose field width differs by memory kind.
inline void SetSurfacePointers(const SurfaceFormat& format, mfxU8* base, std::uint64_t pitch, std::uint64_t height,
                               mfxFrameData* data) {
    const std::uint64_t planeOffsets[3] = {0, SurfacePlaneOffset(format, 1, pitch, height),
                                           SurfacePlaneOffset(format, 2, pitch, height)};
    auto place = [&](SurfaceComponent c) -> mfxU8* {
        return c.plane < 0 ? nullptr : base + planeOffsets[c.plane] + c.offset;
    };
    data->Y = place(format.y);
    data->U = place(format.u);
    data->V = place(format.v);
    if (format.a.plane >= 0) data->A = place(format.a);
}
