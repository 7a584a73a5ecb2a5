#include "orvane_quicksync.h"

#include "fast_copy.h"
#include "platform.h"

#include "error_trace.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::int32_t kFailed = -1;
constexpr std::uint32_t kMaxInputLength = 0x7FFFFFFF;
constexpr mfxU32 kSyncTimeoutMs = 0xFFFF;
// Bounds on answers that make no progress, so that a misbehaving runtime
// fails the call instead of holding the host's thread: device busy is
// retried as long as the free-surface search waits, and so is a request for
// another surface that consumed nothing.
constexpr int kDeviceBusyRetries = 1000;
constexpr int kNoProgressSurfaceRounds = 1000;
constexpr int kParamChangedRepeats = 8;
// Bytes kept while a stream's header is incomplete; parameter sets are a few
// hundred bytes, so more is not a header that is still arriving.
constexpr std::size_t kMaxHeaderSearchBytes = 1 << 20;
// Appended to a copy of the input for the last AVC header parse: a start
// code and one byte, so that the parser sees the end of the last header.
constexpr mfxU8 kAvcHeaderTerminator[5] = {0x00, 0x00, 0x00, 0x01, 0x01};
// A header probe larger than this is freed after its parse, not kept.
constexpr std::size_t kMaxKeptHeaderProbe = 64 * 1024;

// The error trace names its checks by fixed line numbers, so that a trace
// read from a log keeps pointing at the same check across versions.
constexpr const char* kTraceFile = "src/orvane_quicksync";
constexpr int kTraceLineNoFreeSurface = 151;
constexpr int kTraceLineDeviceBusy = 163;
constexpr int kTraceLineNoProgress = 171;
constexpr int kTraceLineDecodeFailed = 205;
constexpr int kTraceLineDrainFailed = 231;
constexpr int kTraceLineStartFailed = 262;
constexpr int kTraceLineHeaderTooLong = 270;

struct {
    std::atomic<std::uint64_t> copied{0};
    std::atomic<std::uint64_t> moved{0};
} inputCopyCounts;
#define QS_COUNT_INPUT(field, bytes) inputCopyCounts.field.fetch_add((bytes), std::memory_order_relaxed)

bool IsSuccess(mfxStatus status) {
    return status == MFX_ERR_NONE;
}

// The picture handed out starts at the crop window, whose rows must lie
// inside the locked surface.
bool CropWindowFits(const mfxFrameInfo& info, std::int32_t pitch) {
    return info.CropW > 0 && info.CropH > 0 && info.CropX + info.CropW <= pitch &&
           info.CropY + info.CropH <= info.Height;
}

// An NV12 picture of the crop window's size whose planes start at the
// given bytes, both rows `pitch` apart.
void SetPicture(OutputFrame* frame, mfxU8* luma, mfxU8* chroma, std::int32_t pitch, const mfxFrameInfo& info) {
    frame->plane0 = luma;
    frame->plane1 = chroma;
    frame->plane2 = nullptr;
    frame->pitch0 = pitch;
    frame->pitch1 = pitch;
    frame->pitch2 = 0;
    frame->width = info.CropW;
    frame->height = info.CropH;
}

// The runtime reads the bitstream's bytes and never writes them.
mfxU8 noBytes[1];

}  // namespace

Orvane_QuickSync::Orvane_QuickSync(mfxU32 codecId, bool allowDirect3D11, mfxStatus* status)
    : codec(codecId),
      core(codecId, allowDirect3D11, status),
      decoderReady(false),
      draining(false),
      currentBuffer(nullptr),
      pendingInput(),
      currentSurface(nullptr),
      currentSurfaceData(),
      copyOut(false),
      framePool(),
      scanner(codecId == kCodecHevc),
      scannerBeforeCall(codecId == kCodecHevc),
      markers(),
      endedParameterSets(),
      restartParameterSets(),
      streamEnded(false),
      headerProbe(nullptr),
      headerProbeCapacity(0) {}

