// Frame allocation requests as the runtime makes them, for the allocator
// tests of every memory kind.
#pragma once

#include <mfxstructures.h>

namespace qstest {

// A request of `suggested` (at least `minimum`) frames of a coded size and
// a crop window from the top-left corner.
inline mfxFrameAllocRequest FrameRequest(mfxU16 type, mfxU32 fourCC, mfxU16 width, mfxU16 height, mfxU16 cropW,
                                         mfxU16 cropH, mfxU16 suggested, mfxU16 minimum) {
    mfxFrameAllocRequest r{};
    r.Type = type;
    r.Info.FourCC = fourCC;
    r.Info.Width = width;
    r.Info.Height = height;
    r.Info.CropW = cropW;
    r.Info.CropH = cropH;
    r.NumFrameSuggested = suggested;
    r.NumFrameMin = minimum;
    return r;
}

}  // namespace qstest
