// The picture formats the runtime decodes into, by the Media SDK's FourCC:
// luma, then one plane of interleaved 4:2:0 chroma pairs, in 8-bit (NV12) or
// 16-bit (P010) samples. Where the planes lie is the platform's knowledge:
// each FourCC names the DXGI format that has its layout.
#pragma once

#include <mfxstructures.h>
#include <winsim/formats.h>

namespace qsemu::detail {

struct DecodedFormat {
    mfxU32 fourCC;
    DXGI_FORMAT layout;
};

inline constexpr DecodedFormat kDecodedFormats[] = {
    {MFX_FOURCC_NV12, DXGI_FORMAT_NV12},
    {MFX_FOURCC_P010, DXGI_FORMAT_P010},
};

// The layout of a FourCC the runtime writes; null for any other.
inline const winsim::PixelFormat* DecodedLayout(mfxU32 fourCC) {
    for (const DecodedFormat& f : kDecodedFormats)
        if (f.fourCC == fourCC) return winsim::FindDxgiFormat(f.layout);
    return nullptr;
}

}  // namespace qsemu::detail
