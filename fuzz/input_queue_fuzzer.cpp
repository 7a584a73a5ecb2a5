// The input accumulation queue against a model: the bytes not yet consumed,
// in the order the host sent them. A decoder object is started on the
// header of a real stream; then each record is one Decode call, with the
// runtime's answers to it scripted by the fuzzer (bytes consumed and status
// of each DecodeFrameAsync call) or, when the script runs out, decoded for
// real. After every call of a running decoder that succeeded, the queue must
// hold exactly the bytes sent and not consumed since, in order: none lost,
// none twice. A call that fails, or leaves no decoder running, may drop what
// the decoder refused, but only from the front: the queue is then the end of
// what was sent. Input that holds an end marker is checked only for bounds
// (its marker leaves the queue), and the model starts again from the queue.
//
// Input: byte 0: 0x01 HEVC, 0x02 copy-out, 0x04 Direct3D 11 path. Then
// records [op][length, 16-bit little endian] followed by:
//   op & 0x07 = n: n script pairs [bytes consumed][status index], then,
//   unless op & 0x08, `length` bytes of host input;
//   op & 0x08: the host input is the next `length` bytes of the real stream.
// A record cut short by the end of the input takes what is left.
#include "fuzz_support.h"

#include "orvane_quicksync.h"

#include <cstring>
#include <deque>

namespace {

using qsfuzz::Check;

const mfxStatus kScriptStatus[] = {
    MFX_ERR_MORE_DATA, MFX_ERR_MORE_SURFACE, MFX_WRN_VIDEO_PARAM_CHANGED, MFX_ERR_NONE,
    MFX_WRN_DEVICE_BUSY, MFX_ERR_UNKNOWN, MFX_ERR_ABORTED, MFX_ERR_DEVICE_FAILED,
};

std::vector<std::uint8_t> ReadStream(const char* path) {
    std::vector<std::uint8_t> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        std::uint8_t buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    if (bytes.empty()) qsfuzz::Fail(path);
    return bytes;
}

const std::vector<std::uint8_t>& Stream(bool hevc) {
    static const std::vector<std::uint8_t> avc = ReadStream(QS_FUZZ_STREAMS_DIR "/avc_tiny.264");
    static const std::vector<std::uint8_t> hevcStream = ReadStream(QS_FUZZ_STREAMS_DIR "/hevc_tiny.265");
    return hevc ? hevcStream : avc;
}

// Offset of the first slice's start code: everything before it is the
// stream's headers, enough for the first call's header parse.
std::size_t FirstSlice(const std::vector<std::uint8_t>& s, bool hevc) {
    for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const unsigned type = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
            if (hevc ? type < 32 : (type == 1 || type == 5)) return i > 0 && s[i - 1] == 0 ? i - 1 : i;
        }
    }
    return s.size();
}

std::vector<std::uint8_t> QueuedBytes(const Orvane_QuickSync& decoder) {
    std::vector<std::uint8_t> bytes;
    for (const auto& element : decoder.pendingInput) bytes.insert(bytes.end(), element.begin(), element.end());
    return bytes;
}

// Bytes the runtime consumed in the DecodeFrameAsync calls after the first
// `seen` ones; each call must have been given a consistent bitstream.
// *drained tells whether one of them was a drain (no bitstream).
std::uint64_t ConsumedSince(std::size_t* seen, bool* drained) {
    const std::vector<qsemu::CallRecord> calls = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    std::uint64_t consumed = 0;
    *drained = false;
    for (std::size_t i = *seen; i < calls.size(); ++i) {
        const qsemu::CallRecord& c = calls[i];
        if (!c.hasBitstream) {
            *drained = true;
            continue;
        }
        Check(static_cast<std::uint64_t>(c.dataOffset) + c.dataLength <= c.maxLength,
              "bitstream views past its buffer", c.dataOffset);
        consumed += c.consumed;
    }
    *seen = calls.size();
    return consumed;
}