Orvane_QuickSync::~Orvane_QuickSync() {
    ReleaseCurrentSurface();
    if (currentBuffer) {
        currentBuffer->Release();
        currentBuffer = nullptr;
    }
    delete[] headerProbe;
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

void Orvane_QuickSync::ReleaseCurrentSurface() {
    if (currentSurface && core.Allocator()) {
        core.Allocator()->Unlock(core.Allocator()->pthis, currentSurface->Data.MemId, &currentSurfaceData);
    }
    currentSurface = nullptr;
}

std::int32_t Orvane_QuickSync::DecodeChecked(OutputFrame* frame, std::int32_t* outputKind,
                                             const InputData* input) {
    const std::int32_t length = static_cast<std::int32_t>(input->length);

    // Nothing of the host's is held yet: a failing call keeps none of its
    // bytes and leaves outputKind unwritten, and the host sends the same
    // bytes again with its next piece. The scanner then forgets them too.
    bool fresh = !decoderReady && !draining && pendingInput.empty();
    if (fresh && length == 0 && streamEnded) {
        // Between streams, an empty call is one with nothing to do.
        ReleaseCurrentSurface();
        *outputKind = OUTPUT_KIND_NONE;
        return 0;
    }
    if (fresh) {
        // Assigned, not copied anew: a host that sends its header in small
        // pieces makes many fresh calls.
        scannerBeforeCall = scanner;
    }
    auto failFresh = [&]() {
        pendingInput.clear();
        scanner = scannerBeforeCall;
        return kFailed;
    };

    mfxBitstream bitstream;
    std::memset(&bitstream, 0, sizeof bitstream);
    AdmitInput(input, bitstream);

    // The zero-copy picture of the previous call ends here, before a new
    // stream may rebuild the surfaces.
    ReleaseCurrentSurface();
    if (!fresh) {
        *outputKind = OUTPUT_KIND_NONE;
    }

    int paramChangedRepeats = 0;
    int stuckSurfaceRounds = 0;
    for (;;) {
        if (!decoderReady) {
            if (bitstream.DataLength == 0 && pendingInput.empty()) {
                return fresh ? failFresh() : length;
            }
            mfxStatus status = MFX_ERR_NONE;
            const Start start = StartStream(bitstream, &status);
            if (start == Start::Started) {
                if (fresh) {
                    // From here on the host sends none of these bytes again:
                    // a later failure in this call is a running stream's,
                    // and the scanner keeps its place.
                    *outputKind = OUTPUT_KIND_NONE;
                    fresh = false;
                }
                continue;
            }
            if (fresh) {
                return failFresh();
            }
            RetainLeftover(bitstream);
            if (start == Start::NeedsMore) {
                std::size_t waiting = 0;
                for (const PendingBytes& element : pendingInput) {
                    waiting += element.size();
                }
                if (waiting <= kMaxHeaderSearchBytes) {
                    return length;
                }
                status = MFX_ERR_MORE_DATA;
            }
            DropToNextStart();
            TraceError(status, kTraceFile, start == Start::NeedsMore ? kTraceLineHeaderTooLong : kTraceLineStartFailed);
            return kFailed;
        }

        if (!draining && bitstream.DataLength == 0) {
            // A used-up queued element (also an empty one) gives way to the
            // next, so it can neither end this call early nor come back; one
            // that ends a stream starts the drain.
            const bool endsStream = !pendingInput.empty() && pendingInput.front().endsStream();
            if (endsStream) {
                endedParameterSets = pendingInput.front().TakeParameterSets();
            }
            const bool more = AdvanceInput(bitstream);
            if (endsStream) {
                if (!more) {
                    ViewNothing(bitstream);
                }
                draining = true;
                stuckSurfaceRounds = 0;
                continue;
            }
            if (more) {
                continue;
            }
            return length;
        }

        // While draining the runtime gets no bitstream, and a failure drops
        // nothing: the queued bytes belong to the next stream.
        mfxFrameSurface1* work = core.GetFreeSurface();
        if (!work) {
            return Refuse(bitstream, MFX_ERR_MORE_SURFACE, kTraceLineNoFreeSurface, !draining);
        }

        mfxFrameSurface1* output = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxU32 offsetBefore = bitstream.DataOffset;
        const mfxU32 lengthBefore = bitstream.DataLength;
        mfxStatus status = DecodeFrame(draining ? nullptr : &bitstream, work, &output, &sync);
        if (status == MFX_WRN_DEVICE_BUSY) {
            return Refuse(bitstream, status, kTraceLineDeviceBusy, !draining);
        }

        if (status == MFX_ERR_MORE_SURFACE) {
            if (!draining && bitstream.DataOffset != offsetBefore) {
                stuckSurfaceRounds = 0;
            } else if (++stuckSurfaceRounds > kNoProgressSurfaceRounds) {
                return Refuse(bitstream, status, kTraceLineNoProgress, !draining);
            }
            continue;
        }
        if (status == MFX_ERR_NONE) {
            status = core.Session()->SyncOperation(sync, kSyncTimeoutMs);
            if (status == MFX_ERR_NONE) {
                return Deliver(output, bitstream, frame, outputKind, length);
            }
        }
        if (draining) {
            if (status == MFX_WRN_VIDEO_PARAM_CHANGED) {
                if (++stuckSurfaceRounds > kNoProgressSurfaceRounds) {
                    return Refuse(bitstream, status, kTraceLineNoProgress, false);
                }
                continue;
            }
            if (status != MFX_ERR_MORE_DATA) {
                return Refuse(bitstream, status, kTraceLineDrainFailed, false);
            }
            EndStream();
            continue;
        }
        if (status == MFX_ERR_MORE_DATA) {
            if (bitstream.DataLength != 0 && bitstream.DataOffset == offsetBefore &&
                bitstream.DataLength == lengthBefore) {
                if (!pendingInput.empty() && pendingInput.front().endsStream()) {
                    // Nothing of this stream follows these bytes: say so once,
                    // then what still waits can only be zeros or a start code.
                    if (bitstream.DataFlag != MFX_BITSTREAM_COMPLETE_FRAME) {
                        bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
                        continue;
                    }
                    bitstream.DataOffset = bitstream.MaxLength;
                    bitstream.DataLength = 0;
                    continue;
                }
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
                    return Refuse(bitstream, status, kTraceLineNoProgress, true);
                }
            } else {
                paramChangedRepeats = 0;
            }
            continue;
        }
        if (status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
            // A sequence that needs other surfaces starts at the bitstream's
            // position: the old one's pictures come out first, then the
            // decoder starts again there, each byte kept once meanwhile.
            RetainLeftover(bitstream);
            ViewQueue(bitstream);
            endedParameterSets.clear();
            draining = true;
            stuckSurfaceRounds = 0;
            continue;
        }
        return Refuse(bitstream, status, kTraceLineDecodeFailed, true);
    }
}

