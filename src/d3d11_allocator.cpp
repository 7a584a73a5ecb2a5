/*
 * Gives out Direct3D 11 textures as numbered frames and turns a number back into a texture, a
 * subresource and a staging texture. Creating frames appends one set of textures to a list and one
 * pointer per frame to a flat index; locking, unlocking, handle queries and destruction find their
 * frame through that index. Initialize must run first, because it supplies the device and the
 * immediate context. A destroyed set loses its textures but keeps its numbers occupied until no
 * set is live, when list and index are emptied together.
 */
#include "d3d11_allocator.h"

#include "error_trace.h"
#include "surface_format.h"

#include <cstdint>
#include <new>

namespace {

std::uint64_t IdValue(mfxMemId mid) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(mid));
}

mfxMemId IdFromValue(std::uint64_t id) {
    return reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(id));
}

// Marks an identifier whose remaining bits are an address. User-mode addresses on 64-bit Windows
// leave this bit clear, and a 32-bit pointer widened by IdValue cannot have it, so a plain small
// identifier is not mistaken for an address.
constexpr std::uint64_t kIndirectBit = std::uint64_t(1) << 63;

// The table's DXGI codes are the platform's.
static_assert(FindSurfaceFormat(MFX_FOURCC_NV12)->dxgiFormat == mfxU32(DXGI_FORMAT_NV12));
static_assert(FindSurfaceFormat(MFX_FOURCC_P010)->dxgiFormat == mfxU32(DXGI_FORMAT_P010));
static_assert(FindSurfaceFormat(MFX_FOURCC_YUY2)->dxgiFormat == mfxU32(DXGI_FORMAT_YUY2));
static_assert(FindSurfaceFormat(MFX_FOURCC_RGB4)->dxgiFormat == mfxU32(DXGI_FORMAT_B8G8R8A8_UNORM));
static_assert(FindSurfaceFormat(MFX_FOURCC_BGR4)->dxgiFormat == mfxU32(DXGI_FORMAT_R8G8B8A8_UNORM));

}  // namespace

// Also cleans up a half-built set in CreateFrames. Emptying the vectors makes a second call
// harmless, and clearing the flag makes LocateFrame refuse the set's identifiers from then on.
void D3D11FrameAllocator::TextureSet::ReleaseTextures() {
    for (ID3D11Texture2D*& texture : textures) ReleaseRef(texture);
    textures.clear();
    for (ID3D11Texture2D*& texture : stagingTextures) ReleaseRef(texture);
    stagingTextures.clear();
    allocated = false;
}

D3D11FrameAllocator::D3D11FrameAllocator() : deviceContext(nullptr) {}

D3D11FrameAllocator::~D3D11FrameAllocator() {
    // Must happen here and not in the base destructor: by then DestroyResponse is pure again and
    // the texture sets are gone.
    D3D11FrameAllocator::Shutdown();
}

mfxStatus D3D11FrameAllocator::Initialize(mfxAllocatorParams* params) {
    // A null record and a record of another allocator's type both give null here and are refused.
    auto* own = dynamic_cast<D3D11AllocatorParams*>(params);
    if (!own || !own->device) return MFX_ERR_NOT_INITIALIZED;
    settings.device = own->device;
    settings.singleTexture = own->singleTexture;
    settings.miscFlags = own->miscFlags;
    // GetImmediateContext adds a reference to what it returns, so the context of an earlier
    // Initialize is given back first.
    ReleaseRef(deviceContext);
    settings.device->GetImmediateContext(&deviceContext);
    // Every lock copies and maps on this context.
    if (!deviceContext) return MFX_ERR_NOT_INITIALIZED;
    return MFX_ERR_NONE;
}

mfxStatus D3D11FrameAllocator::Shutdown() {
    // The base goes first because DestroyResponse finds its textures through setsById. The loop
    // after it releases sets that no recorded response covered.
    mfxStatus status = BaseFrameAllocator::Shutdown();
    for (TextureSet& set : textureSets) set.ReleaseTextures();
    textureSets.clear();
    setsById.clear();
    ReleaseRef(deviceContext);
    return status;
}

ID3D11Device* D3D11FrameAllocator::GetDevice() {
    return settings.device;
}

// Replaces the base test instead of extending it: one FROM bit and one video-memory target bit are
// both needed. MFX_MEMTYPE_FROM_DECODE with a system-memory target is therefore unsupported.
mfxStatus D3D11FrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
    if (!request) return MFX_ERR_NULL_PTR;
    const mfxU16 from = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_FROM_VPPIN |
                        MFX_MEMTYPE_FROM_VPPOUT;
    const mfxU16 target = MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET;
    if ((request->Type & from) && (request->Type & target)) return MFX_ERR_NONE;
    return MFX_ERR_UNSUPPORTED;
}

