// The decoder object that the factories hand to the host, with its decode
// operation and the queue in which input waits until the decoder takes it.
#pragma once

#include "frame_queue.h"
#include "quicksyncdecoder.h"

#include <orvane_quicksync_host.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#if defined(QS_COUNT_INPUT_COPIES)
// Bytes the input queue has copied in and moved within its elements since
// the process started, over every decoder object; only in builds made for
// the benchmarks (bench/input_copies_bench.cpp).
struct InputCopyCounts {
    std::uint64_t copied;
    std::uint64_t moved;
};
InputCopyCounts InputCopies();
#endif

// One queued input: an owned byte array whose consumed head is dropped by
// advancing its start instead of moving the tail, so that trimming after each
// picture costs nothing however large the element is. The bytes are freed
// with the element, as a trimmed vector keeps its capacity too.
class PendingBytes {
public:
    PendingBytes(const mfxU8* first, const mfxU8* last) : bytes_(first, last), start_(0) {}
    explicit PendingBytes(std::vector<mfxU8>&& bytes) : bytes_(std::move(bytes)), start_(0) {}

    mfxU8* data() { return bytes_.data() + start_; }
    const mfxU8* data() const { return bytes_.data() + start_; }
    std::size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }
    const mfxU8* begin() const { return data(); }
    const mfxU8* end() const { return bytes_.data() + bytes_.size(); }
    void DropFront(std::size_t count) { start_ += count < size() ? count : size(); }
    operator std::vector<mfxU8>() const { return std::vector<mfxU8>(begin(), end()); }

private:
    std::vector<mfxU8> bytes_;
    std::size_t start_;  // bytes of bytes_ already consumed
};

class Orvane_QuickSync final : public DecoderContext {
public:
    // Never fails by itself: *status tells whether the core obtained a
    // session (MFX_ERR_NONE) and the factory then checks core.hardware.
    Orvane_QuickSync(mfxU32 codec, bool allowDirect3D11, mfxStatus* status);
    // Ends the zero-copy lock and the reference to the current copy, then the
    // members go in reverse order: pool, queue, core.
    ~Orvane_QuickSync();

    Orvane_QuickSync(const Orvane_QuickSync&) = delete;
    Orvane_QuickSync& operator=(const Orvane_QuickSync&) = delete;

    std::int32_t Decode(OutputFrame* frame, std::int32_t* outputKind, const InputData* input) override;
    std::int32_t Reserved() override;
    void Destroy() override;
    std::int32_t GetOutputBuffer(OutputFrame* frame, std::int32_t selector) override;

    mfxU32 codec;
    QuickSyncDecoder core;
    bool decoderReady;
    CQsAlignedBuffer* currentBuffer;  // holds one reference; null until the first copy
    // Input the decoder has not consumed yet, oldest first. While it is not
    // empty the bitstream views its front element; otherwise the host's bytes.
    std::deque<PendingBytes> pendingInput;
    mfxFrameSurface1* currentSurface;  // locked until the next Decode or Destroy
    mfxFrameData currentSurfaceData;
    bool copyOut;
    Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer> framePool;

private:
    std::int32_t DecodeChecked(OutputFrame* frame, std::int32_t* outputKind, const InputData* input);
    // The first call's work: header parse, surface pool, decoder Init.
    bool InitializeDecoder(mfxBitstream& bitstream);
    // One picture of the output surface, in place or as a copy.
    bool HandOut(mfxFrameSurface1* surface, OutputFrame* frame, std::int32_t* outputKind);
    bool HandOutCopy(mfxFrameSurface1* surface, OutputFrame* frame);
    bool HandOutInPlace(mfxFrameSurface1* surface, OutputFrame* frame);

    void AdmitInput(const InputData* input, mfxBitstream& bitstream);
    bool AdvanceInput(mfxBitstream& bitstream);
    void RetainLeftover(mfxBitstream& bitstream);
    // MFX_ERR_MORE_DATA that took nothing of a non-empty bitstream: the
    // decoder waits for bytes that follow. True when they were joined to the
    // next queued element, now viewed; false when they were kept for the next
    // call and this call's work is done.
    bool CarryStalledBytes(mfxBitstream& bitstream);
    void ViewFront(mfxBitstream& bitstream);
};