mfxStatus Orvane_QuickSync::DecodeFrame(mfxBitstream* bitstream, mfxFrameSurface1* work,
                                        mfxFrameSurface1** output, mfxSyncPoint* sync) {
    for (int busy = 0;; ++busy) {
        const mfxStatus status = core.Decoder()->DecodeFrameAsync(bitstream, work, output, sync);
        if (status != MFX_WRN_DEVICE_BUSY || busy == kDeviceBusyRetries) {
            return status;
        }
        Sleep(1);
    }
}

std::int32_t Orvane_QuickSync::Deliver(mfxFrameSurface1* surface, mfxBitstream& bitstream, OutputFrame* frame,
                                       std::int32_t* outputKind, std::int32_t length) {
    RetainLeftover(bitstream);
    return HandOut(surface, frame, outputKind) ? length : kFailed;
}

void Orvane_QuickSync::EndStream() {
    core.CloseDecoder();
    decoderReady = false;
    draining = false;
    streamEnded = true;
    restartParameterSets = std::move(endedParameterSets);
    endedParameterSets.clear();
}

std::int32_t Orvane_QuickSync::Refuse(mfxBitstream& bitstream, mfxStatus status, int traceLine,
                                      bool dropInput) {
    RetainLeftover(bitstream);
    // Without dropInput the queued bytes belong to the next stream, which the
    // decoder has not seen.
    EndStream();
    if (dropInput) {
        DropToNextStart();
    }
    TraceError(status, kTraceFile, traceLine);
    return kFailed;
}

