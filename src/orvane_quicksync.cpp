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
// another surface that consumed nothing. A decoder started again within one
// call (a new sequence) must consume something before the next restart.
constexpr int kDeviceBusyRetries = 1000;
constexpr int kNoProgressSurfaceRounds = 1000;
constexpr int kParamChangedRepeats = 8;
constexpr int kRestartsWithoutProgress = 4;
// Appended to a copy of the input for the last AVC header parse: a start
// code and one byte, so that the parser sees the end of the last header.
constexpr mfxU8 kAvcHeaderTerminator[5] = {0x00, 0x00, 0x00, 0x01, 0x01};

// The error trace names its checks by fixed line numbers, so that a trace
// read from a log keeps pointing at the same check across versions.
constexpr const char* kTraceFile = "src/orvane_quicksync";
constexpr int kTraceLineNoFreeSurface = 151;
constexpr int kTraceLineDeviceBusy = 163;
constexpr int kTraceLineNoProgress = 171;
constexpr int kTraceLineDecodeFailed = 205;
constexpr int kTraceLineDrainFailed = 231;
constexpr int kTraceLineStartFailed = 262;
constexpr int kTraceLineOverBudget = 270;
constexpr int kTraceLineRestarts = 281;
constexpr int kTraceLineHandOutFailed = 293;
constexpr int kTraceLineNoMemory = 305;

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

// After a failed sync: whether the runtime may still give the pictures it
// holds. Not while the task still runs (the sync timed out) or once the
// device is lost or hung.
bool DrainMayGive(mfxStatus syncStatus) {
    return syncStatus != MFX_WRN_IN_EXECUTION && syncStatus != MFX_ERR_DEVICE_LOST &&
           syncStatus != MFX_ERR_GPU_HANG;
}

StepResult Done(std::int32_t result) {
    return StepResult{true, result};
}

}  // namespace

Orvane_QuickSync::Orvane_QuickSync(mfxU32 codecId, bool allowDirect3D11, mfxStatus* status)
    : codec(codecId),
      core(codecId, allowDirect3D11, status),
      state(DecodeState::WaitingForHeader),
      currentBuffer(nullptr),
      ledger(codecId == kCodecHevc),
      currentSurface(nullptr),
      currentSurfaceData(),
      heldPicture(nullptr),
      copyOut(false),
      framePool(),
      refused(),
      freshCall(false) {}

Orvane_QuickSync::~Orvane_QuickSync() {
    ReleaseCurrentSurface();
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
    // Only the ledger allocates, and it commits nothing half-done: a call
    // that held nothing before it is undone whole, any other keeps what the
    // runtime has not consumed, less the call's bytes still in place.
    try {
        return DecodeChecked(frame, outputKind, input);
    } catch (...) {
        if (freshCall) {
            ledger.Rollback();
        } else {
            ledger.EndCall();
        }
        TraceError(MFX_ERR_MEMORY_ALLOC, kTraceFile, kTraceLineNoMemory);
        return kFailed;
    }
}

std::int32_t Orvane_QuickSync::DecodeChecked(OutputFrame* frame, std::int32_t* outputKind,
                                             const InputData* input) {
    CallContext call{frame, outputKind, static_cast<std::int32_t>(input->length), {}, false, 0, 0, 0, false};
    std::memset(&call.bitstream, 0, sizeof call.bitstream);
    // Nothing of the host's is held yet: a failing call keeps none of its
    // bytes and leaves outputKind unwritten, and the host sends the same
    // bytes again with its next piece.
    call.fresh = state == DecodeState::WaitingForHeader && ledger.Empty();
    freshCall = false;  // nothing to undo until the checkpoint exists
    if (call.fresh) {
        ledger.Checkpoint();
    }
    freshCall = call.fresh;
    ledger.Admit(input->data, input->length, state == DecodeState::Decoding);

    // The zero-copy picture of the previous call ends here, before a new
    // stream may rebuild the surfaces.
    ReleaseCurrentSurface();
    if (!call.fresh) {
        *outputKind = OUTPUT_KIND_NONE;
    }
    if (ledger.OverBudget()) {
        return Finish(call, OverBudget(call));
    }
    if (heldPicture) {
        const StepResult held = HandHeldPicture(call);
        if (held.done) {
            return Finish(call, held);
        }
    }
    if (state != DecodeState::WaitingForHeader) {
        ledger.View(call.bitstream);
    }
    // Each step consumes, drops or ends something, or counts towards one
    // of the call's bounds.
    for (;;) {
        StepResult outcome = kGoOn;
        switch (state) {
            case DecodeState::WaitingForHeader: outcome = StartStep(call); break;
            case DecodeState::Decoding: outcome = DecodeStep(call); break;
            case DecodeState::Draining:
            case DecodeState::Salvaging: outcome = DrainStep(call); break;
        }
        if (outcome.done) {
            return Finish(call, outcome);
        }
    }
}

