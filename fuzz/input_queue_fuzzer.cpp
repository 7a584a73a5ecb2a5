// The input accumulation queue against a model: the bytes not yet consumed,
// in the order the host sent them. A decoder object is started on the
// header of a real stream; then each record is one Decode call, with the
// runtime's answers to it scripted by the fuzzer (bytes consumed and status
// of each DecodeFrameAsync call) or, when the script runs out, decoded for
// real. After every successful call the queue must hold exactly the bytes
// sent and not consumed since, in order: none lost, none twice. A failed call
// may drop the oldest of them, up to where a decoder can start again (a
// sequence header, searched from the point where decoding stopped) or to the
// last three bytes, and nothing else; so may a call that starts the decoder
// again, after a failure or after draining it at a new sequence, whose
// header search drops what comes before a header. What is left is the
// model's tail, and the model goes on from it. After every call the input
// ledger holds no more than its budget.
//
// The host bytes never hold an end-of-stream unit (its type byte is turned
// into an access unit delimiter): a marker ends a stream and drops itself
// from the queue, which the decoder target covers.
//
// Input: byte 0: 0x01 HEVC, 0x02 copy-out, 0x04 Direct3D 11 path. Then
// records [op][length, 16-bit little endian] followed by:
//   op & 0x07 = n: n script pairs [bytes consumed][status index], then,
//   unless op & 0x08, `length` bytes of host input;
//   op & 0x08: the host input is the next `length` bytes of the real stream.
// A record cut short by the end of the input takes what is left.
#include "fuzz_support.h"
#include "qstest/bytes.h"
#include "qstest/units.h"

#include "orvane_quicksync.h"
#include "qstest/peers.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

using qsfuzz::Check;

const mfxStatus kScriptStatus[] = {
    MFX_ERR_MORE_DATA, MFX_ERR_MORE_SURFACE, MFX_WRN_VIDEO_PARAM_CHANGED, MFX_ERR_NONE,
    MFX_WRN_DEVICE_BUSY, MFX_ERR_UNKNOWN, MFX_ERR_ABORTED, MFX_ERR_DEVICE_FAILED,
};

std::vector<std::uint8_t> ReadStream(const char* path) {
    std::vector<std::uint8_t> bytes = qstest::ReadFile(path);
    if (bytes.empty()) qsfuzz::Fail(path);
    return bytes;
}

const std::vector<std::uint8_t>& Stream(bool hevc) {
    static const std::vector<std::uint8_t> avc = ReadStream(QS_FUZZ_STREAMS_DIR "/avc_tiny.264");
    static const std::vector<std::uint8_t> hevcStream = ReadStream(QS_FUZZ_STREAMS_DIR "/hevc_tiny.265");
    return hevc ? hevcStream : avc;
}

std::vector<std::uint8_t> QueuedBytes(const Orvane_QuickSync& decoder) {
    std::vector<std::uint8_t> bytes;
    for (const auto& element : Inside(decoder).pendingInput()) bytes.insert(bytes.end(), element.begin(), element.end());
    return bytes;
}

// Bytes the runtime consumed in the DecodeFrameAsync calls after the first
// `seen` ones; each call with a bitstream must have been given a consistent
// one.
std::uint64_t ConsumedSince(std::size_t* seen) {
    const std::vector<qsemu::CallRecord> calls = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    std::uint64_t consumed = 0;
    for (std::size_t i = *seen; i < calls.size(); ++i) {
        const qsemu::CallRecord& c = calls[i];
        if (!c.hasBitstream) continue;  // a drain, at a new sequence
        Check(static_cast<std::uint64_t>(c.dataOffset) + c.dataLength <= c.maxLength,
              "bitstream views past its buffer", c.dataOffset);
        consumed += c.consumed;
    }
    *seen = calls.size();
    return consumed;
}