D3D11FrameAllocator::FrameLocation D3D11FrameAllocator::LocateFrame(mfxMemId mid) {
    FrameLocation location{nullptr, nullptr, nullptr, 0};
    std::uint64_t id = IdValue(mid);
    if (id & kIndirectBit) {
        // The identifier proper is stored in the 64-bit word at this address.
        const auto* word = reinterpret_cast<const std::uint64_t*>(
            static_cast<std::uintptr_t>(id & ~kIndirectBit));
        // An identifier with nothing but the mark bit set gives a null address.
        if (!word) return location;
        id = *word;
    }
    const std::uint64_t index = id - 1;  // identifier 0 becomes the largest value
    if (index >= setsById.size()) return location;
    TextureSet* set = setsById[index];
    // A released set still fills its index entries, so a stale identifier arrives here and gets
    // the all-null location.
    if (!set->allocated) return location;
    location.set = set;
    // Protects front() and the division by the texture count below.
    if (set->memIds.empty() || set->textures.empty()) return location;

    // r is the frame's position in its set. For identifiers 4, 5, 6 and three textures, identifier
    // 5 has r = 1 and t = 3: texture 1, subresource 0. With one array texture t = 1, so the same
    // frame is texture 0, subresource 1, which is its slice because there is a single mip level.
    const std::uint64_t r = id - IdValue(set->memIds.front());
    const std::uint64_t t = set->textures.size();
    location.texture = set->textures[r % t];
    location.subresource = UINT(r / t);
    location.stagingTexture = r < set->stagingTextures.size() ? set->stagingTextures[r] : nullptr;
    return location;
}

mfxStatus D3D11FrameAllocator::CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    const SurfaceFormat* format = TakenBy(FindSurfaceFormat(request->Info.FourCC), kSurfaceDirect3D11);
    if (!format) {
        TraceError(MFX_ERR_UNSUPPORTED, "d3d11_allocator", 267);
        return MFX_ERR_UNSUPPORTED;
    }
    if (!settings.device) return MFX_ERR_NOT_INITIALIZED;
    const mfxU32 count = request->NumFrameSuggested;

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = request->Info.Width;
    desc.Height = request->Info.Height;
    desc.MipLevels = 1;
    desc.ArraySize = settings.singleTexture ? count : 1;
    desc.Format = static_cast<DXGI_FORMAT>(format->dxgiFormat);
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_DEFAULT;
    // Processor output wins over decoding: a request that has either of these bits gets a render
    // target even if the decoder target bit is set too.
    const bool renderTarget =
        (request->Type & (MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)) != 0;
    desc.BindFlags = renderTarget ? D3D11_BIND_RENDER_TARGET : D3D11_BIND_DECODER;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = settings.miscFlags;
    // Only a single-texture request can fail here, as otherwise ArraySize is 1. Three processor
    // output frames in one array are refused, two are accepted.
    if (renderTarget && desc.ArraySize > 2) return MFX_ERR_MEMORY_ALLOC;

    // Each staging texture holds one frame, so it has one slice even when the frames share an
    // array. Direct3D 11 rejects a staging texture that has bind flags.
    D3D11_TEXTURE2D_DESC stagingDesc = desc;
    stagingDesc.ArraySize = 1;
    stagingDesc.Usage = D3D11_USAGE_STAGING;
    stagingDesc.BindFlags = 0;
    stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    stagingDesc.MiscFlags = 0;

    // Eight frames give 8 / 8 = 1 texture with eight slices, or 8 / 1 = 8 textures with one slice
    // each.
    const mfxU32 textureCount = count / desc.ArraySize;
    TextureSet set;
    // All growth happens before the first texture exists. The later push_back calls on these
    // vectors and the insert into setsById then cannot throw and strand raw references.
    try {
        set.textures.reserve(textureCount);
        set.stagingTextures.reserve(count);
        set.memIds.reserve(count);
        setsById.reserve(setsById.size() + count);
    } catch (const std::bad_alloc&) {
        return MFX_ERR_MEMORY_ALLOC;
    }

    // A failing creation gives back the textures this call already made:
    // they are recorded nowhere else.
    for (mfxU32 i = 0; i < textureCount; ++i) {
        ID3D11Texture2D* texture = nullptr;
        if (FAILED(settings.device->CreateTexture2D(&desc, nullptr, &texture)) || !texture) {
            set.ReleaseTextures();
            return MFX_ERR_MEMORY_ALLOC;
        }
        set.textures.push_back(texture);
    }
    for (mfxU32 i = 0; i < count; ++i) {
        ID3D11Texture2D* texture = nullptr;
        if (FAILED(settings.device->CreateTexture2D(&stagingDesc, nullptr, &texture)) || !texture) {
            set.ReleaseTextures();
            return MFX_ERR_MEMORY_ALLOC;
        }
        set.stagingTextures.push_back(texture);
    }

    // Numbering continues after the newest set, released or not.
    const std::uint64_t last = textureSets.empty() ? 0 : IdValue(textureSets.back().memIds.back());
    // If the newest set ends at 4, three new frames become 5, 6 and 7. Identifiers thus match the
    // positions about to be appended to setsById, which LocateFrame relies on.
    for (mfxU32 i = 1; i <= count; ++i) set.memIds.push_back(IdFromValue(last + i));
    set.allocated = true;

    try {
        textureSets.push_back(std::move(set));
    } catch (const std::bad_alloc&) {
        // A push_back that throws leaves set unmoved, so it still holds the textures to release.
        set.ReleaseTextures();
        return MFX_ERR_MEMORY_ALLOC;
    }
    // List elements do not move when others are added, so this pointer and the mids array stay
    // valid until textureSets is cleared.
    TextureSet* added = &textureSets.back();
    response->mids = added->memIds.data();
    response->NumFrameActual = mfxU16(count);
    setsById.insert(setsById.end(), count, added);  // capacity reserved above
    return MFX_ERR_NONE;
}