// Whether the bytes, after the last three of the input before them, hold a
// start code of an end-of-sequence or end-of-stream unit.
bool HoldsEndMarker(bool hevc, const std::uint8_t* before, std::size_t beforeLength, const std::uint8_t* bytes,
                    std::size_t length) {
    std::vector<std::uint8_t> window(before + beforeLength - std::min<std::size_t>(3, beforeLength),
                                     before + beforeLength);
    window.insert(window.end(), bytes, bytes + length);
    for (std::size_t i = 0; i + 3 < window.size(); ++i) {
        if (window[i] != 0 || window[i + 1] != 0 || window[i + 2] != 1) continue;
        const unsigned type = hevc ? (window[i + 3] >> 1) & 0x3F : window[i + 3] & 0x1F;
        if (hevc ? type == 36 || type == 37 : type == 10 || type == 11) return true;
    }
    return false;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t config = data[0];
    const bool hevc = config & 0x01;
    qsfuzz::ResetMachine(config & 0x04, false);
    const std::vector<std::uint8_t>& stream = Stream(hevc);

    mfxStatus status = MFX_ERR_UNSUPPORTED;
    auto* decoder = new Orvane_QuickSync(hevc ? kCodecHevc : kCodecAvc, true, &status);
    decoder->copyOut = config & 0x02;
    Check(status == MFX_ERR_NONE, "no session on the default machine", status);

    OutputFrame frame;
    std::memset(&frame, 0, sizeof frame);
    std::int32_t kind = 0;
    std::size_t cursor = FirstSlice(stream, hevc);
    const InputData header{stream.data(), static_cast<std::uint32_t>(cursor)};
    Check(decoder->Decode(&frame, &kind, &header) == static_cast<std::int32_t>(cursor), "header call failed");
    std::size_t seen = 0;
    bool drained = false;
    ConsumedSince(&seen, &drained);
    std::deque<std::uint8_t> model;  // sent and not consumed, oldest first
    for (std::uint8_t b : QueuedBytes(*decoder)) model.push_back(b);
    std::vector<std::uint8_t> previous(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cursor));

    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t op = data[i++];
        std::size_t length = 0;
        if (i + 2 <= size) {
            length = data[i] | (static_cast<std::size_t>(data[i + 1]) << 8);
            i += 2;
        } else {
            i = size;
        }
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
        model.insert(model.end(), bytes, bytes + length);
        const bool marker = HoldsEndMarker(hevc, previous.data(), previous.size(), bytes, length);
        previous.assign(bytes, bytes + length);
        const bool wasRunning = decoder->decoderReady;

        const InputData input{length ? bytes : nullptr, static_cast<std::uint32_t>(length)};
        kind = 0x7EADBEEF;
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        Check(result == static_cast<std::int32_t>(length) || result == DECODE_FAILED, "Decode's result", result);
        Check(!wasRunning || kind == OUTPUT_KIND_NONE || kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER,
              "outputKind after initialisation", kind);
        if (result != DECODE_FAILED && kind != OUTPUT_KIND_NONE && kind != 0x7EADBEEF) qsfuzz::PictureSum(frame);

        const std::uint64_t consumed = ConsumedSince(&seen, &drained);
        const std::vector<std::uint8_t> queued = QueuedBytes(*decoder);
        if (marker || drained) {
            // The marker's bytes left the queue; the model starts again.
            model.assign(queued.begin(), queued.end());
            continue;
        }
        Check(consumed <= model.size(), "the runtime consumed more than was sent", static_cast<long long>(consumed));
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (result == DECODE_FAILED || !wasRunning || !decoder->decoderReady) {
            // Refused bytes go from the front only. A new stream may have
            // the last parameter sets put in front of it: a run of units
            // behind four-byte start codes, before the end of what was sent.
            std::size_t kept = 0;
            while (kept < queued.size() && kept < model.size() &&
                   queued[queued.size() - 1 - kept] == model[model.size() - 1 - kept]) {
                ++kept;
            }
            const std::size_t added = queued.size() - kept;
            if (added != 0) {
                const std::size_t code = added >= 4 && queued[0] == 0 && queued[1] == 0 && queued[2] == 0 ? 1 : 0;
                Check(added >= code + 4 && queued[code] == 0 && queued[code + 1] == 0 && queued[code + 2] == 1,
                      "a refusal kept bytes other than the end of what was sent", static_cast<long long>(added));
                const unsigned type = hevc ? (queued[code + 3] >> 1) & 0x3F : queued[code + 3] & 0x1F;
                Check(hevc ? type >= 32 && type <= 34 : type == 7 || type == 8 || type == 13,
                      "bytes put in front of a new stream that are no parameter set", type);
            }
            model.assign(queued.begin(), queued.end());
            continue;
        }
        Check(queued.size() == model.size(), "queued bytes differ from sent minus consumed",
              static_cast<long long>(queued.size()) - static_cast<long long>(model.size()));
        Check(std::equal(queued.begin(), queued.end(), model.begin()), "queued bytes out of order or changed");
    }

    decoder->Destroy();
    qsfuzz::CheckNothingLeft();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