// The type byte of a NAL unit whose start code ends `before`: an end marker
// becomes an access unit delimiter of the same codec.
struct MarkerFilter {
    bool hevc;
    std::uint32_t last3 = 0xFFFFFF;  // the last three bytes sent, oldest highest
    std::uint8_t Pass(std::uint8_t b) {
        if (last3 == 0x000001) {
            const unsigned type = hevc ? (b >> 1) & 0x3F : b & 0x1F;
            if (hevc && (type == 36 || type == 37)) b = static_cast<std::uint8_t>((35 << 1) | (b & 0x81));
            if (!hevc && (type == 10 || type == 11)) b = static_cast<std::uint8_t>((b & 0xE0) | 9);
        }
        last3 = ((last3 << 8) | b) & 0xFFFFFF;
        return b;
    }
};

bool StartsAtSequenceHeader(const std::vector<std::uint8_t>& q, bool hevc) {
    std::size_t at = 0;
    while (at < q.size() && q[at] == 0) ++at;
    if (at < 2 || at + 1 >= q.size() || q[at] != 1) return false;
    const std::uint8_t header = q[at + 1];
    const unsigned type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
    return hevc ? type == 32 || type == 33 : type == 7;
}

// A restart point whose start code the runtime had partly taken gets it
// back: the queue then begins with a four-byte start code and a sequence
// header whose first 1 to 4 bytes the model lacks, the rest being the
// model's tail (all of it unless the call may drop). How many, or 0.
std::size_t PutBackStartCode(const std::vector<std::uint8_t>& queued, const std::deque<std::uint8_t>& model,
                             bool mayDrop, bool hevc) {
    static const std::uint8_t kCode[4] = {0, 0, 0, 1};
    auto modelEndsWith = [&](std::size_t from) {
        const std::size_t n = queued.size() - from;
        return n <= model.size() && (mayDrop || n == model.size()) &&
               std::equal(queued.begin() + static_cast<std::ptrdiff_t>(from), queued.end(),
                          model.end() - static_cast<std::ptrdiff_t>(n));
    };
    // The code and the header's first byte may be all that is queued.
    if (queued.size() < 5 || !std::equal(kCode, kCode + 4, queued.begin()) || !StartsAtSequenceHeader(queued, hevc) ||
        modelEndsWith(0)) {
        return 0;
    }
    for (std::size_t extra = 1; extra <= 4; ++extra) {
        if (modelEndsWith(extra)) return extra;
    }
    return 0;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t config = data[0];
    const bool hevc = config & 0x01;
    qsfuzz::ResetMachine(config & 0x04, false);
    const std::vector<std::uint8_t>& stream = Stream(hevc);

    mfxStatus status = MFX_ERR_UNSUPPORTED;
    auto* decoder = new Orvane_QuickSync(hevc ? kCodecHevc : kCodecAvc, true, &status);
    decoder->SetCopyOut(config & 0x02);
    Check(status == MFX_ERR_NONE, "no session on the default machine", status);

    OutputFrame frame;
    std::memset(&frame, 0, sizeof frame);
    std::int32_t kind = 0;
    std::size_t cursor = qstest::FirstSlice(stream, hevc);
    const InputData header{stream.data(), static_cast<std::uint32_t>(cursor)};
    Check(decoder->Decode(&frame, &kind, &header) == static_cast<std::int32_t>(cursor), "header call failed");
    std::size_t seen = 0;
    ConsumedSince(&seen);
    std::deque<std::uint8_t> model;  // sent and not consumed, oldest first
    for (std::uint8_t b : QueuedBytes(*decoder)) model.push_back(b);
    MarkerFilter filter{hevc};
    for (std::size_t k = 0; k < cursor; ++k) filter.Pass(stream[k]);
    std::vector<std::uint8_t> piece;

    std::size_t i = 1;
    while (i < size) {
        const auto [op, recordLength] = qsfuzz::ReadRecordHeader(data, size, &i);
        std::size_t length = recordLength;
        for (unsigned n = op & 0x07; n > 0 && i + 2 <= size; --n, i += 2) {
            qsemu::ScriptConsume(data[i], kScriptStatus[data[i + 1] % (sizeof kScriptStatus / sizeof *kScriptStatus)]);
        }
        const std::uint8_t* bytes;
        if (op & 0x08) {
            length = std::min(length, stream.size() - cursor);
            bytes = stream.data() + cursor;
            cursor += length;
        } else {
            length = std::min(length, size - i);
            bytes = data + i;
            i += length;
        }
        piece.assign(bytes, bytes + length);
        const MarkerFilter filterBefore = filter;
        for (std::uint8_t& b : piece) b = filter.Pass(b);
        model.insert(model.end(), piece.begin(), piece.end());

        const InputData input{length ? piece.data() : nullptr, static_cast<std::uint32_t>(length)};
        kind = 0x7EADBEEF;
        const bool readyBefore = Inside(decoder).decoderReady();
        const std::uint64_t closesBefore = qsemu::CallCount(qsemu::Entry::DecodeClose);
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        // A new sequence that needs other surfaces drains, closes and starts
        // the decoder again within the call, with a header search of its own.
        const bool restarted = qsemu::CallCount(qsemu::Entry::DecodeClose) > closesBefore;
        Check(result == static_cast<std::int32_t>(length) || result == DECODE_FAILED, "Decode's result", result);
        // A failure that took the decoder back to before its start (nothing
        // queued) leaves outputKind unwritten, as a first call does.
        Check(kind == OUTPUT_KIND_NONE || kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER ||
                  (result == DECODE_FAILED && kind == 0x7EADBEEF && !readyBefore),
              "outputKind after initialisation", kind);
        if (result != DECODE_FAILED && kind != OUTPUT_KIND_NONE) qsfuzz::PictureSum(frame);

        const std::uint64_t consumed = ConsumedSince(&seen);
        Check(consumed <= model.size(), "the runtime consumed more than was sent", static_cast<long long>(consumed));
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(consumed));
        const std::vector<std::uint8_t> queued = QueuedBytes(*decoder);
        if (std::getenv("QSFUZZ_STATS"))
            std::fprintf(stderr, "qsfuzz: call of %zu: result %d, consumed %llu, queued %zu, model %zu\n", length,
                         result, static_cast<unsigned long long>(consumed), queued.size(), model.size());
        // A call that fails before the start keeps nothing of its bytes, nor
        // their place in the scan for end markers: the host would send them
        // again, and this one sends on without them.
        if (result == DECODE_FAILED && kind == 0x7EADBEEF) filter = filterBefore;
        const bool mayDrop = result == DECODE_FAILED || !readyBefore || restarted;
        const std::size_t putBack = PutBackStartCode(queued, model, mayDrop, hevc);
        if (putBack != 0) {
            // Its bytes count as sent from now on.
            model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(queued.size() - putBack));
            model.insert(model.begin(), queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(putBack));
        }
        if (mayDrop && queued.size() < model.size()) {
            // While starting, the runtime's header search decides what it
            // skips, and a decoder started again within the call may have
            // decoded on past its header since; a running decoder's refusal
            // drops to a header.
            Check(!readyBefore || restarted || queued.size() <= 3 || StartsAtSequenceHeader(queued, hevc),
                  "a failed call dropped bytes to somewhere other than a sequence header",
                  static_cast<long long>(queued.size()));
            model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(queued.size()));
        }
        // The ledger's one budget bounds what it holds after every call,
        // however the pieces come.
        Check(Inside(*decoder).ledger().HeldBytes() <= InputLedger::kBudget, "the ledger holds more than its budget",
              static_cast<long long>(Inside(*decoder).ledger().HeldBytes()));
        Check(queued.size() == model.size(), "queued bytes differ from sent minus consumed",
              static_cast<long long>(queued.size()) - static_cast<long long>(model.size()));
        Check(std::equal(queued.begin(), queued.end(), model.begin()), "queued bytes out of order or changed");
    }

    decoder->Destroy();
    qsfuzz::CheckNothingLeft();
    qsfuzz::ForgetMachine();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
