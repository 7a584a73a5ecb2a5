#pragma once

#include "decode_state.h"
#include "frame_queue.h"
#include "input_ledger.h"
#include "quicksyncdecoder.h"

#include <orvane_quicksync_host.h>

#include <cstddef>
#include <cstdint>

// The decoder object that the factories hand to the host: its decode
// operation, a few small transitions between named states (decode_state.h),
// and the input ledger in which input waits until the decoder takes it.
// The host owns it from the factory until Destroy, and calls it from one
// thread at a time. A zero-copy picture stays locked until the next Decode
// or Destroy; copied pictures live in the frame pool, which outlives the
// object for as long as the host holds them. Tests look inside through
// Orvane_QuickSyncTestPeer.
class Orvane_QuickSync final : public DecoderContext {
public:
    // Never fails by itself: *status tells whether the core obtained a
    // session (MFX_ERR_NONE) and the factory then checks Usable().
    Orvane_QuickSync(mfxU32 codec, bool allowDirect3D11, mfxStatus* status);
    // Ends the zero-copy lock and the reference to the current copy, then the
    // members go in reverse order: pool, ledger, core.
    ~Orvane_QuickSync();

    Orvane_QuickSync(const Orvane_QuickSync&) = delete;
    Orvane_QuickSync& operator=(const Orvane_QuickSync&) = delete;

    std::int32_t Decode(OutputFrame* frame, std::int32_t* outputKind, const InputData* input) override;
    std::int32_t Reserved() override;
    void Destroy() override;
    std::int32_t GetOutputBuffer(OutputFrame* frame, std::int32_t selector) override;

    // Pictures go out as pooled copies instead of in place; set before the
    // first Decode.
    void SetCopyOut(bool on) { copyOut = on; }
    // The core runs on hardware and the frame pool exists.
    bool Usable() const { return core.Hardware() && framePool.valid(); }

private:
    friend class Orvane_QuickSyncTestPeer;

    mfxU32 codec;
    QuickSyncDecoder core;
    DecodeState state;
    CQsAlignedBuffer* currentBuffer;  // holds one reference; null until the first copy
    // Every byte of input held between calls, and the bitstream's view.
    InputLedger ledger;
    mfxFrameSurface1* currentSurface;  // locked until the next Decode or Destroy
    mfxFrameData currentSurfaceData;
    // A picture the runtime gave whose hand-out failed (its lock): handed
    // out at the start of the next call, once, before anything is decoded.
    mfxFrameSurface1* heldPicture;
    bool copyOut;
    Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer> framePool;
    // The last sequence header the runtime refused, and when to try again.
    RefusedHeader refused;
    bool freshCall;  // the running call held nothing before it: a failure keeps none of it

    std::int32_t DecodeChecked(OutputFrame* frame, std::int32_t* outputKind, const InputData* input);
    // One transition of the call from each state.
    StepResult StartStep(CallContext& call);
    StepResult DecodeStep(CallContext& call);
    StepResult DrainStep(CallContext& call);
    StepResult AfterDecodeAnswer(CallContext& call, mfxStatus status, bool progressed);
    StepResult Stalled(CallContext& call);
    StepResult NewSequence(CallContext& call);
    StepResult Started(CallContext& call);
    StepResult RefusedAtOnce(CallContext& call);
    StepResult HeaderIncomplete(CallContext& call);
    StepResult OverBudget(CallContext& call);
    StepResult HandHeldPicture(CallContext& call);
    // The call ends: what the bitstream views is kept (or, for a failed call
    // that held nothing before, everything of it forgotten).
    std::int32_t Finish(CallContext& call, StepResult outcome);
    // Header parse, surface pool and decoder Init, for the first stream and
    // every later one.
    mfxStatus InitializeDecoder(mfxBitstream& bitstream);
    mfxStatus ParseHeader(mfxBitstream& bitstream, mfxVideoParam* params);
    // The decoder has given every picture it can: it is closed, so that the
    // next stream starts afresh.
    void CloseDecoder();
    // A runtime failure the decoder cannot go on from: the bytes up to the
    // next sequence header at or after `dropFrom` go, and (with `salvage`)
    // the pictures the decoder still holds come out in the next calls before
    // it is closed; otherwise it is closed now.
    StepResult Refuse(CallContext& call, mfxStatus status, int traceLine, std::size_t dropFrom, bool salvage);
    // Keeps the leftover, then hands the picture out: a picture is reported
    // only once nothing can fail behind it.
    StepResult Deliver(CallContext& call, mfxFrameSurface1* surface);
    mfxStatus DecodeFrame(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** output,
                          mfxSyncPoint* sync);
    void ReleaseCurrentSurface();
    // One picture of the output surface, in place or as a copy.
    bool HandOut(mfxFrameSurface1* surface, OutputFrame* frame, std::int32_t* outputKind);
    bool HandOutCopy(mfxFrameSurface1* surface, OutputFrame* frame);
    bool HandOutInPlace(mfxFrameSurface1* surface, OutputFrame* frame);
};