void Orvane_QuickSync::DropToNextStart() {
    const bool hevc = codec == kCodecHevc;
    // The front's first byte is where the decoder stopped: start searching
    // after it, so that every refusal drops something.
    std::size_t from = 1;
    while (!pendingInput.empty()) {
        PendingBytes& front = pendingInput.front();
        const std::size_t at = FindSequenceHeader(hevc, front.data(), front.size(), from);
        if (at < front.size()) {
            front.DropFront(at);
            return;
        }
        if (front.endsStream()) {
            // The next stream starts behind this one's end marker.
            restartParameterSets = front.TakeParameterSets();
            pendingInput.pop_front();
            return;
        }
        if (pendingInput.size() == 1) {
            // A start code may continue in the next input.
            front.DropFront(front.size() > 3 ? front.size() - 3 : 0);
            return;
        }
        pendingInput.pop_front();
        from = 0;
    }
}

Orvane_QuickSync::Start Orvane_QuickSync::StartStream(mfxBitstream& bitstream, mfxStatus* status) {
    const bool hevc = codec == kCodecHevc;
    for (;;) {
        const mfxU8* front = bitstream.Data + bitstream.DataOffset;
        // Once in front, they stay there while the header is incomplete: put
        // them there only once, or a stream whose saved sets lack a sequence
        // header would gain a copy on every call.
        const bool inFront = !restartParameterSets.empty() && bitstream.DataLength >= restartParameterSets.size() &&
                             std::memcmp(front, restartParameterSets.data(), restartParameterSets.size()) == 0;
        if (!restartParameterSets.empty() && !inFront &&
            StartsWithoutParameterSets(hevc, front, bitstream.DataLength)) {
            // The new stream refers to parameter sets sent before the end
            // marker: they go in front of it, for the header parse and the
            // decoder alike.
            std::vector<mfxU8> joined;
            joined.reserve(restartParameterSets.size() + bitstream.DataLength);
            joined.insert(joined.end(), restartParameterSets.begin(), restartParameterSets.end());
            joined.insert(joined.end(), bitstream.Data + bitstream.DataOffset,
                          bitstream.Data + bitstream.DataOffset + bitstream.DataLength);
            QS_COUNT_INPUT(moved, joined.size());
            if (pendingInput.empty()) {
                pendingInput.emplace_back(std::move(joined));
            } else {
                pendingInput.front().Replace(std::move(joined));
            }
            ViewFront(bitstream);
        }
        *status = InitializeDecoder(bitstream);
        if (*status == MFX_ERR_NONE) {
            restartParameterSets.clear();
            return Start::Started;
        }
        if (*status != MFX_ERR_MORE_DATA) {
            return Start::Failed;
        }
        if (pendingInput.empty()) {
            return Start::NeedsMore;
        }
        if (pendingInput.front().endsStream()) {
            // A whole stream without a header: nothing of it can be decoded.
            restartParameterSets = pendingInput.front().TakeParameterSets();
            pendingInput.pop_front();
            ViewQueue(bitstream);
            if (pendingInput.empty()) {
                return Start::NeedsMore;
            }
            continue;
        }
        if (pendingInput.size() == 1) {
            return Start::NeedsMore;
        }
        JoinFrontWithNext(bitstream);
    }
}