mfxStatus D3D11FrameAllocator::LockFrameData(mfxMemId mid, mfxFrameData* data) {
    // Nothing to fill: fail before copying or mapping anything.
    if (!data) return MFX_ERR_LOCK_MEMORY;
    const FrameLocation location = LocateFrame(mid);
    if (!location.texture || !location.stagingTexture || !deviceContext) return MFX_ERR_LOCK_MEMORY;

    D3D11_TEXTURE2D_DESC desc;
    // The format comes from the texture itself, as the set does not record it.
    location.texture->GetDesc(&desc);
    const SurfaceFormat* format = TakenBy(FindDxgiSurfaceFormat(static_cast<mfxU32>(desc.Format)), kSurfaceDirect3D11);
    if (!format) return MFX_ERR_LOCK_MEMORY;

    // Copies the whole subresource, since the box is null, into the only subresource of the
    // frame's staging texture.
    deviceContext->CopySubresourceRegion(location.stagingTexture, 0, 0, 0, 0, location.texture,
                                         location.subresource, nullptr);
    // Busy-wait on the copy rather than blocking inside Map.
    D3D11_MAPPED_SUBRESOURCE mapped{};
    HRESULT hr;
    do {
        hr = deviceContext->Map(location.stagingTexture, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT,
                                &mapped);
    } while (hr == DXGI_ERROR_WAS_STILL_DRAWING);
    // Any result other than still drawing ends the loop, so a removed device arrives here as a
    // failure.
    if (FAILED(hr)) return MFX_ERR_LOCK_MEMORY;

    data->Pitch = mfxU16(mapped.RowPitch);
    // Takes the full texture height, not a crop height, because the chroma of a mapped NV12
    // texture follows the whole luma plane: at pitch 2048 and height 1088 it starts at byte
    // 2228224.
    SetSurfacePointers(*format, static_cast<mfxU8*>(mapped.pData), mapped.RowPitch, desc.Height, data);
    return MFX_ERR_NONE;
}

mfxStatus D3D11FrameAllocator::UnlockFrameData(mfxMemId mid, mfxFrameData* data) {
    const FrameLocation location = LocateFrame(mid);
    if (!location.texture || !location.stagingTexture || !deviceContext) return MFX_ERR_LOCK_MEMORY;
    // Pairs with the Map in LockFrameData; the staging texture has to be unmapped before the next
    // lock copies into it.
    deviceContext->Unmap(location.stagingTexture, 0);
    if (data) {
        data->Pitch = 0;
        data->Y = nullptr;
        // UV and U share storage in mfxFrameData, so this clears both.
        data->UV = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus D3D11FrameAllocator::GetNativeHandle(mfxMemId mid, mfxHDL* handle) {
    if (!handle) return MFX_ERR_INVALID_HANDLE;
    const FrameLocation location = LocateFrame(mid);
    if (!location.texture) return MFX_ERR_INVALID_HANDLE;
    // Two handles are written, so the caller must provide room for a pair. The second is the
    // subresource index stored as a pointer-sized number, not an address, and the texture gets no
    // added reference.
    auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
    pair->first = location.texture;
    pair->second = reinterpret_cast<mfxHDL>(static_cast<std::uintptr_t>(location.subresource));
    return MFX_ERR_NONE;
}

mfxStatus D3D11FrameAllocator::DestroyResponse(mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_NULL_PTR;
    if (!response->mids || response->NumFrameActual == 0) return MFX_ERR_NONE;
    // The first identifier stands for the whole response, as one response covers exactly one set.
    const FrameLocation location = LocateFrame(response->mids[0]);
    if (!location.texture) return MFX_ERR_NULL_PTR;
    location.set->ReleaseTextures();

    // While another set is live, the released one keeps its place: with sets 1 to 4 and 5 to 7,
    // dropping the first would shift identifier 5 away from index 4. Clearing the list also frees
    // the arrays that mids of released responses point at, so they must not be read afterwards.
    for (const TextureSet& set : textureSets) {
        if (set.allocated) return MFX_ERR_NONE;
    }
    // Only now may numbering start again at 1.
    textureSets.clear();
    setsById.clear();
    return MFX_ERR_NONE;
}
