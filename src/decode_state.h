// The states of a decoder object's decode operation, and the records one
// call carries from state to state.
#pragma once

#include <mfxstructures.h>
#include <orvane_quicksync_host.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Where a decoder object stands between calls.
enum class DecodeState {
    // No decoder: the queued bytes, or the host's, are searched for a
    // sequence header (the first stream, and every stream after a marker,
    // a refusal or a new sequence).
    WaitingForHeader,
    // The decoder runs on the queued bytes.
    Decoding,
    // The stream ended (an end marker, or a sequence that needs other
    // surfaces): the pictures still inside come out, one per call, then the
    // decoder is closed.
    Draining,
    // The runtime failed: the pictures it still holds come out as in
    // Draining, and a failure of that drain only closes the decoder.
    Salvaging,
};

// What one transition decided: go on with the next, or end the call with
// `result`.
struct StepResult {
    bool done;
    std::int32_t result;
};
constexpr StepResult kGoOn{false, 0};

// One Decode call.
struct CallContext {
    OutputFrame* frame;
    std::int32_t* outputKind;
    std::int32_t length;
    mfxBitstream bitstream;
    // Nothing was held before the call and no decoder runs: a failure keeps
    // none of its bytes and leaves outputKind unwritten.
    bool fresh;
    // Bounds on answers that make no progress within the call.
    int restartsWithoutProgress;
    int stuckRounds;
    int paramChangedRepeats;
    // A picture came out (or its hand-out was tried).
    bool delivered;
};

// The last complete sequence header whose start the runtime refused. A
// refusal of the stream itself (unsupported, invalid parameters) is final
// for those bytes: they are refused at once until different ones arrive. A
// refusal that may pass (memory, device, surfaces) is tried again after 1,
// 2, 4 ... further calls, up to kMaxSkippedCalls.
class RefusedHeader {
public:
    static constexpr unsigned kMaxSkippedCalls = 64;
    // Bytes compared; the rest of a stream after them does not tell headers
    // apart.
    static constexpr std::size_t kComparedBytes = 1024;
    // Fewer bytes than this tell nothing: they may begin any stream.
    static constexpr std::size_t kMinComparedBytes = 16;

    // The bytes start with the refused ones (or are a start of them).
    bool Matches(const mfxU8* bytes, std::size_t length) const;
    // For bytes that match: false when this call is refused at once (and
    // counted towards the next try), true when the start is tried again.
    bool TryNow();
    // The start of these bytes failed; true when they are a header not
    // refused before (the error trace is written once per header).
    bool Refuse(const mfxU8* bytes, std::size_t length, bool mayPass);
    void Clear();
    bool MayPass() const { return mayPass_; }

private:
    std::vector<mfxU8> header_;
    bool mayPass_ = false;
    unsigned failures_ = 0;
    unsigned skipsLeft_ = 0;
};

// Whether a start that failed with this status may succeed later with the
// same bytes: a lack of memory or a device or surface failure, not a
// stream the runtime cannot decode.
bool StartMayPass(mfxStatus status);