mfxStatus Orvane_QuickSync::InitializeDecoder(mfxBitstream& bitstream) {
    if (!core.Decoder()) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    mfxVideoParam params;
    std::memset(&params, 0, sizeof params);
    params.mfx.ExtendedPicStruct = 1;
    params.mfx.CodecId = codec;

    mfxStatus status = core.Decoder()->DecodeHeader(&bitstream, &params);
    if (status == MFX_ERR_MORE_DATA) {
        const mfxU16 flag = bitstream.DataFlag;
        bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
        status = core.Decoder()->DecodeHeader(&bitstream, &params);
        bitstream.DataFlag = flag;
    }
    if (status == MFX_ERR_MORE_DATA && codec == kCodecAvc) {
        // A stream that so far holds only its headers: let the parser see a
        // following start code, on a copy, so the bytes the decoder reads
        // later stay exactly the host's.
        const mfxU32 unread = bitstream.DataLength;
        const std::size_t needed = std::size_t{unread} + sizeof kAvcHeaderTerminator;
        if (headerProbeCapacity < needed) {
            // Kept from call to call: while the header is incomplete, every
            // call makes this copy.
            mfxU8* grown = new (std::nothrow) mfxU8[needed];
            if (!grown) {
                return MFX_ERR_MEMORY_ALLOC;
            }
            delete[] headerProbe;
            headerProbe = grown;
            headerProbeCapacity = needed;
        }
        if (unread) {
            std::memcpy(headerProbe, bitstream.Data + bitstream.DataOffset, unread);
        }
        std::memcpy(headerProbe + unread, kAvcHeaderTerminator, sizeof kAvcHeaderTerminator);
        mfxBitstream terminated = bitstream;
        terminated.Data = headerProbe;
        terminated.DataOffset = 0;
        terminated.DataLength = static_cast<mfxU32>(needed);
        terminated.MaxLength = terminated.DataLength;
        status = core.Decoder()->DecodeHeader(&terminated, &params);
        if (headerProbeCapacity > kMaxKeptHeaderProbe) {
            delete[] headerProbe;
            headerProbe = nullptr;
            headerProbeCapacity = 0;
        }
    }
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION) {
        return status;
    }

    const mfxI32 roundedWidth = (params.mfx.FrameInfo.Width + 31) & ~31;
    core.SetVideoParams(&params);
    status = core.InitSurfaces(&params, roundedWidth);
    core.SetVideoParams(nullptr);  // params end with this call
    if (status != MFX_ERR_NONE) {
        // Not a header that needs more bytes.
        return status == MFX_ERR_MORE_DATA ? MFX_ERR_UNDEFINED_BEHAVIOR : status;
    }

    status = core.Decoder()->Init(&params);
    if (status == MFX_WRN_PARTIAL_ACCELERATION) {
        core.NotePartialAcceleration();
    }
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION &&
        status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        return status == MFX_ERR_MORE_DATA ? MFX_ERR_UNDEFINED_BEHAVIOR : status;
    }
    decoderReady = true;
    return MFX_ERR_NONE;
}

bool Orvane_QuickSync::HandOut(mfxFrameSurface1* surface, OutputFrame* frame, std::int32_t* outputKind) {
    if (!surface || !core.Allocator()) {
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
    if (!IsSuccess(core.Allocator()->Lock(core.Allocator()->pthis, surface->Data.MemId, &data))) {
        return false;
    }
    const mfxFrameInfo& info = surface->Info;
    const std::int32_t height = info.CropH;
    const std::int32_t pitch = data.Pitch;
    if (!CropWindowFits(info, pitch) || !data.Y || !data.UV ||
        static_cast<std::int64_t>(pitch) * height * 3 / 2 + 4096 > INT32_MAX) {
        core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data);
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
        core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data);
        return false;
    }

    // Same offset within a 4096-byte page as the source, shifted by 2048:
    // source and destination stay congruent modulo 64 for the streaming
    // loads, and both planes fit in the block.
    mfxU8* dst = currentBuffer->data() + ((reinterpret_cast<std::uintptr_t>(lumaRows) & 0xFFF) ^ 0x800);

    SetPicture(frame, dst + info.CropX, dst + n + info.CropX, pitch, info);

    const CopyRoutine routine = core.VideoMemory() ? StreamingLoadCopy : static_cast<CopyRoutine>(std::memcpy);
    ParallelCopy(dst, lumaRows, static_cast<std::size_t>(n), routine);
    ParallelCopy(dst + n, chromaRows, static_cast<std::size_t>(n / 2), routine);

    core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data);
    return true;
}

