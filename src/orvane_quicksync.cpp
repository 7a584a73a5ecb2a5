#include "orvane_quicksync.h"

#include "fast_copy.h"
#include "platform.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

constexpr std::int32_t kFailed = -1;
constexpr std::uint32_t kMaxInputLength = 0x7FFFFFFF;
constexpr mfxU32 kSyncTimeoutMs = 0xFFFF;
// Bounds on answers that make no progress, so that a misbehaving runtime
// fails the call instead of holding the host's thread: device busy is
// retried as long as the free-surface search waits.
constexpr int kDeviceBusyRetries = 1000;
constexpr int kParamChangedRepeats = 8;
// Appended to a copy of the input for the last AVC header parse: a start
// code and one byte, so that the parser sees the end of the last header.
constexpr mfxU8 kAvcHeaderTerminator[5] = {0x00, 0x00, 0x00, 0x01, 0x01};

#if defined(QS_COUNT_INPUT_COPIES)
InputCopyCounts inputCopyCounts{0, 0};
#define QS_COUNT_INPUT(field, bytes) (inputCopyCounts.field += (bytes))
#else
#define QS_COUNT_INPUT(field, bytes) ((void)0)
#endif

bool IsSuccess(mfxStatus status) {
    return status == MFX_ERR_NONE;
}

// The picture handed out starts at the crop window, whose rows must lie
// inside the locked surface.
bool CropWindowFits(const mfxFrameInfo& info, std::int32_t pitch) {
    return info.CropW > 0 && info.CropH > 0 && info.CropX + info.CropW <= pitch &&
           info.CropY + info.CropH <= info.Height;
}

}  // namespace

Orvane_QuickSync::Orvane_QuickSync(mfxU32 codecId, bool allowDirect3D11, mfxStatus* status)
    : codec(codecId),
      core(codecId, allowDirect3D11, status),
      decoderReady(false),
      currentBuffer(nullptr),
      pendingInput(),
      currentSurface(nullptr),
      currentSurfaceData(),
      copyOut(false),
      framePool() {}

Orvane_QuickSync::~Orvane_QuickSync() {
    if (currentSurface && core.allocator) {
        core.allocator->Unlock(core.allocator->pthis, currentSurface->Data.MemId, &currentSurfaceData);
    }
    currentSurface = nullptr;
    if (currentBuffer) {
        currentBuffer->Release();
        currentBuffer = nullptr;
    }
}

std::int32_t Orvane_QuickSync::Reserved() {
    return RESERVED_RESULT;
}

void Orvane_QuickSync::Destroy() {
    delete this;
}

std::int32_t Orvane_QuickSync::GetOutputBuffer(OutputFrame* frame, std::int32_t selector) {
    if (selector < 2) {
        return OUTPUT_BUFFER_BAD_SELECTOR;
    }
    if (!currentBuffer || !frame) {
        return OUTPUT_BUFFER_NONE;
    }
    currentBuffer->AddRef();
    frame->owner = currentBuffer;
    frame->addRef = AddRefBuffer;
    frame->release = ReleaseBuffer;
    return 0;
}

std::int32_t Orvane_QuickSync::Decode(OutputFrame* frame, std::int32_t* outputKind, const InputData* input) {
    if (!frame || !outputKind || !input || input->length > kMaxInputLength ||
        (!input->data && input->length != 0)) {
        return kFailed;
    }
    // Only copies into the queue allocate; each is made before the queue
    // changes, so a failed one leaves the queue as it was.
    try {
        return DecodeChecked(frame, outputKind, input);
    } catch (...) {
        return kFailed;
    }
}