std::int32_t Orvane_QuickSync::Finish(CallContext& call, StepResult outcome) {
    if (outcome.result == kFailed && call.fresh) {
        ledger.Rollback();
        return kFailed;
    }
    ledger.Retain(call.bitstream);
    ledger.EndCall();
    if (outcome.result != kFailed && !call.delivered && ledger.OverBudget()) {
        outcome = OverBudget(call);
    }
    if (call.fresh) {
        *call.outputKind = OUTPUT_KIND_NONE;  // everything was taken: nothing to send again
    }
    return outcome.result;
}

// ---------------------------------------------------------------------------
// Waiting for a header.

StepResult Orvane_QuickSync::StartStep(CallContext& call) {
    if (!ledger.PrepareHeaderSearch(call.bitstream)) {
        return Done(call.length);  // nothing left that a stream could start from
    }
    const mfxU8* header = ledger.Viewed(call.bitstream);
    const std::size_t available = call.bitstream.DataLength;
    if (refused.Matches(header, available) && !refused.TryNow()) {
        return RefusedAtOnce(call);
    }
    const mfxU32 searchOffset = call.bitstream.DataOffset;
    const mfxStatus status = InitializeDecoder(call.bitstream);
    if (status == MFX_ERR_NONE) {
        return Started(call);
    }
    // What the header parse skipped stays until a header is found.
    call.bitstream.DataOffset = searchOffset;
    call.bitstream.DataLength = call.bitstream.MaxLength - searchOffset;
    if (status == MFX_ERR_MORE_DATA) {
        return HeaderIncomplete(call);
    }
    if (refused.Refuse(header, available, StartMayPass(status))) {
        TraceError(status, kTraceFile, kTraceLineStartFailed);
    }
    return RefusedAtOnce(call);
}

StepResult Orvane_QuickSync::Started(CallContext& call) {
    refused.Clear();
    state = DecodeState::Decoding;
    if (call.fresh) {
        // From here on the host sends none of these bytes again.
        call.fresh = false;
        freshCall = false;
        *call.outputKind = OUTPUT_KIND_NONE;
    }
    if (++call.restartsWithoutProgress > kRestartsWithoutProgress) {
        // Sequences that start and stop again without taking a byte; the
        // decoder just started holds no picture to give out.
        return Refuse(call, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, kTraceLineRestarts, 1, false);
    }
    return kGoOn;
}

StepResult Orvane_QuickSync::HeaderIncomplete(CallContext& call) {
    if (call.fresh) {
        return Done(kFailed);
    }
    ledger.Retain(call.bitstream);
    return Done(call.length);  // Finish checks the budget
}

StepResult Orvane_QuickSync::RefusedAtOnce(CallContext& call) {
    if (call.fresh) {
        return Done(kFailed);
    }
    ledger.Retain(call.bitstream);
    if (!refused.MayPass()) {
        // The stream goes up to its next sequence header; the same header
        // there is refused at once again.
        ledger.DropToNextSequenceHeader(1);
    }
    return Done(kFailed);
}

StepResult Orvane_QuickSync::OverBudget(CallContext& call) {
    ledger.Retain(call.bitstream);
    ledger.DropOverBudget();
    ledger.ClearOverBudget();
    TraceError(MFX_ERR_NOT_ENOUGH_BUFFER, kTraceFile, kTraceLineOverBudget);
    return Done(kFailed);
}

// ---------------------------------------------------------------------------
// Decoding.

StepResult Orvane_QuickSync::DecodeStep(CallContext& call) {
    mfxBitstream& bitstream = call.bitstream;
    if (bitstream.DataLength == 0) {
        // A used-up element (also an empty one) gives way to the next, so it
        // can neither end this call early nor come back; one that ends a
        // stream starts the drain.
        if (ledger.FrontEndsStream()) {
            ledger.DropEndedFront();
            ledger.View(bitstream);
            state = DecodeState::Draining;
            call.stuckRounds = 0;
            return kGoOn;
        }
        return ledger.Advance(bitstream) ? kGoOn : Done(call.length);
    }
    mfxFrameSurface1* work = core.GetFreeSurface();
    if (!work) {
        return Refuse(call, MFX_ERR_MORE_SURFACE, kTraceLineNoFreeSurface, 0, true);
    }
    mfxFrameSurface1* output = nullptr;
    mfxSyncPoint sync = nullptr;
    const mfxU32 offsetBefore = bitstream.DataOffset;
    const mfxU32 lengthBefore = bitstream.DataLength;
    mfxStatus status = DecodeFrame(&bitstream, work, &output, &sync);
    const bool progressed = bitstream.DataOffset != offsetBefore;
    if (progressed) {
        call.restartsWithoutProgress = 0;
    }
    if (status == MFX_ERR_NONE) {
        status = core.Session()->SyncOperation(sync, kSyncTimeoutMs);
        // The picture of a failed sync is lost, the ones held before it are
        // not; but after a timeout or with the device gone a drain could
        // only wait again or fail.
        return status == MFX_ERR_NONE ? Deliver(call, output)
                                      : Refuse(call, status, kTraceLineDecodeFailed, 0, DrainMayGive(status));
    }
    if (status == MFX_ERR_MORE_DATA) {
        const bool tookNothing = bitstream.DataLength != 0 && !progressed && bitstream.DataLength == lengthBefore;
        return tookNothing ? Stalled(call) : kGoOn;
    }
    return AfterDecodeAnswer(call, status, progressed);
}