bool Orvane_QuickSync::HandOutInPlace(mfxFrameSurface1* surface, OutputFrame* frame) {
    std::memset(&currentSurfaceData, 0, sizeof currentSurfaceData);
    if (!IsSuccess(core.Allocator()->Lock(core.Allocator()->pthis, surface->Data.MemId, &currentSurfaceData))) {
        return false;
    }
    // Only a surface that is locked is remembered for the unlock.
    currentSurface = surface;

    const mfxFrameInfo& info = surface->Info;
    const std::int32_t pitch = currentSurfaceData.Pitch;
    if (!CropWindowFits(info, pitch) || !currentSurfaceData.Y || !currentSurfaceData.UV) {
        ReleaseCurrentSurface();
        return false;
    }
    SetPicture(frame, currentSurfaceData.Y + static_cast<std::size_t>(info.CropY) * pitch + info.CropX,
               currentSurfaceData.UV + static_cast<std::size_t>(info.CropY / 2) * pitch + info.CropX, pitch, info);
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

void Orvane_QuickSync::ViewNothing(mfxBitstream& bitstream) {
    std::memset(&bitstream, 0, sizeof bitstream);
    bitstream.Data = noBytes;
}

void Orvane_QuickSync::ViewQueue(mfxBitstream& bitstream) {
    if (pendingInput.empty()) {
        ViewNothing(bitstream);
    } else {
        ViewFront(bitstream);
    }
}

void Orvane_QuickSync::AdmitInput(const InputData* input, mfxBitstream& bitstream) {
    // Every admitted byte is scanned once, for end markers and parameter
    // sets; input without a marker is admitted as it always is.
    markers.clear();
    scanner.Scan(input->data, input->length, &markers);
    if (!markers.empty()) {
        AdmitSegments(input->data, input->length);
        ViewQueue(bitstream);
        return;
    }
    if (pendingInput.empty()) {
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

void Orvane_QuickSync::AdmitSegments(const mfxU8* data, std::size_t length) {
    std::size_t from = 0;
    for (NalScanner::Marker& marker : markers) {
        if (marker.continuation) {
            from = marker.end;
            continue;
        }
        // Zeros before a start code belong to no unit, and a decoder that
        // keeps them waiting for a following start code would wait forever.
        std::size_t cut = marker.start > 0 ? static_cast<std::size_t>(marker.start) : 0;
        while (cut > from && data[cut - 1] == 0) {
            --cut;
        }
        if (cut > from) {
            pendingInput.emplace_back(data + from, data + cut);
            QS_COUNT_INPUT(copied, cut - from);
        } else if (marker.start < 0 && !pendingInput.empty() && !pendingInput.back().endsStream()) {
            // The marker's start code began in queued bytes.
            PendingBytes& back = pendingInput.back();
            back.DropBack(static_cast<std::size_t>(-marker.start));
            while (!back.empty() && back.data()[back.size() - 1] == 0) {
                back.DropBack(1);
            }
        }
        EndStreamAtBack(std::move(marker.parameterSets));
        from = marker.end;
    }
    if (length > from) {
        pendingInput.emplace_back(data + from, data + length);
        QS_COUNT_INPUT(copied, length - from);
    }
}

void Orvane_QuickSync::EndStreamAtBack(std::vector<mfxU8>&& parameterSets) {
    // With nothing queued the decoder has taken the whole stream: an empty
    // element marks the end.
    if (pendingInput.empty() || pendingInput.back().endsStream()) {
        pendingInput.emplace_back(noBytes, noBytes);
    }
    pendingInput.back().EndStream(std::move(parameterSets));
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
        if (bitstream.DataLength == 0 && front.endsStream()) {
            // Used up, but the end of its stream is still to be acted on.
            front.DropFront(front.size());
        } else if (bitstream.DataLength == 0) {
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
    JoinFrontWithNext(bitstream);
    return true;
}

void Orvane_QuickSync::JoinFrontWithNext(mfxBitstream& bitstream) {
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
    next.Replace(std::move(joined));
    pendingInput.pop_front();
    ViewFront(bitstream);
}

InputCopyCounts InputCopies() {
    return {inputCopyCounts.copied.load(std::memory_order_relaxed), inputCopyCounts.moved.load(std::memory_order_relaxed)};
}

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
    decoder->SetCopyOut(copyOut);
    if (status == MFX_ERR_NONE && decoder->Usable()) {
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
