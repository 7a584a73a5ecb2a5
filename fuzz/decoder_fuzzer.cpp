// The decoder object as a host drives it, on the emulated runtime and the
// simulated platform. Input: byte 0 chooses codec, mode and path
// (qsfuzz::ConfigBits; 0x10 releases half the kept buffers before Destroy;
// 0x20: byte 1 is a piece size, 0 meaning 1, and each record's bytes go in
// calls of that many bytes, the op acting around the last of them), then
// records of [op][length][bytes]: each record's bytes are one host input,
// its op what the host does around that Decode call:
//   0x01 GetOutputBuffer(selector 2) and keep the reference
//   0x02 GetOutputBuffer with a selector below 2 (refused, frame untouched)
//   0x04 one more addRef on the newest kept reference
//   0x38 release kept reference number ((op >> 3) & 7) - 1, modulo their count
//   0x40 Reserved()
//   0x80 a malformed call first (null data with a length)
// Every call must give a documented result, every picture must lie inside
// readable memory, every kept picture must be unchanged when it is released,
// and after Destroy and the last release nothing may be left.
#include "fuzz_support.h"

#include "orvane_quicksync.h"
#include "qstest/peers.h"

#include <algorithm>
#include <cstring>

namespace {

using qsfuzz::Check;

constexpr std::int32_t kUnwritten = 0x7EADBEEF;
// Bytes a host keeps to send again after calls that fail before the start;
// parameter sets are a few hundred bytes, and a host that resent more gives
// those bytes up. Resending costs a header parse over all of them per call,
// so an unbounded resend of small pieces would be quadratic in the host.
constexpr std::uint32_t kMaxResend = 4096;

struct Kept {
    void* owner;
    OutputBufferAddRef addRef;
    OutputBufferRelease release;
    OutputFrame picture;  // the picture fields as Decode wrote them
    std::uint64_t sum;
    int references;
};

void ReleaseOnce(std::vector<Kept>* kept, std::size_t index) {
    Kept& k = (*kept)[index];
    Check(qsfuzz::PictureSum(k.picture) == k.sum, "a kept picture changed before its release");
    k.release(k.owner);
    if (--k.references == 0) kept->erase(kept->begin() + static_cast<std::ptrdiff_t>(index));
}

DecoderContext* Create(bool hevc, bool copyOut) {
    if (!hevc) return copyOut ? GetOrvane_QuickSync1() : GetOrvane_QuickSync();
    if (!copyOut) return GetOrvane_QuickSync_HEVC();
    // No factory pairs HEVC with copy-out; build it as the factories do, so
    // that the copy of HEVC pictures is fuzzed too.
    mfxStatus status = MFX_ERR_UNSUPPORTED;
    auto* decoder = new Orvane_QuickSync(kCodecHevc, true, &status);
    decoder->SetCopyOut(true);
    if (status != MFX_ERR_NONE || !Inside(decoder).core().Hardware()) {
        decoder->Destroy();
        return nullptr;
    }
    return decoder;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t config = data[0];
    const bool hevc = config & qsfuzz::kConfigHevc;
    const bool copyOut = config & qsfuzz::kConfigCopyOut;
    qsfuzz::ResetMachine(config & qsfuzz::kConfigD3D11, config & qsfuzz::kConfigAbsorbAll);

    DecoderContext* decoder = Create(hevc, copyOut);
    Check(decoder != nullptr, "no decoder object on the default machine", config);

    std::vector<Kept> kept;
    unsigned calls = 0, failed = 0, pictures = 0, references = 0;
    OutputFrame frame;
    std::memset(&frame, 0, sizeof frame);
    std::size_t head = 1;
    std::size_t piece = 0;  // 0: every record in one call
    if ((config & qsfuzz::kConfigChunked) && size > 1) {
        piece = data[1] ? data[1] : 1;
        head = 2;
    }
    std::vector<qsfuzz::Record> records;
    for (const qsfuzz::Record& whole : qsfuzz::SplitRecords(data + head, size - head)) {
        if (!piece || whole.length <= piece) {
            records.push_back(whole);
            continue;
        }
        for (std::uint32_t at = 0; at < whole.length; at += static_cast<std::uint32_t>(piece)) {
            qsfuzz::Record r = whole;
            r.data = whole.data + at;
            r.length = std::min<std::uint32_t>(static_cast<std::uint32_t>(piece), whole.length - at);
            const bool last = at + r.length == whole.length;
            r.op = last ? whole.op : static_cast<std::uint8_t>(at == 0 ? whole.op & 0x80 : 0);
            records.push_back(r);
        }
    }
    std::vector<std::uint8_t> resend;
    for (const qsfuzz::Record& r : records) {
        std::int32_t kind = kUnwritten;
        if (r.op & 0x80) {
            const InputData bad{nullptr, r.length | 1};
            Check(decoder->Decode(&frame, &kind, &bad) == DECODE_FAILED, "null data with a length accepted");
            Check(kind == kUnwritten, "a refused call wrote outputKind");
        }
        // A host sends the bytes of a call that failed before the decoder
        // started again with its next piece, as the contract says.
        const std::uint8_t* bytes = r.data;
        std::uint32_t length = r.length;
        if (!resend.empty()) {
            resend.insert(resend.end(), r.data, r.data + r.length);
            bytes = resend.data();
            length = static_cast<std::uint32_t>(resend.size());
        }
        const InputData input{length ? bytes : nullptr, length};
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        Check(result == static_cast<std::int32_t>(length) || result == DECODE_FAILED, "Decode's result", result);
        if (result == DECODE_FAILED && kind == kUnwritten && length <= kMaxResend) {
            if (resend.empty()) resend.assign(bytes, bytes + length);
        } else {
            resend.clear();
        }
        if (result != DECODE_FAILED) {
            Check(kind == OUTPUT_KIND_NONE || kind == (copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE),
                  "outputKind of a successful call", kind);
        }
        const bool picture = result != DECODE_FAILED && kind != OUTPUT_KIND_NONE;
        ++calls;
        failed += result == DECODE_FAILED;
        pictures += picture;
        if (picture) {
            Check(frame.width > 0 && frame.height > 0 && frame.pitch0 >= static_cast<std::int32_t>(frame.width),
                  "picture size and pitch", frame.pitch0);
            Check(frame.pitch1 == frame.pitch0 && frame.pitch2 == 0 && frame.plane2 == nullptr,
                  "NV12 plane fields");
            qsfuzz::PictureSum(frame);  // every visible byte must be readable
        }

        if (r.op & 0x02) {
            OutputFrame untouched = frame;
            const std::int32_t selector = (r.op >> 5) & 1;
            Check(decoder->GetOutputBuffer(&frame, selector) == OUTPUT_BUFFER_BAD_SELECTOR,
                  "selector below 2 accepted", selector);
            Check(std::memcmp(&untouched, &frame, sizeof frame) == 0, "refused GetOutputBuffer wrote the frame");
        }
        if (r.op & 0x01) {
            const std::int32_t got = decoder->GetOutputBuffer(&frame, 2);
            Check(got == 0 || got == OUTPUT_BUFFER_NONE, "GetOutputBuffer's result", got);
            if (!copyOut) Check(got == OUTPUT_BUFFER_NONE, "a buffer reference in zero-copy mode");
            if (picture && copyOut) Check(got == 0, "no buffer reference right after a copied picture");
            if (got == 0 && picture) {
                Check(frame.owner && frame.addRef && frame.release, "reference fields");
                kept.push_back(Kept{frame.owner, frame.addRef, frame.release, frame, qsfuzz::PictureSum(frame), 1});
                ++references;
            } else if (got == 0) {
                // A reference to an earlier picture, whose fields this frame no
                // longer holds: give it straight back.
                frame.release(frame.owner);
            }
        }
        if ((r.op & 0x04) && !kept.empty()) {
            Kept& k = kept.back();
            Check(k.addRef(k.owner) >= 1, "addRef on a kept buffer returned a count below 1");
            ++k.references;
        }
        const unsigned releaseIndex = (r.op >> 3) & 7;
        if (releaseIndex && !kept.empty()) ReleaseOnce(&kept, (releaseIndex - 1) % kept.size());
        if (r.op & 0x40) Check(decoder->Reserved() == RESERVED_RESULT, "Reserved's result");
    }

    if (config & qsfuzz::kConfigReleaseHalf) {
        for (std::size_t i = 0; i < kept.size(); i += 2) ReleaseOnce(&kept, i);
    }
    decoder->Destroy();
    Check(winsim::LiveObjects() == 0, "live platform objects after Destroy", winsim::LiveObjects());
    Check(qsemu::LiveSessions() == 0, "open sessions after Destroy", qsemu::LiveSessions());
    // Kept pictures outlive the decoder; release them in reverse order.
    while (!kept.empty()) ReleaseOnce(&kept, kept.size() - 1);
    qsfuzz::CheckNothingLeft();
    if (std::getenv("QSFUZZ_STATS")) {
        std::uint64_t headerBytes = 0;
        for (const qsemu::CallRecord& c : qsemu::Calls(qsemu::Entry::DecodeHeader)) headerBytes += c.dataLength;
        std::fprintf(stderr, "qsfuzz: %llu header parses over %llu bytes\n",
                     static_cast<unsigned long long>(qsemu::CallCount(qsemu::Entry::DecodeHeader)),
                     static_cast<unsigned long long>(headerBytes));
        std::fprintf(stderr, "qsfuzz: config 0x%02x: %u calls, %u failed, %u pictures, %u kept\n", config, calls,
                     failed, pictures, references);
    }
    qsfuzz::ForgetMachine();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
