/*
 * Makes video frames in heap memory in two layers: the frame allocator works out the geometry, and
 * a buffer allocator, called through its C table, supplies raw blocks. With SysMemBufferAllocator
 * a block is a 32-byte header and then its data, which for a frame opens with a 96-byte header, so
 * the first plane lies 128 bytes into the block. CreateFrames keeps the request's mfxFrameInfo in
 * that frame header, and LockFrameData derives pitch and plane addresses from the copy, so both
 * must round sizes the same way. Initialize has to run first, because creating, locking and
 * destroying frames all need the buffer allocator.
 */
#include "sysmem_allocator.h"

#include "surface_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// "BUFF" and "FRME" in memory order.
constexpr mfxU32 kBufferSignature = 0x46465542;
constexpr mfxU32 kFrameSignature = 0x454D5246;

// Block: signature, size, type, reserved; the data follows at 32.
constexpr std::size_t kBufferHeaderSize = 32;
constexpr std::size_t kBufferSizeOffset = 4;
constexpr std::size_t kBufferTypeOffset = 8;
// Data area of a frame buffer: signature, the request's mfxFrameInfo,
// reserved; the planes follow at 96.
constexpr std::size_t kFrameHeaderSize = 96;
constexpr std::size_t kFrameInfoOffset = 4;
// At most 92 bytes are free after the signature; a larger mfxFrameInfo would be copied over the
// start of the first plane.
static_assert(kFrameInfoOffset + sizeof(mfxFrameInfo) <= kFrameHeaderSize);

// Copying the bytes keeps the read valid for any alignment of p.
mfxU32 ReadU32(const mfxU8* p) {
    mfxU32 value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

bool IsBuffer(mfxMemId mid) {
    return mid && ReadU32(static_cast<const mfxU8*>(mid)) == kBufferSignature;
}

// Width and height rounded up to multiples of 32.
struct AlignedSize {
    mfxU32 width;
    mfxU32 height;
};

// 1920x1080 becomes 1920x1088; sizes that are already multiples of 32, and 0, stay as they are.
AlignedSize Aligned(const mfxFrameInfo& info) {
    return {(mfxU32(info.Width) + 31) & ~mfxU32(31), (mfxU32(info.Height) + 31) & ~mfxU32(31)};
}

// Rows are as wide as the aligned width: there is no padding beyond it.
std::uint64_t FramePitch(const SurfaceFormat& format, AlignedSize size) {
    return std::uint64_t{size.width} * format.pixelBytes;
}

}  // namespace

SysMemFrameAllocator::SysMemFrameAllocator() : bufferAllocator(nullptr), ownsBufferAllocator(false) {}

SysMemFrameAllocator::~SysMemFrameAllocator() {
    // Must happen here: once this destructor ends, virtual calls no longer reach this class's
    // DestroyResponse.
    SysMemFrameAllocator::Shutdown();
}