std::int32_t Orvane_QuickSync::DecodeChecked(OutputFrame* frame, std::int32_t* outputKind,
                                             const InputData* input) {
    const std::int32_t length = static_cast<std::int32_t>(input->length);

    mfxBitstream bitstream;
    std::memset(&bitstream, 0, sizeof bitstream);
    AdmitInput(input, bitstream);

    // Before the decoder runs, a failure keeps nothing and leaves outputKind
    // unwritten: the host sends the same bytes again with its next piece.
    if (!decoderReady && !InitializeDecoder(bitstream)) {
        return kFailed;
    }

    if (currentSurface) {
        core.allocator->Unlock(core.allocator->pthis, currentSurface->Data.MemId, &currentSurfaceData);
        currentSurface = nullptr;
    }
    *outputKind = OUTPUT_KIND_NONE;

    // From here on every byte is consumed or queued exactly once, whatever
    // the call returns.
    auto fail = [&]() {
        RetainLeftover(bitstream);
        return kFailed;
    };

    int paramChangedRepeats = 0;
    for (;;) {
        if (bitstream.DataLength == 0) {
            // A used-up queued element (also an empty one) gives way to the
            // next, so it can neither end this call early nor come back.
            if (AdvanceInput(bitstream)) {
                continue;
            }
            return length;
        }

        mfxFrameSurface1* work = core.GetFreeSurface();
        if (!work) {
            return fail();
        }

        mfxFrameSurface1* output = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxU32 offsetBefore = bitstream.DataOffset;
        const mfxU32 lengthBefore = bitstream.DataLength;
        mfxStatus status = MFX_ERR_NONE;
        for (int busy = 0;; ++busy) {
            status = core.decoder->DecodeFrameAsync(&bitstream, work, &output, &sync);
            if (status != MFX_WRN_DEVICE_BUSY) {
                break;
            }
            if (busy == kDeviceBusyRetries) {
                return fail();
            }
            Sleep(1);
        }

        if (status == MFX_ERR_MORE_SURFACE) {
            continue;
        }
        if (status == MFX_ERR_NONE) {
            status = core.session->SyncOperation(sync, kSyncTimeoutMs);
            if (status == MFX_ERR_NONE) {
                if (!HandOut(output, frame, outputKind)) {
                    return fail();
                }
                RetainLeftover(bitstream);
                return length;
            }
        }
        if (status == MFX_ERR_MORE_DATA) {
            if (bitstream.DataLength != 0 && bitstream.DataOffset == offsetBefore &&
                bitstream.DataLength == lengthBefore) {
                // The decoder keeps the last bytes until more follow.
                if (CarryStalledBytes(bitstream)) {
                    continue;
                }
                return length;
            }
            continue;
        }
        if (status == MFX_WRN_VIDEO_PARAM_CHANGED) {
            if (bitstream.DataOffset == offsetBefore) {
                if (++paramChangedRepeats > kParamChangedRepeats) {
                    return fail();
                }
            } else {
                paramChangedRepeats = 0;
            }
            continue;
        }
        return fail();
    }
}

bool Orvane_QuickSync::InitializeDecoder(mfxBitstream& bitstream) {
    if (!core.decoder) {
        return false;
    }
    mfxVideoParam params;
    std::memset(&params, 0, sizeof params);
    params.mfx.ExtendedPicStruct = 1;
    params.mfx.CodecId = codec;

    mfxStatus status = core.decoder->DecodeHeader(&bitstream, &params);
    if (status == MFX_ERR_MORE_DATA) {
        const mfxU16 flag = bitstream.DataFlag;
        bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
        status = core.decoder->DecodeHeader(&bitstream, &params);
        bitstream.DataFlag = flag;
    }
    if (status == MFX_ERR_MORE_DATA && codec == kCodecAvc) {
        // A stream that so far holds only its headers: let the parser see a
        // following start code, on a copy, so the bytes the decoder reads
        // later stay exactly the host's.
        const mfxU32 unread = bitstream.DataLength;
        mfxU8* copy = new (std::nothrow) mfxU8[unread + sizeof kAvcHeaderTerminator];
        if (!copy) {
            return false;
        }
        if (unread) {
            std::memcpy(copy, bitstream.Data + bitstream.DataOffset, unread);
        }
        std::memcpy(copy + unread, kAvcHeaderTerminator, sizeof kAvcHeaderTerminator);
        mfxBitstream terminated = bitstream;
        terminated.Data = copy;
        terminated.DataOffset = 0;
        terminated.DataLength = unread + sizeof kAvcHeaderTerminator;
        terminated.MaxLength = terminated.DataLength;
        status = core.decoder->DecodeHeader(&terminated, &params);
        delete[] copy;
    }
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION) {
        return false;
    }

    const mfxI32 roundedWidth = (params.mfx.FrameInfo.Width + 31) & ~31;
    core.videoParams = &params;
    status = core.InitSurfaces(&params, roundedWidth);
    core.videoParams = nullptr;  // params end with this call
    if (status != MFX_ERR_NONE) {
        return false;
    }

    status = core.decoder->Init(&params);
    if (status == MFX_WRN_PARTIAL_ACCELERATION) {
        core.hardware = false;
    }
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION &&
        status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        return false;
    }
    decoderReady = true;
    return true;
}

bool Orvane_QuickSync::HandOut(mfxFrameSurface1* surface, OutputFrame* frame, std::int32_t* outputKind) {
    if (!surface || !core.allocator) {
        return false;
    }
    if (copyOut) {
        if (!HandOutCopy(surface, frame)) {
            return false;
        }
        *outputKind = OUTPUT_KIND_BUFFER;
    } else {
        if (!HandOutInPlace(surface, frame)) {
            return false;
        }
        *outputKind = OUTPUT_KIND_SURFACE;
    }
    return true;
}