namespace {
// Counts an answer that took no byte (a byte taken starts the count again);
// true once more than `limit` came in a row.
bool RoundsWithoutProgressPass(int& rounds, bool progressed, int limit) {
    rounds = progressed ? 0 : rounds + 1;
    return rounds > limit;
}
}  // namespace

StepResult Orvane_QuickSync::AfterDecodeAnswer(CallContext& call, mfxStatus status, bool progressed) {
    switch (status) {
        case MFX_WRN_DEVICE_BUSY:
            return Refuse(call, status, kTraceLineDeviceBusy, 0, true);
        case MFX_ERR_MORE_SURFACE:
            if (RoundsWithoutProgressPass(call.stuckRounds, progressed, kNoProgressSurfaceRounds))
                return Refuse(call, status, kTraceLineNoProgress, 1, true);
            return kGoOn;
        case MFX_WRN_VIDEO_PARAM_CHANGED:
            if (RoundsWithoutProgressPass(call.paramChangedRepeats, progressed, kParamChangedRepeats))
                return Refuse(call, status, kTraceLineNoProgress, 1, true);
            return kGoOn;
        case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
            return NewSequence(call);
        default:
            return Refuse(call, status, kTraceLineDecodeFailed, 0, true);
    }
}

StepResult Orvane_QuickSync::Stalled(CallContext& call) {
    mfxBitstream& bitstream = call.bitstream;
    if (ledger.FrontEndsStream()) {
        // Nothing of this stream follows these bytes: say so once, then what
        // still waits can only be zeros or a start code.
        if (bitstream.DataFlag != MFX_BITSTREAM_COMPLETE_FRAME) {
            bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
        } else {
            bitstream.DataOffset = bitstream.MaxLength;
            bitstream.DataLength = 0;
        }
        return kGoOn;
    }
    // The decoder keeps the last bytes until more follow.
    return ledger.CarryStalled(bitstream) ? kGoOn : Done(call.length);
}

StepResult Orvane_QuickSync::NewSequence(CallContext& call) {
    // A sequence that needs other surfaces starts at the bitstream's
    // position: the old one's pictures come out first, then the decoder
    // starts again there, each byte kept once meanwhile. The runtime may
    // have taken the start code's first bytes; the header keeps it whole.
    ledger.Retain(call.bitstream);
    ledger.RestoreStartCode(true);
    ledger.View(call.bitstream);
    state = DecodeState::Draining;
    call.stuckRounds = 0;
    return kGoOn;
}

StepResult Orvane_QuickSync::Refuse(CallContext& call, mfxStatus status, int traceLine, std::size_t dropFrom,
                                 bool salvage) {
    ledger.Retain(call.bitstream);
    // The restart search begins at the stop point itself, also when the
    // runtime had taken the start of a header's start code.
    ledger.RestoreStartCode(false);
    ledger.DropToNextSequenceHeader(dropFrom);
    TraceError(status, kTraceFile, traceLine);
    // The pictures the decoder has decoded come out in the next calls, also
    // when bytes went: a damaged stream may have a gap, but nothing it
    // decoded is lost. The drain is bounded as any other, and its failure
    // only closes.
    if (salvage) {
        state = DecodeState::Salvaging;
    } else {
        CloseDecoder();
    }
    return Done(kFailed);
}

// ---------------------------------------------------------------------------
// Draining.

