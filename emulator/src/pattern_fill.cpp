// Pattern-fill mode: the runtime hands out pictures without decoding. Every
// video-memory surface is written once with a known pattern at the first
// DecodeFrameAsync; after that each call with data consumes all of it and
// outputs its work surface at once, already complete, so that a benchmark of
// the application sees the application's own work (free-surface search,
// sync, lock, copy, hand-out) and nothing of the runtime's. Nothing here
// allocates per picture, and these calls are not recorded.
#include "session.h"

#include "formats.h"

#include <winsim/control.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qsemu::detail {
namespace {

std::atomic_ref<mfxU16> LockCount(mfxFrameSurface1* surface) { return std::atomic_ref<mfxU16>(surface->Data.Locked); }

// The pattern of control.h: luma (x + y + 16 k) mod 256, chroma bytes
// 96 + (x + y) mod 64, for the k-th surface.
void WritePattern(std::uint8_t* y, std::uint8_t* uv, std::size_t pitch, unsigned width, unsigned height, unsigned k) {
    for (unsigned row = 0; row < height; ++row)
        for (unsigned x = 0; x < width; ++x) y[row * pitch + x] = static_cast<std::uint8_t>(x + row + 16 * k);
    for (unsigned row = 0; row < height / 2; ++row)
        for (unsigned x = 0; x < width; ++x) uv[row * pitch + x] = static_cast<std::uint8_t>(96 + ((x + row) & 63));
}

}  // namespace

void Session::StartPattern(bool on) {
    pattern_ = PatternState{};
    pattern_.active = on;
    if (!on) return;
    // Reference pictures stay locked in a real decoder; keep as many work
    // surfaces locked as the stream's DPB holds, and never so many that the
    // application's search has to wait.
    pattern_.referenceLocks = std::min<unsigned>(DpbSize(initParams_), numFrameMin_ / 2u);
    held_.reserve(pattern_.referenceLocks + 1);
    pattern_.filledSystemSurfaces.reserve(64);
}

bool Session::OwnsPatternSync(mfxSyncPoint syncp) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(syncp);
    return pattern_.active && p >= pattern_.tokens && p < pattern_.tokens + PatternState::kTokens;
}

void Session::FillPattern(mfxFrameSurface1* work) {
    const mfxFrameInfo& fi = initParams_.mfx.FrameInfo;
    const winsim::PixelFormat* format = DecodedLayout(fi.FourCC);
    if (!format) return;  // Init takes no such parameters
    // Bytes of a row: the pattern fills every byte, whatever the sample size.
    const unsigned width = fi.Width * winsim::PixelBytes(*format);
    if (initParams_.IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY) {
        if (pattern_.filled) return;
        pattern_.filled = true;
        std::vector<std::uint8_t> image(winsim::FrameBytes(*format, width, fi.Height));
        unsigned k = 0;
        for (const auto& [mid, target] : handles_) {
            std::uint8_t* y = image.data();
            std::uint8_t* uv = y + winsim::PlaneOffset(*format, 1, width, fi.Height);
            WritePattern(y, uv, width, width, fi.Height, k++);
            winsim::Nv12Picture picture{y, width, uv, width, width, fi.Height};
            if (D3D11Route())
                winsim::WriteTextureNV12(static_cast<ID3D11Texture2D*>(target.first),
                                         static_cast<UINT>(reinterpret_cast<std::uintptr_t>(target.second)), picture);
            else
                winsim::WriteSurfaceNV12(static_cast<IDirect3DSurface9*>(target.first), picture);
        }
        return;
    }
    auto& seen = pattern_.filledSystemSurfaces;
    const mfxMemId key = work->Data.MemId ? work->Data.MemId : static_cast<mfxMemId>(work);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);
    mfxFrameData data = work->Data;
    const bool viaAllocator = !data.Y && !data.UV;
    if (viaAllocator && (!allocator_ || AllocatorLock(work->Data.MemId, &data) != MFX_ERR_NONE)) return;
    const std::size_t pitch = (std::size_t(data.PitchHigh) << 16) | data.PitchLow;
    if (data.Y && data.UV && pitch >= width)
        WritePattern(data.Y, data.UV, pitch, width, std::min<unsigned>(fi.Height, work->Info.Height),
                     static_cast<unsigned>(seen.size() - 1));
    if (viaAllocator) AllocatorUnlock(work->Data.MemId, &data);
}

mfxStatus Session::PatternFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                     mfxSyncPoint* syncp, mfxU32* consumed) {
    *consumed = 0;
    if (!initialized_) return MFX_ERR_NOT_INITIALIZED;
    if (!work || !out || !syncp) return MFX_ERR_NULL_PTR;
    if (bs && bs->DataLength > 0 && !bs->Data) return MFX_ERR_NULL_PTR;
    if (bs && std::uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength) return MFX_ERR_UNDEFINED_BEHAVIOR;
    *out = nullptr;
    *syncp = nullptr;
    // Every picture came out with the data that asked for it, so a drain
    // has nothing to give; once drained, data waits for Close and Init.
    if (!bs) {
        pattern_.drained = true;
        return MFX_ERR_MORE_DATA;
    }
    if (pattern_.drained) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (bs->DataLength == 0) return MFX_ERR_MORE_DATA;
    if (LockCount(work).load() != 0) return MFX_ERR_MORE_SURFACE;
    if (mfxStatus st = CheckWorkSurface(work); st != MFX_ERR_NONE) return st;
    FillPattern(work);

    *consumed = bs->DataLength;
    bs->DataOffset += bs->DataLength;
    bs->DataLength = 0;

    // The new picture becomes a reference; the oldest one is let go.
    Lock(work);
    held_.push_back(work);
    if (held_.size() > pattern_.referenceLocks) {
        LockCount(held_.front()).fetch_sub(1);
        SurfaceLockChanged(-1);
        held_.erase(held_.begin());
    }

    const mfxFrameInfo& fi = initParams_.mfx.FrameInfo;
    work->Info.CropX = fi.CropX;
    work->Info.CropY = fi.CropY;
    work->Info.CropW = fi.CropW;
    work->Info.CropH = fi.CropH;
    work->Info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    work->Data.TimeStamp = bs->TimeStamp;
    work->Data.FrameOrder = pattern_.frameOrder;
    const unsigned token = pattern_.frameOrder++ % PatternState::kTokens;
    pattern_.pendingSync[token] = true;
    *out = work;
    *syncp = reinterpret_cast<mfxSyncPoint>(&pattern_.tokens[token]);
    return MFX_ERR_NONE;
}

mfxStatus Session::PatternSync(mfxSyncPoint syncp) {
    if (!OwnsPatternSync(syncp)) return MFX_ERR_NOT_FOUND;
    const auto index = static_cast<unsigned>(reinterpret_cast<const std::uint8_t*>(syncp) - pattern_.tokens);
    if (!pattern_.pendingSync[index]) return MFX_ERR_NOT_FOUND;
    pattern_.pendingSync[index] = false;
    return MFX_ERR_NONE;
}

}  // namespace qsemu::detail