bool Orvane_QuickSync::HandOutCopy(mfxFrameSurface1* surface, OutputFrame* frame) {
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    if (!IsSuccess(core.allocator->Lock(core.allocator->pthis, surface->Data.MemId, &data))) {
        return false;
    }
    const mfxFrameInfo& info = surface->Info;
    const std::int32_t height = info.CropH;
    const std::int32_t pitch = data.Pitch;
    if (!CropWindowFits(info, pitch) || !data.Y || !data.UV ||
        static_cast<std::int64_t>(pitch) * height * 3 / 2 + 4096 > INT32_MAX) {
        core.allocator->Unlock(core.allocator->pthis, surface->Data.MemId, &data);
        return false;
    }
    const std::int32_t n = pitch * height;
    const std::int32_t sizeNeeded = (n * 3) / 2 + 4096;

    // The copy starts at the first row of the crop window; CropX is added to
    // the plane pointers so the host sees the window itself.
    const mfxU8* lumaRows = data.Y + static_cast<std::size_t>(info.CropY) * pitch;
    const mfxU8* chromaRows = data.UV + static_cast<std::size_t>(info.CropY / 2) * pitch;

    if (currentBuffer) {
        currentBuffer->Release();
    }
    currentBuffer = framePool.GetFrame();
    if (!currentBuffer || !currentBuffer->EnsureCapacity(static_cast<std::uint64_t>(sizeNeeded))) {
        // No picture without its block: GetOutputBuffer answers -1 now.
        if (currentBuffer) {
            currentBuffer->Release();
            currentBuffer = nullptr;
        }
        core.allocator->Unlock(core.allocator->pthis, surface->Data.MemId, &data);
        return false;
    }

    // Same offset within a 4096-byte page as the source, shifted by 2048:
    // source and destination stay congruent modulo 64 for the streaming
    // loads, and both planes fit in the block.
    mfxU8* dst = currentBuffer->data + ((reinterpret_cast<std::uintptr_t>(lumaRows) & 0xFFF) ^ 0x800);

    frame->plane0 = dst + info.CropX;
    frame->plane1 = dst + n + info.CropX;
    frame->plane2 = nullptr;
    frame->pitch0 = pitch;
    frame->pitch1 = pitch;
    frame->pitch2 = 0;
    frame->width = info.CropW;
    frame->height = info.CropH;

    const CopyRoutine routine = core.videoMemory ? StreamingLoadCopy : static_cast<CopyRoutine>(std::memcpy);
    ParallelCopy(dst, lumaRows, static_cast<std::size_t>(n), routine);
    ParallelCopy(dst + n, chromaRows, static_cast<std::size_t>(n / 2), routine);

    core.allocator->Unlock(core.allocator->pthis, surface->Data.MemId, &data);
    return true;
}

bool Orvane_QuickSync::HandOutInPlace(mfxFrameSurface1* surface, OutputFrame* frame) {
    std::memset(&currentSurfaceData, 0, sizeof currentSurfaceData);
    if (!IsSuccess(core.allocator->Lock(core.allocator->pthis, surface->Data.MemId, &currentSurfaceData))) {
        return false;
    }
    // Only a surface that is locked is remembered for the unlock.
    currentSurface = surface;

    const mfxFrameInfo& info = surface->Info;
    const std::int32_t pitch = currentSurfaceData.Pitch;
    if (!CropWindowFits(info, pitch) || !currentSurfaceData.Y || !currentSurfaceData.UV) {
        return false;
    }
    frame->plane0 = currentSurfaceData.Y + static_cast<std::size_t>(info.CropY) * pitch + info.CropX;
    frame->plane1 = currentSurfaceData.UV + static_cast<std::size_t>(info.CropY / 2) * pitch + info.CropX;
    frame->plane2 = nullptr;
    frame->pitch0 = pitch;
    frame->pitch1 = pitch;
    frame->pitch2 = 0;
    frame->width = info.CropW;
    frame->height = info.CropH;
    return true;
}

// ---------------------------------------------------------------------------
// Input accumulation queue. The bitstream views exactly one buffer: the front
// element while anything is queued, the host's bytes in place otherwise.

void Orvane_QuickSync::ViewFront(mfxBitstream& bitstream) {
    PendingBytes& front = pendingInput.front();
    std::memset(&bitstream, 0, sizeof bitstream);
    bitstream.Data = front.data();
    bitstream.DataLength = static_cast<mfxU32>(front.size());
    bitstream.MaxLength = bitstream.DataLength;
}