StepResult Orvane_QuickSync::DrainStep(CallContext& call) {
    // The runtime gets no bitstream, and a failure drops nothing: the queued
    // bytes belong to the next stream.
    mfxFrameSurface1* work = core.GetFreeSurface();
    mfxStatus status = MFX_ERR_MORE_SURFACE;
    int traceLine = kTraceLineNoFreeSurface;
    if (work) {
        mfxFrameSurface1* output = nullptr;
        mfxSyncPoint sync = nullptr;
        status = DecodeFrame(nullptr, work, &output, &sync);
        if (status == MFX_ERR_NONE) {
            status = core.Session()->SyncOperation(sync, kSyncTimeoutMs);
            if (status == MFX_ERR_NONE) {
                return Deliver(call, output);
            }
        }
        const bool noProgress = status == MFX_ERR_MORE_SURFACE || status == MFX_WRN_VIDEO_PARAM_CHANGED;
        if (noProgress && ++call.stuckRounds <= kNoProgressSurfaceRounds) {
            return kGoOn;
        }
        traceLine = noProgress ? kTraceLineNoProgress : kTraceLineDrainFailed;
    }
    const bool salvaging = state == DecodeState::Salvaging;
    CloseDecoder();
    if (status == MFX_ERR_MORE_DATA || salvaging) {
        return kGoOn;  // every picture that can come is out: the next stream starts
    }
    TraceError(status, kTraceFile, traceLine);
    return Done(kFailed);
}

void Orvane_QuickSync::CloseDecoder() {
    core.CloseDecoder();
    state = DecodeState::WaitingForHeader;
    heldPicture = nullptr;
}

// ---------------------------------------------------------------------------
// Pictures.

StepResult Orvane_QuickSync::Deliver(CallContext& call, mfxFrameSurface1* surface) {
    ledger.Retain(call.bitstream);
    call.restartsWithoutProgress = 0;
    call.delivered = true;
    if (ledger.OverBudget()) {
        heldPicture = surface;
        return OverBudget(call);
    }
    if (HandOut(surface, call.frame, call.outputKind)) {
        return Done(call.length);
    }
    // The runtime gave the picture and nothing has used its surface since:
    // the next call hands it out.
    heldPicture = surface;
    TraceError(MFX_ERR_LOCK_MEMORY, kTraceFile, kTraceLineHandOutFailed);
    return Done(kFailed);
}

StepResult Orvane_QuickSync::HandHeldPicture(CallContext& call) {
    mfxFrameSurface1* surface = heldPicture;
    heldPicture = nullptr;
    ledger.View(call.bitstream);
    ledger.Retain(call.bitstream);
    if (HandOut(surface, call.frame, call.outputKind)) {
        call.delivered = true;
        return Done(call.length);
    }
    // Given up after its second try; decoding goes on.
    TraceError(MFX_ERR_LOCK_MEMORY, kTraceFile, kTraceLineHandOutFailed);
    return kGoOn;
}

// ---------------------------------------------------------------------------
// Start-up.

mfxStatus Orvane_QuickSync::ParseHeader(mfxBitstream& bitstream, mfxVideoParam* params) {
    mfxStatus status = core.Decoder()->DecodeHeader(&bitstream, params);
    if (status == MFX_ERR_MORE_DATA) {
        const mfxU16 flag = bitstream.DataFlag;
        bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
        status = core.Decoder()->DecodeHeader(&bitstream, params);
        bitstream.DataFlag = flag;
    }
    if (status != MFX_ERR_MORE_DATA || codec != kCodecAvc) {
        return status;
    }
    // A stream that so far holds only its headers: let the parser see a
    // following start code, on a copy, so the bytes the decoder reads later
    // stay exactly the host's.
    const mfxU32 unread = bitstream.DataLength;
    const std::size_t needed = std::size_t{unread} + sizeof kAvcHeaderTerminator;
    mfxU8* probe = ledger.Probe(needed);
    if (!probe) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    if (unread) {
        std::memcpy(probe, bitstream.Data + bitstream.DataOffset, unread);
    }
    std::memcpy(probe + unread, kAvcHeaderTerminator, sizeof kAvcHeaderTerminator);
    mfxBitstream terminated = bitstream;
    terminated.Data = probe;
    terminated.DataOffset = 0;
    terminated.DataLength = static_cast<mfxU32>(needed);
    terminated.MaxLength = terminated.DataLength;
    status = core.Decoder()->DecodeHeader(&terminated, params);
    ledger.EndProbe();
    return status;
}

mfxStatus Orvane_QuickSync::InitializeDecoder(mfxBitstream& bitstream) {
    if (!core.Decoder()) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    mfxVideoParam params;
    std::memset(&params, 0, sizeof params);
    params.mfx.ExtendedPicStruct = 1;
    params.mfx.CodecId = codec;
    mfxStatus status = ParseHeader(bitstream, &params);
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
    return MFX_ERR_NONE;
}

void Orvane_QuickSync::ReleaseCurrentSurface() {
    if (currentSurface && core.Allocator()) {
        core.Allocator()->Unlock(core.Allocator()->pthis, currentSurface->Data.MemId, &currentSurfaceData);
    }
    currentSurface = nullptr;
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
