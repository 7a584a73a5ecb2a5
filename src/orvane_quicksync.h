#pragma once

#include "frame_queue.h"
#include "nal_scan.h"
#include "quicksyncdecoder.h"

#include <orvane_quicksync_host.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// Bytes the input queue has copied in and moved within its elements since
// the process started, over every decoder object, for the benchmarks
// (bench/input_copies_bench.cpp). Relaxed counters: one add per copy.
struct InputCopyCounts {
    std::uint64_t copied;
    std::uint64_t moved;
};
InputCopyCounts InputCopies();

// One queued input: an owned byte array whose consumed head is dropped by
// advancing its start instead of moving the tail, so that trimming after each
// picture costs nothing however large the element is. The bytes are freed
// with the element, as a trimmed vector keeps its capacity too.
//
// An element that ends a stream (its bytes are the last before an end
// marker) carries the parameter sets seen before the marker: the decoder is
// drained when it is used up, and a next stream without parameter sets of
// its own starts with these.
//
// A value owned by the decoder object's queue and used on its thread; the
// bitstream's view of data() lasts until the element next changes.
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
    void DropBack(std::size_t count) {
        bytes_.erase(bytes_.end() - static_cast<std::ptrdiff_t>(count < size() ? count : size()), bytes_.end());
    }
    operator std::vector<mfxU8>() const { return std::vector<mfxU8>(begin(), end()); }
    // New contents; the end of its stream, if it carries one, stays.
    void Replace(std::vector<mfxU8>&& bytes) {
        bytes_ = std::move(bytes);
        start_ = 0;
    }

    bool endsStream() const { return endsStream_; }
    // Marks the element as the last of its stream.
    void EndStream(std::vector<mfxU8>&& parameterSets) {
        endsStream_ = true;
        parameterSets_ = std::move(parameterSets);
    }
    // The parameter sets it carries, which it no longer does afterwards.
    std::vector<mfxU8> TakeParameterSets() { return std::move(parameterSets_); }

private:
    bool endsStream_ = false;
    std::vector<mfxU8> parameterSets_;  // only on an element that ends a stream
    std::vector<mfxU8> bytes_;
    std::size_t start_;  // bytes of bytes_ already consumed
};

// The decoder object that the factories hand to the host: its decode
// operation and the queue in which input waits until the decoder takes it.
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
    // members go in reverse order: pool, queue, core.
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
    bool decoderReady;
    // The input ended a stream (an end marker, or a sequence that needs new
    // surfaces): every call hands out one picture of a null-bitstream drain
    // until the decoder has none left, then it is closed and the queued
    // bytes start the next stream.
    bool draining;
    CQsAlignedBuffer* currentBuffer;  // holds one reference; null until the first copy
    // Input the decoder has not consumed yet, oldest first. While it is not
    // empty the bitstream views its front element; otherwise the host's bytes.
    std::deque<PendingBytes> pendingInput;
    mfxFrameSurface1* currentSurface;  // locked until the next Decode or Destroy
    mfxFrameData currentSurfaceData;
    bool copyOut;
    Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer> framePool;

    enum class Start { Started, NeedsMore, Failed };

    std::int32_t DecodeChecked(OutputFrame* frame, std::int32_t* outputKind, const InputData* input);
    // Header parse, surface pool and decoder Init, for the first stream and
    // every later one; the object counts as ready only when all succeeded.
    mfxStatus InitializeDecoder(mfxBitstream& bitstream);
    // InitializeDecoder on what the bitstream views, after putting the last
    // stream's parameter sets in front where the new one lacks them; a
    // header that spans queued elements, or a stream with none, is handled
    // here. NeedsMore: no complete header yet.
    Start StartStream(mfxBitstream& bitstream, mfxStatus* status);
    // The decoder has given every picture of a stream: close it, so that
    // the next stream starts afresh.
    void EndStream();
    // A failure the decoder cannot go on from: it is closed, and with
    // `dropInput` the queued bytes up to the next point a decoder can start
    // from go, so that refused data never piles up.
    std::int32_t Refuse(mfxBitstream& bitstream, mfxStatus status, int traceLine, bool dropInput);
    void DropToNextStart();
    // Keeps the leftover, then hands the picture out: a picture is reported
    // only once nothing can fail behind it.
    std::int32_t Deliver(mfxFrameSurface1* surface, mfxBitstream& bitstream, OutputFrame* frame,
                         std::int32_t* outputKind, std::int32_t length);
    mfxStatus DecodeFrame(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** output,
                          mfxSyncPoint* sync);
    void ReleaseCurrentSurface();
    // One picture of the output surface, in place or as a copy.
    bool HandOut(mfxFrameSurface1* surface, OutputFrame* frame, std::int32_t* outputKind);
    bool HandOutCopy(mfxFrameSurface1* surface, OutputFrame* frame);
    bool HandOutInPlace(mfxFrameSurface1* surface, OutputFrame* frame);

    void AdmitInput(const InputData* input, mfxBitstream& bitstream);
    // Copies input that holds end markers into the queue, one element per
    // stream, without the markers.
    void AdmitSegments(const mfxU8* data, std::size_t length);
    void EndStreamAtBack(std::vector<mfxU8>&& parameterSets);
    bool AdvanceInput(mfxBitstream& bitstream);
    void RetainLeftover(mfxBitstream& bitstream);
    // MFX_ERR_MORE_DATA that took nothing of a non-empty bitstream: the
    // decoder waits for bytes that follow. True when they were joined to the
    // next queued element, now viewed; false when they were kept for the next
    // call and this call's work is done.
    bool CarryStalledBytes(mfxBitstream& bitstream);
    // Joins the front element's unread bytes with the next element, viewed.
    void JoinFrontWithNext(mfxBitstream& bitstream);
    void ViewFront(mfxBitstream& bitstream);
    void ViewNothing(mfxBitstream& bitstream);
    // The front element, or nothing when the queue is empty.
    void ViewQueue(mfxBitstream& bitstream);

    NalScanner scanner;
    NalScanner scannerBeforeCall;  // restored when a fresh call fails
    std::vector<NalScanner::Marker> markers;  // reused by every admission
    // Parameter sets for the next stream: taken from the element that ended
    // the stream being drained, used when the next stream starts.
    std::vector<mfxU8> endedParameterSets;
    std::vector<mfxU8> restartParameterSets;
    bool streamEnded;  // a stream has ended since the object was made
    // The H.264 header parse's copy of the unread bytes with a start code
    // after them, kept between calls up to kMaxKeptHeaderProbe bytes (a
    // larger one is freed after its parse); freed with the object.
    mfxU8* headerProbe;
    std::size_t headerProbeCapacity;
};