void Orvane_QuickSync::AdmitInput(const InputData* input, mfxBitstream& bitstream) {
    if (pendingInput.empty()) {
        // The runtime reads the bitstream's bytes and never writes them.
        static mfxU8 noBytes[1];
        bitstream.Data = input->data ? const_cast<mfxU8*>(input->data) : noBytes;
        bitstream.DataOffset = 0;
        bitstream.DataLength = input->length;
        bitstream.MaxLength = input->length;
        return;
    }
    // The host's bytes wait behind the older ones. An empty input adds
    // nothing: an empty element would only have to be skipped later.
    if (input->length != 0) {
        pendingInput.emplace_back(input->data, input->data + input->length);
        QS_COUNT_INPUT(copied, input->length);
    }
    ViewFront(bitstream);
}

bool Orvane_QuickSync::AdvanceInput(mfxBitstream& bitstream) {
    if (pendingInput.empty()) {
        return false;
    }
    pendingInput.pop_front();
    if (pendingInput.empty()) {
        return false;
    }
    ViewFront(bitstream);
    return true;
}

void Orvane_QuickSync::RetainLeftover(mfxBitstream& bitstream) {
    // What the decoder has not consumed runs from DataOffset to the end of
    // the viewed buffer.
    const mfxU32 offset = bitstream.DataOffset < bitstream.MaxLength ? bitstream.DataOffset : bitstream.MaxLength;
    if (!pendingInput.empty()) {
        PendingBytes& front = pendingInput.front();
        if (bitstream.DataLength == 0) {
            pendingInput.pop_front();
        } else if (offset != 0) {
            front.DropFront(offset);
        }
    } else if (bitstream.DataLength != 0) {
        pendingInput.emplace_back(bitstream.Data + offset, bitstream.Data + bitstream.MaxLength);
        QS_COUNT_INPUT(copied, bitstream.MaxLength - offset);
    }
    // The bytes may have moved: the bitstream must not be read again.
    std::memset(&bitstream, 0, sizeof bitstream);
}

bool Orvane_QuickSync::CarryStalledBytes(mfxBitstream& bitstream) {
    if (pendingInput.size() < 2) {
        RetainLeftover(bitstream);
        return false;
    }
    // The only place where bytes of two inputs are joined: the few that the
    // decoder holds back go in front of the next element, which is viewed.
    const mfxU32 offset = bitstream.DataOffset < bitstream.MaxLength ? bitstream.DataOffset : bitstream.MaxLength;
    const mfxU8* stalled = bitstream.Data + offset;
    const mfxU8* end = bitstream.Data + bitstream.MaxLength;
    PendingBytes& next = pendingInput[1];
    std::vector<mfxU8> joined;
    joined.reserve(static_cast<std::size_t>(end - stalled) + next.size());
    joined.insert(joined.end(), stalled, end);
    joined.insert(joined.end(), next.begin(), next.end());
    QS_COUNT_INPUT(moved, joined.size());
    next = PendingBytes(std::move(joined));
    pendingInput.pop_front();
    ViewFront(bitstream);
    return true;
}

#if defined(QS_COUNT_INPUT_COPIES)
InputCopyCounts InputCopies() {
    return inputCopyCounts;
}
#endif

// ---------------------------------------------------------------------------
// Exports.

namespace {

DecoderContext* CreateDecoder(mfxU32 codec, bool copyOut) {
    const DWORD version = GetVersion();
    const unsigned major = version & 0xFF;
    const unsigned minor = (version >> 8) & 0xFF;
    if (major < 6) {
        return nullptr;
    }
    const bool allowDirect3D11 = major > 6 || minor >= 2;

    mfxStatus status = MFX_ERR_UNSUPPORTED;
    Orvane_QuickSync* decoder = nullptr;
    try {
        // A member that throws while the object is built takes the members
        // built before it down with it, the core included.
        decoder = new (std::nothrow) Orvane_QuickSync(codec, allowDirect3D11, &status);
    } catch (...) {
        return nullptr;
    }
    if (!decoder) {
        return nullptr;
    }
    if (copyOut) {
        decoder->copyOut = true;
    }
    if (status == MFX_ERR_NONE && decoder->core.hardware && decoder->framePool.valid()) {
        return decoder;
    }
    decoder->Destroy();
    return nullptr;
}

}  // namespace

extern "C" {

ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync(void) {
    return CreateDecoder(kCodecAvc, false);
}

ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync1(void) {
    return CreateDecoder(kCodecAvc, true);
}

ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync_HEVC(void) {
    return CreateDecoder(kCodecHevc, false);
}

}