// Null params keep the buffer allocator already set, or make one if there is none. Params of
// another type are refused before anything changes.
mfxStatus SysMemFrameAllocator::Initialize(mfxAllocatorParams* params) {
    if (params) {
        auto* own = dynamic_cast<SysMemAllocatorParams*>(params);
        if (!own) return MFX_ERR_NOT_INITIALIZED;
        if (ownsBufferAllocator) delete bufferAllocator;
        bufferAllocator = own->bufferAllocator;
        // A caller's allocator is only borrowed, so Shutdown leaves it alone. If the caller passed
        // null, the block below makes an own one and sets the flag again.
        ownsBufferAllocator = false;
    }
    if (!bufferAllocator) {
        bufferAllocator = new (std::nothrow) SysMemBufferAllocator;
        if (!bufferAllocator) return MFX_ERR_MEMORY_ALLOC;
        ownsBufferAllocator = true;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Shutdown() {
    // The base goes first because DestroyResponse needs the buffer allocator to free frames.
    BaseFrameAllocator::Shutdown();
    if (ownsBufferAllocator && bufferAllocator) {
        delete bufferAllocator;
        bufferAllocator = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
    mfxStatus status = BaseFrameAllocator::ValidateRequest(request);
    if (status != MFX_ERR_NONE) return status;
    if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::CreateFrames(mfxFrameAllocRequest* request,
                                             mfxFrameAllocResponse* response) {
    if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;

    // Having a row in the table is not enough: P010 has one, but without the system memory bit, so
    // it is refused here.
    const SurfaceFormat* format = TakenBy(FindSurfaceFormat(request->Info.FourCC), kSurfaceSystemMemory);
    if (!format) return MFX_ERR_UNSUPPORTED;
    const AlignedSize size = Aligned(request->Info);
    const std::uint64_t pitch = FramePitch(*format, size);
    // For NV12 at 1920x1080 the pitch is 1920 and the frame takes 1920 * 1088 + 1920 * 544 =
    // 3133440 bytes; with the frame header, bufferSize is 3133536.
    const std::uint64_t frameSize = SurfaceFrameBytes(*format, pitch, size.height);
    // A lock reports the pitch in 16 bits and the buffer size is 32 bits:
    // a frame that cannot be described that way is refused, not truncated.
    if (pitch > 0xFFFF) return MFX_ERR_UNSUPPORTED;
    // The buffer header counts too, since SysMemBufferAllocator adds it to the size it is given
    // and the sum must still fit a 32-bit size_t.
    if (frameSize + kFrameHeaderSize + kBufferHeaderSize > 0xFFFFFFFFu) return MFX_ERR_MEMORY_ALLOC;
    const mfxU32 bufferSize = mfxU32(frameSize + kFrameHeaderSize);

    const mfxU16 count = request->NumFrameSuggested;
    mfxMemId* mids = new (std::nothrow) mfxMemId[count]();
    if (!mids) return MFX_ERR_MEMORY_ALLOC;

    mfxBufferAllocator& buffers = *bufferAllocator;
    mfxU16 made = 0;
    // Stops at the first failure and may still succeed with fewer frames: with 10 suggested and a
    // minimum of 4, 6 made are kept, while 3 are all freed again.
    while (made < count) {
        mfxMemId mid = nullptr;
        if (buffers.Alloc(buffers.pthis, bufferSize, request->Type, &mid) != MFX_ERR_NONE) break;
        mfxU8* data = nullptr;
        if (buffers.Lock(buffers.pthis, mid, &data) != MFX_ERR_NONE || !data) {
            // This buffer is not in mids yet, so the cleanup after the loop would miss it.
            buffers.Free(buffers.pthis, mid);
            break;
        }
        std::memcpy(data, &kFrameSignature, sizeof kFrameSignature);
        // The size is stored as requested, not rounded; LockFrameData rounds it again.
        std::memcpy(data + kFrameInfoOffset, &request->Info, sizeof(mfxFrameInfo));
        buffers.Unlock(buffers.pthis, mid);
        mids[made++] = mid;
    }

    // No frame at all is a failure even when NumFrameMin is 0: an empty
    // response would be booked with an identifier that names nothing.
    if (made < request->NumFrameMin || made == 0) {
        for (mfxU16 i = 0; i < made; ++i) buffers.Free(buffers.pthis, mids[i]);
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    response->mids = mids;
    response->NumFrameActual = made;
    return MFX_ERR_NONE;
}

// On success the buffer stays locked until UnlockFrameData; each failure after the lock undoes it
// first.
mfxStatus SysMemFrameAllocator::LockFrameData(mfxMemId mid, mfxFrameData* data) {
    if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
    if (!data) return MFX_ERR_NULL_PTR;

    mfxBufferAllocator& buffers = *bufferAllocator;
    mfxU8* locked = nullptr;
    mfxStatus status = buffers.Lock(buffers.pthis, mid, &locked);
    if (status != MFX_ERR_NONE) return status;
    if (!locked || ReadU32(locked) != kFrameSignature) {
        buffers.Unlock(buffers.pthis, mid);
        return MFX_ERR_INVALID_HANDLE;
    }

    mfxFrameInfo info;
    std::memcpy(&info, locked + kFrameInfoOffset, sizeof info);
    const SurfaceFormat* format = TakenBy(FindSurfaceFormat(info.FourCC), kSurfaceSystemMemory);
    if (!format) {
        buffers.Unlock(buffers.pthis, mid);
        return MFX_ERR_UNSUPPORTED;
    }
    // 32-bit arithmetic: a height near 65535 rounds up past 16 bits.
    const AlignedSize size = Aligned(info);
    const std::uint64_t pitch = FramePitch(*format, size);
    // For the 1920x1080 NV12 frame, Y is at locked + 96 and the chroma plane 1920 * 1088 = 2088960
    // bytes further on.
    SetSurfacePointers(*format, locked + kFrameHeaderSize, pitch, size.height, data);
    // The cast loses nothing, as CreateFrames refused pitches above 0xFFFF.
    data->Pitch = mfxU16(pitch);
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnlockFrameData(mfxMemId mid, mfxFrameData* data) {
    if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
    mfxStatus status = bufferAllocator->Unlock(bufferAllocator->pthis, mid);
    if (status != MFX_ERR_NONE) return status;
    // data may be null when the caller only wants the unlock; its fields are cleared only after
    // the unlock succeeded.
    if (data) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
    }
    return MFX_ERR_NONE;
}

// Heap frames have no device object behind them, so there is no handle to give for any identifier.
mfxStatus SysMemFrameAllocator::GetNativeHandle(mfxMemId, mfxHDL*) {
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::DestroyResponse(mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_NULL_PTR;
    if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
    if (response->mids) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            if (!response->mids[i]) continue;
            mfxStatus status = bufferAllocator->Free(bufferAllocator->pthis, response->mids[i]);
            if (status != MFX_ERR_NONE) return status;
        }
        delete[] response->mids;
    }
    // With mids null, a repeated call on the same response frees nothing.
    response->mids = nullptr;
    return MFX_ERR_NONE;
}

// size counts the caller's data only; the header is added on top, so 3133536 bytes asked for
// become a block of 3133568. The identifier handed out is the address of the block's header, not
// of its data.
mfxStatus SysMemBufferAllocator::CreateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) {
    if (!mid) return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
    auto* block = static_cast<mfxU8*>(std::calloc(1, std::size_t(size) + kBufferHeaderSize));
    if (!block) return MFX_ERR_MEMORY_ALLOC;
    std::memcpy(block, &kBufferSignature, sizeof kBufferSignature);
    std::memcpy(block + kBufferSizeOffset, &size, sizeof size);
    std::memcpy(block + kBufferTypeOffset, &type, sizeof type);
    *mid = block;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::LockBufferData(mfxMemId mid, mfxU8** ptr) {
    if (!ptr) return MFX_ERR_NULL_PTR;
    if (!IsBuffer(mid)) return MFX_ERR_INVALID_HANDLE;
    *ptr = static_cast<mfxU8*>(mid) + kBufferHeaderSize;
    return MFX_ERR_NONE;
}

// With no lock count there is nothing to undo, so only the identifier is checked.
mfxStatus SysMemBufferAllocator::UnlockBufferData(mfxMemId mid) {
    return IsBuffer(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::DestroyBuffer(mfxMemId mid) {
    if (!IsBuffer(mid)) return MFX_ERR_INVALID_HANDLE;
    std::free(mid);
    return MFX_ERR_NONE;
}
