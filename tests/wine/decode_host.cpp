// A Windows host that decodes through the real Orvane_QuickSync.dll under
// Wine, on the Direct3D 9 path: the test dxva2.dll (test_dxva2.cpp) makes
// the surfaces and the test runtime (test_runtime.cpp, decode mode) decodes
// the Wine check's own stream format (fake_stream.h) into them. The host
// feeds streams as a host application does (pieces, the resend of a refused
// first piece, the drain with empty calls after an end marker) and checks
// every picture's bytes against the pattern; after every Destroy it checks
// that the stand-ins hold nothing alive and nothing locked and saw no late
// call, no broken lock rule and no unexpected call.
//
// Usage: decode_host.exe [CASE...]   (default: every case but the negative
// control "late-read"). Prints one "ok"/"FAILED" line per case and a last
// line "decode: N passed, N failed"; exits 0 only when every case passed.
// An access violation ends the process with exit code 3 after a line that
// says where it happened.
#include <orvane_quicksync_host.h>

#include "dxva2_control.h"
#include "fake_stream.h"
#include "host_say.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::Codec;
using fake::Sequence;

// ---------------------------------------------------------------------------
// What the host expects of the plug-in when a stand-in method fails: the one
// place to change when the plug-in's failure contract changes.
//   examined    the plug-in reads the result: some Decode call returns -1
//   beforeStart the method runs in the first call's set-up, which a failed
//               call leaves to be tried again with the same bytes: a
//               one-shot failure then costs no picture, a lasting one every
//               picture
//   onceLost    at most this many pictures lost to a one-shot failure later
//               in the stream (a picture whose surface cannot be read is
//               dropped; decoding goes on with the next)
//   lastingLosesAll  a failure at every call lets no picture through; else
//               it costs none
struct FailureExpectation {
    QsDxva2Method method;
    bool examined;
    bool beforeStart;
    unsigned onceLost;
    bool lastingLosesAll;
};
constexpr FailureExpectation kFailureExpectations[] = {
    {kQsCreateManager, true, true, 0, true},     {kQsResetDevice, true, true, 0, true},
    {kQsOpenDeviceHandle, true, true, 0, true},  {kQsGetVideoService, true, true, 0, true},
    {kQsCreateSurface, true, true, 0, true},     {kQsGetDesc, true, false, 1, true},
    {kQsLockRect, true, false, 1, true},         {kQsUnlockRect, false, false, 0, false},
    {kQsCloseDeviceHandle, false, false, 0, false},
};
// ---------------------------------------------------------------------------

constexpr std::int32_t kUnwritten = 0x5A5A5A5A;
constexpr unsigned char kFill = 0xA5;

// Whether bytes [from, to) of the record still hold kFill.
bool Filled(const void* record, std::size_t from, std::size_t to) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = from; i < to; ++i)
        if (bytes[i] != kFill) return false;
    return true;
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The stand-ins' test functions.
struct StandIns {
    QsDxva2GetStateFn getState;
    QsDxva2CallsFn calls;
    QsDxva2InjectFn inject;
    QsDxva2ResetCallsFn resetCalls;
    QsDxva2SetPitchFn setPitch;
    QsDxva2LastProblemFn lastProblem;
    QsDxva2DescribeFn describe;
    QsDxva2MethodNameFn methodName;
    long (*runtimeProblems)();
    long (*runtimeOpenSessions)();
} stand;

struct Factories {
    DecoderContextFactory avc, avcCopy, hevc;
} factories;

template <class F>
bool Find(HMODULE module, const char* name, F* function) {
    *function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    if (!*function) Say("%s not found", name);
    return *function != nullptr;
}

const char* currentCase = "";

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const void* address = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
        const char* where = stand.describe ? stand.describe(address) : "";
        Say("access violation %s %p in case %s%s%s", record->ExceptionInformation[0] ? "writing" : "reading", address,
            currentCase, *where ? ": " : "", where);
    } else {
        Say("exception 0x%08lx in case %s", static_cast<unsigned long>(record->ExceptionCode), currentCase);
    }
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// ---------------------------------------------------------------------------
// Streams and their pictures.

struct Expected {
    Sequence sequence;
    unsigned display;
};

struct Stream {
    Codec codec;
    Bytes bytes;
    std::vector<Expected> pictures;  // in display order
    std::vector<std::size_t> units;  // where each access unit (with its headers) starts
};

// `gops` groups of `perGop` pictures, each group behind its own copy of the
// sequence header, display numbers running on; then an end marker.
void AddSequence(Stream& stream, const Sequence& s, unsigned gops, unsigned perGop) {
    unsigned base = 0;
    for (const Expected& e : stream.pictures)
        if (e.sequence == s) ++base;
    for (unsigned g = 0; g < gops; ++g) {
        stream.units.push_back(stream.bytes.size());
        fake::AppendSequence(stream.bytes, stream.codec, s);
        bool first = true;
        for (unsigned display : fake::DecodeOrder(perGop)) {
            if (!first) stream.units.push_back(stream.bytes.size());
            fake::AppendPicture(stream.bytes, stream.codec, base + display, first);
            first = false;
        }
        for (unsigned i = 0; i < perGop; ++i) stream.pictures.push_back(Expected{s, base + i});
        base += perGop;
    }
}

void EndStream(Stream& stream) {
    stream.units.push_back(stream.bytes.size());
    fake::AppendEnd(stream.bytes, stream.codec);
}

Stream MakeStream(Codec codec, const Sequence& s, unsigned gops, unsigned perGop) {
    Stream stream{codec, {}, {}, {}};
    AddSequence(stream, s, gops, perGop);
    EndStream(stream);
    return stream;
}

// Why the picture is not the expected one, or "".
std::string Mismatch(const OutputFrame& f, const Expected& e) {
    const Sequence& s = e.sequence;
    if (f.width != s.cropW || f.height != s.cropH)
        return Format("size %ux%u, expected %ux%u", f.width, f.height, s.cropW, s.cropH);
    if (!f.plane0 || !f.plane1 || f.plane2 || f.pitch2 != 0 || f.pitch0 != f.pitch1 ||
        f.pitch0 < static_cast<std::int32_t>(f.width))
        return Format("planes %p %p %p, pitches %d %d %d", static_cast<void*>(f.plane0), static_cast<void*>(f.plane1),
                      static_cast<void*>(f.plane2), f.pitch0, f.pitch1, f.pitch2);
    const std::size_t pitch = static_cast<std::size_t>(f.pitch0);
    for (unsigned plane = 0; plane < 2; ++plane) {
        const std::uint8_t* base = plane ? f.plane1 : f.plane0;
        const unsigned rows = plane ? s.cropH / 2 : s.cropH;
        for (unsigned y = 0; y < rows; ++y) {
            const std::uint8_t* row = base + pitch * y;
            for (unsigned x = 0; x < s.cropW; ++x) {
                const std::uint8_t want = fake::Sample(s.seed, e.display, plane, x, y);
                if (row[x] != want)
                    return Format("%s at (%u,%u) is 0x%02x, expected 0x%02x", plane ? "chroma" : "luma", x, y,
                                  row[x], want);
            }
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// One decoder object fed as a host does.

struct Outcome {
    std::vector<std::string> failures;
    void Fail(const std::string& why) {
        if (failures.size() < 8) failures.push_back(why);
    }
};

struct Feed {
    Feed(DecoderContext* decoder, const Stream& fed, bool copy, Outcome& out)
        : object(decoder), stream(&fed), copyOut(copy), outcome(&out) {}

    DecoderContext* object = nullptr;
    const Stream* stream = nullptr;
    bool copyOut = false;
    bool allowGaps = false;  // pictures may be lost to injected failures
    Outcome* outcome = nullptr;
    std::size_t next = 0;    // index of the next expected picture
    unsigned delivered = 0;
    // Failed calls, and among them those that refused bytes before the
    // stream started (a header still incomplete does that too).
    unsigned calls = 0, failedCalls = 0, refusedCalls = 0;
    std::function<void(const OutputFrame&, const Expected&)> onPicture;

    void Picture(const OutputFrame& frame, std::int32_t kind) {
        const std::int32_t wanted = copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE;
        if (kind != wanted) return outcome->Fail(Format("output kind %d, expected %d", kind, wanted));
        const auto& pictures = stream->pictures;
        if (next >= pictures.size()) return outcome->Fail(Format("picture %u: more pictures than sent", delivered));
        std::string why = Mismatch(frame, pictures[next]);
        std::size_t at = next;
        // Under injected failures a lost picture is skipped, not a later one.
        for (std::size_t i = next + 1; allowGaps && !why.empty() && i < pictures.size(); ++i) {
            if (Mismatch(frame, pictures[i]).empty()) {
                why.clear();
                at = i;
            }
        }
        if (!why.empty()) {
            outcome->Fail(Format("picture %u (display %u of seed %u): %s", delivered, pictures[next].display,
                                 pictures[next].sequence.seed, why.c_str()));
            at = next;
        }
        ++delivered;
        next = at + 1;
        if (onPicture) onPicture(frame, pictures[at]);
    }

    // One Decode call; returns its result. Bytes refused before the stream
    // started are handed back through `refused`.
    std::int32_t Call(const std::uint8_t* data, std::size_t length, bool* refused) {
        OutputFrame frame;
        std::memset(&frame, kFill, sizeof frame);
        std::int32_t kind = kUnwritten;
        const InputData input{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = object->Decode(&frame, &kind, &input);
        ++calls;
        *refused = result == -1 && kind == kUnwritten;
        refusedCalls += *refused;
        // Decode writes the picture fields only, and only with a picture.
        const bool picture = kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER;
        if (!Filled(&frame, picture ? offsetof(OutputFrame, unused) : 0, sizeof frame))
            outcome->Fail(Format("Decode wrote frame fields it must not (output kind %d)", kind));
        if (result == -1) {
            ++failedCalls;
            if (kind != kUnwritten && kind != OUTPUT_KIND_NONE)
                outcome->Fail(Format("a failed call wrote output kind %d", kind));
            return result;
        }
        if (result != static_cast<std::int32_t>(length))
            outcome->Fail(Format("Decode of %u bytes returned %d", static_cast<unsigned>(length), result));
        if (kind == kUnwritten) outcome->Fail("a successful call left the output kind unwritten");
        else if (kind != OUTPUT_KIND_NONE) Picture(frame, kind);
        return result;
    }

    // The whole stream in pieces of piece() bytes, then empty calls until no
    // picture comes out.
    void Run(const std::function<std::size_t()>& piece, std::size_t stopAt = SIZE_MAX) {
        const Bytes& bytes = stream->bytes;
        Bytes resend;
        std::size_t pos = 0;
        const std::size_t end = stopAt < bytes.size() ? stopAt : bytes.size();
        while (pos < end) {
            std::size_t n = piece();
            if (n > end - pos) n = end - pos;
            resend.insert(resend.end(), bytes.begin() + pos, bytes.begin() + pos + n);
            pos += n;
            Bytes chunk;
            chunk.swap(resend);
            bool refused = false;
            Call(chunk.data(), chunk.size(), &refused);
            if (refused) resend.swap(chunk);
        }
        if (stopAt < bytes.size()) return;
        // The drain is bounded by the pictures sent: each call yields one.
        for (std::size_t i = 0; i < stream->pictures.size() + 4; ++i) {
            bool refused = false;
            const unsigned before = delivered;
            const std::int32_t result =
                resend.empty() ? Call(nullptr, 0, &refused) : Call(resend.data(), resend.size(), &refused);
            // Bytes refused whole once more are given up.
            if (refused) break;
            resend.clear();
            if (result != -1 && delivered == before) break;
        }
    }
};

// Pieces of a fixed size, of the access units, or of 1 to 64 bytes.
std::function<std::size_t()> Fixed(std::size_t n) {
    return [n] { return n; };
}

std::function<std::size_t()> ByUnit(const Stream& stream) {
    auto index = std::make_shared<std::size_t>(0);
    const Stream* s = &stream;
    return [s, index]() -> std::size_t {
        const std::size_t i = (*index)++;
        if (i + 1 >= s->units.size()) return s->bytes.size();
        return s->units[i + 1] - s->units[i];
    };
}

std::function<std::size_t()> Random(std::uint32_t seed) {
    auto state = std::make_shared<std::uint32_t>(seed);
    return [state] {
        *state = *state * 1664525u + 1013904223u;
        return static_cast<std::size_t>(1 + (*state >> 16) % 64);
    };
}

DecoderContext* Make(Codec codec, bool copyOut, Outcome& outcome) {
    DecoderContextFactory factory =
        codec == Codec::Hevc ? factories.hevc : (copyOut ? factories.avcCopy : factories.avc);
    DecoderContext* object = factory();
    if (!object) outcome.Fail("the factory returned null");
    return object;
}

// What must hold after every Destroy; problems are counted from `before`.
void CheckNothingLeft(const QsDxva2State& before, long runtimeProblemsBefore, Outcome& outcome) {
    QsDxva2State now;
    stand.getState(&now);
    if (now.managers || now.services || now.surfaces || now.openHandles || now.lockedSurfaces)
        outcome.Fail(Format("after Destroy: %ld managers, %ld services, %ld surfaces, %ld open handles, %ld locked",
                            now.managers, now.services, now.surfaces, now.openHandles, now.lockedSurfaces));
    if (now.lateCalls != before.lateCalls || now.ruleViolations != before.ruleViolations ||
        now.unexpectedCalls != before.unexpectedCalls)
        outcome.Fail(Format("dxva2: %ld late calls, %ld rule violations, %ld unexpected calls; the latest: %s",
                            now.lateCalls - before.lateCalls, now.ruleViolations - before.ruleViolations,
                            now.unexpectedCalls - before.unexpectedCalls, stand.lastProblem()));
    if (stand.runtimeProblems() != runtimeProblemsBefore)
        outcome.Fail(Format("the runtime refused %ld calls (its \"problem\" lines say why)",
                            stand.runtimeProblems() - runtimeProblemsBefore));
    if (stand.runtimeOpenSessions() != 0)
        outcome.Fail(Format("%ld runtime sessions still open", stand.runtimeOpenSessions()));
}

struct Snapshot {
    QsDxva2State state;
    long runtimeProblems;
    Snapshot() {
        stand.getState(&state);
        runtimeProblems = stand.runtimeProblems();
    }
    void Check(Outcome& outcome) const { CheckNothingLeft(state, runtimeProblems, outcome); }
};

// A stream decoded whole: every picture, byte-exact, nothing left.
void DecodeWhole(Outcome& outcome, const Stream& stream, bool copyOut, const std::function<std::size_t()>& piece) {
    const Snapshot before;
    DecoderContext* object = Make(stream.codec, copyOut, outcome);
    if (!object) return;
    Feed feed(object, stream, copyOut, outcome);
    feed.Run(piece);
    object->Destroy();
    if (feed.delivered != stream.pictures.size() || feed.failedCalls != feed.refusedCalls)
        outcome.Fail(Format("%u of %u pictures, %u failed calls", feed.delivered, static_cast<unsigned>(stream.pictures.size()),
                            feed.failedCalls - feed.refusedCalls));
    before.Check(outcome);
}

// ---------------------------------------------------------------------------
// The cases.

const Sequence kQcif{176, 144, 0, 0, 176, 144, 11};

void AvcZeroCopy(Outcome& outcome) {
    DecodeWhole(outcome, MakeStream(Codec::Avc, kQcif, 1, 31), false, Fixed(4096));
}

void HevcZeroCopy(Outcome& outcome) {
    stand.setPitch(128, 64);  // a pitch of 448 for 320: neither the width nor a power of two
    DecodeWhole(outcome, MakeStream(Codec::Hevc, Sequence{320, 240, 0, 0, 320, 240, 12}, 1, 25), false, Fixed(100));
    stand.setPitch(128, 0);
}

void RandomPieces(Outcome& outcome) {
    DecodeWhole(outcome, MakeStream(Codec::Avc, Sequence{176, 144, 0, 0, 176, 144, 13}, 2, 13), false, Random(7));
    DecodeWhole(outcome, MakeStream(Codec::Hevc, Sequence{176, 144, 0, 0, 176, 144, 14}, 2, 13), false, Random(8));
    DecodeWhole(outcome, MakeStream(Codec::Avc, Sequence{176, 144, 0, 0, 176, 144, 15}, 1, 13), true, Random(9));
}

// A held reference to a copy-out picture, checked again later.
struct Held {
    OutputFrame frame;
    Expected expected;
};

void CopyOutHeld(Outcome& outcome) {
    const Stream stream = MakeStream(Codec::Avc, Sequence{208, 128, 0, 0, 208, 120, 16}, 1, 19);
    const Snapshot before;
    DecoderContext* object = Make(Codec::Avc, true, outcome);
    if (!object) return;
    std::vector<Held> held;
    Feed feed(object, stream, true, outcome);
    feed.onPicture = [&](const OutputFrame& frame, const Expected& expected) {
        if (expected.display % 3 != 0) return;
        OutputFrame ref = frame;
        if (object->GetOutputBuffer(&ref, 2) != 0 || !ref.owner || !ref.addRef || !ref.release)
            return outcome.Fail(Format("GetOutputBuffer for picture %u", expected.display));
        // One more reference and its release: the count before is returned,
        // the plug-in's own and the host's.
        const std::int32_t count = ref.addRef(ref.owner);
        if (count != 2) outcome.Fail(Format("addRef returned %d with two references held", count));
        ref.release(ref.owner);
        held.push_back(Held{ref, expected});
    };
    feed.Run(Fixed(64));
    const auto checkHeld = [&](const char* when) {
        for (const Held& h : held) {
            const std::string why = Mismatch(h.frame, h.expected);
            if (!why.empty()) outcome.Fail(Format("held picture %u %s: %s", h.expected.display, when, why.c_str()));
        }
    };
    checkHeld("after the stream");
    object->Destroy();
    before.Check(outcome);
    checkHeld("after Destroy");
    if (feed.delivered != stream.pictures.size() || held.size() != 7)
        outcome.Fail(Format("%u of %u pictures, %u held", feed.delivered, static_cast<unsigned>(stream.pictures.size()),
                            static_cast<unsigned>(held.size())));
    // Half the references end on this thread, the rest on another.
    const std::size_t half = held.size() / 2;
    for (std::size_t i = 0; i < half; ++i) held[i].frame.release(held[i].frame.owner);
    std::thread other([&] {
        for (std::size_t i = half; i < held.size(); ++i) held[i].frame.release(held[i].frame.owner);
    });
    other.join();
}

void SizeChange(Outcome& outcome, bool copyOut) {
    Stream stream{Codec::Avc, {}, {}, {}};
    AddSequence(stream, Sequence{176, 144, 0, 0, 176, 144, 17}, 1, 10);
    AddSequence(stream, Sequence{352, 288, 16, 8, 320, 270, 18}, 1, 10);
    EndStream(stream);
    stand.resetCalls();
    DecodeWhole(outcome, stream, copyOut, Fixed(300));
    if (stand.calls(kQsCreateSurface) != 2)
        outcome.Fail(Format("CreateSurface called %ld times, not once per size", stand.calls(kQsCreateSurface)));
}

void SizeChangeZeroCopy(Outcome& outcome) {
    SizeChange(outcome, false);
}

void SizeChangeCopyOut(Outcome& outcome) {
    SizeChange(outcome, true);
}

void DestroyMidStream(Outcome& outcome) {
    for (int variant = 0; variant < 3; ++variant) {
        const Codec codec = variant == 2 ? Codec::Hevc : Codec::Avc;
        const bool copyOut = variant == 1;
        const Stream stream = MakeStream(codec, Sequence{176, 144, 0, 0, 176, 144, 19u + variant}, 1, 19);
        const Snapshot before;
        DecoderContext* object = Make(codec, copyOut, outcome);
        if (!object) return;
        Feed feed(object, stream, copyOut, outcome);
        feed.Run(ByUnit(stream), stream.units[10]);
        if (feed.delivered == 0 || feed.failedCalls != feed.refusedCalls) outcome.Fail(Format("%u pictures before Destroy", feed.delivered));
        object->Destroy();
        before.Check(outcome);
    }
}

// Two objects at once, their calls interleaved: a zero-copy picture of one
// stays valid while the other decodes, until its own object's next call.
void TwoObjects(Outcome& outcome) {
    const Stream avcStream = MakeStream(Codec::Avc, Sequence{176, 144, 0, 0, 176, 144, 21}, 1, 16);
    const Stream hevcStream = MakeStream(Codec::Hevc, Sequence{320, 240, 8, 4, 300, 230, 22}, 1, 16);
    const Snapshot before;
    DecoderContext* a = Make(Codec::Avc, false, outcome);
    DecoderContext* b = Make(Codec::Hevc, false, outcome);
    if (!a || !b) {
        if (a) a->Destroy();
        if (b) b->Destroy();
        return;
    }
    Feed feedA(a, avcStream, false, outcome), feedB(b, hevcStream, false, outcome);
    Expected lastA{};
    OutputFrame frameA{};
    bool haveA = false;
    feedA.onPicture = [&](const OutputFrame& frame, const Expected& expected) {
        frameA = frame;
        lastA = expected;
        haveA = true;
    };
    feedB.onPicture = [&](const OutputFrame&, const Expected&) {
        if (!haveA) return;
        const std::string why = Mismatch(frameA, lastA);
        if (!why.empty()) outcome.Fail(Format("the first object's picture while the second decodes: %s", why.c_str()));
    };
    const auto pieceA = ByUnit(avcStream);
    const auto pieceB = ByUnit(hevcStream);
    std::size_t atA = 0, atB = 0;
    bool refused = false;
    while (atA < avcStream.bytes.size() || atB < hevcStream.bytes.size()) {
        if (atA < avcStream.bytes.size()) {
            const std::size_t n = std::min(pieceA(), avcStream.bytes.size() - atA);
            feedA.Call(avcStream.bytes.data() + atA, n, &refused);
            atA += n;
        }
        if (atB < hevcStream.bytes.size()) {
            const std::size_t n = std::min(pieceB(), hevcStream.bytes.size() - atB);
            feedB.Call(hevcStream.bytes.data() + atB, n, &refused);
            atB += n;
        }
    }
    for (int i = 0; i < 20; ++i) {
        feedB.Call(nullptr, 0, &refused);
        feedA.Call(nullptr, 0, &refused);
    }
    a->Destroy();
    b->Destroy();
    if (feedA.delivered != avcStream.pictures.size() || feedB.delivered != hevcStream.pictures.size() ||
        feedA.failedCalls || feedB.failedCalls)
        outcome.Fail(Format("%u and %u pictures, %u and %u failed calls", feedA.delivered, feedB.delivered,
                            feedA.failedCalls, feedB.failedCalls));
    before.Check(outcome);
}

// A pitch no driver would choose (198 bytes) and a crop window two rows and
// columns in: the copy's source rows start off every 16-byte boundary.
void CopyOutOddPitch(Outcome& outcome) {
    stand.setPitch(2, 6);
    DecodeWhole(outcome, MakeStream(Codec::Avc, Sequence{176, 144, 2, 2, 172, 140, 23}, 1, 10), true, Fixed(256));
    stand.setPitch(128, 0);
}

void CopyOut1080p(Outcome& outcome) {
    stand.setPitch(1024, 0);  // 2048 for 1920
    DecodeWhole(outcome, MakeStream(Codec::Avc, Sequence{1920, 1088, 0, 0, 1920, 1080, 20}, 1, 7), true, Fixed(4096));
    stand.setPitch(128, 0);
}

// One decoder object through the stream while `method`'s call `call`
// fails (and with `always` every later one); the failures go to `run`.
Feed RunInjected(const Stream& stream, const FailureExpectation& e, bool copyOut, long call, bool always,
                 Outcome& run) {
    const Snapshot before;
    stand.resetCalls();
    stand.inject(e.method, call, always);
    Feed feed(Make(Codec::Avc, copyOut, run), stream, copyOut, run);
    feed.allowGaps = true;
    if (feed.object) {
        // Each refused call sets up a device again: a few do.
        if (always && e.beforeStart) feed.Run(Fixed(stream.bytes.size() / 2 + 1));
        else feed.Run(ByUnit(stream));
        feed.object->Destroy();
    }
    stand.inject(e.method, 0, 0);
    before.Check(run);
    return feed;
}

void JudgeInjected(const Feed& feed, const FailureExpectation& e, long call, bool always, Outcome& run) {
    const unsigned total = static_cast<unsigned>(feed.stream->pictures.size());
    if (stand.calls(e.method) < call) run.Fail("the failing call was never made");
    if (e.examined && stand.calls(e.method) >= call && feed.failedCalls == 0) run.Fail("no call returned -1");
    if (always && e.lastingLosesAll) {
        if (feed.delivered != 0) run.Fail(Format("%u pictures through a lasting failure", feed.delivered));
        return;
    }
    const unsigned lost = always || e.beforeStart ? 0 : e.onceLost;
    if (feed.delivered + lost < total) run.Fail(Format("%u of %u pictures", feed.delivered, total));
    if (feed.next != total) run.Fail("the last picture did not come out: no recovery");
}

// Each method the plug-in calls, failing once at its first call, once at a
// later call, and at every call from the first on.
void InjectedFailures(Outcome& outcome) {
    const Stream stream = MakeStream(Codec::Avc, kQcif, 3, 4);
    // A clean run gives the calls each method gets.
    stand.resetCalls();
    for (bool copyOut : {false, true}) DecodeWhole(outcome, stream, copyOut, ByUnit(stream));
    long clean[kQsMethodCount];
    for (int m = 0; m < kQsMethodCount; ++m) clean[m] = stand.calls(m);
    for (const FailureExpectation& e : kFailureExpectations) {
        if (clean[e.method] == 0) outcome.Fail(Format("the plug-in never called %s", stand.methodName(e.method)));
        const long perRun = (clean[e.method] + 1) / 2;
        const long later = perRun > 2 ? perRun / 2 + 1 : 0;
        for (bool copyOut : {false, true}) {
            // The set-up is the same in both modes.
            if (copyOut && e.beforeStart) continue;
            for (int kind = 0; kind < 3; ++kind) {
                const long call = kind == 1 ? later : 1;
                const bool always = kind == 2;
                if (call == 0) continue;
                Outcome run;
                const Feed feed = RunInjected(stream, e, copyOut, call, always, run);
                JudgeInjected(feed, e, call, always, run);
                for (const std::string& why : run.failures) {
                    outcome.Fail(Format("%s fails %s %ld (%s): %s", stand.methodName(e.method),
                                        always ? "from call" : "at call", call, copyOut ? "copy-out" : "zero-copy",
                                        why.c_str()));
                }
            }
        }
    }
}

// Negative control: reads a zero-copy picture after the next call, which
// ended it. The stand-ins must stop the read (an access violation).
void LateRead(Outcome& outcome) {
    const Stream stream = MakeStream(Codec::Avc, kQcif, 1, 13);
    DecoderContext* object = Make(Codec::Avc, false, outcome);
    if (!object) return;
    OutputFrame last{};
    bool have = false;
    Feed feed(object, stream, false, outcome);
    feed.onPicture = [&](const OutputFrame& frame, const Expected& expected) {
        if (have) {
            Say("reading picture %u's planes after the call that ended it", expected.display - 1);
            volatile std::uint8_t sum = 0;
            for (std::uint32_t y = 0; y < last.height; ++y) sum = sum + last.plane0[y * last.pitch0];
            outcome.Fail("the late read went through");
        }
        last = frame;
        have = true;
    };
    feed.Run(ByUnit(stream));
    object->Destroy();
}

struct CaseEntry {
    const char* name;
    void (*run)(Outcome&);
    bool byDefault;
};
constexpr CaseEntry kCases[] = {
    {"avc-zero-copy", AvcZeroCopy, true},
    {"hevc-zero-copy", HevcZeroCopy, true},
    {"random-pieces", RandomPieces, true},
    {"copy-out-held", CopyOutHeld, true},
    {"size-change-zero-copy", SizeChangeZeroCopy, true},
    {"size-change-copy-out", SizeChangeCopyOut, true},
    {"destroy-mid-stream", DestroyMidStream, true},
    {"two-objects", TwoObjects, true},
    {"copy-out-odd-pitch", CopyOutOddPitch, true},
    {"copy-out-1080p", CopyOut1080p, true},
    {"injected-failures", InjectedFailures, true},
    {"late-read", LateRead, false},
};

bool LoadStandIns(HMODULE plugin) {
    // The plug-in's import brought it in; a second load finds the same one.
    HMODULE dxva2 = GetModuleHandleA("dxva2.dll");
    HMODULE runtime = GetModuleHandleA("libmfxhw64.dll");
    if (!dxva2 || !runtime) {
        Say("dxva2.dll or libmfxhw64.dll not loaded with the plug-in");
        return false;
    }
    bool found = Find(dxva2, QS_DXVA2_GET_STATE, &stand.getState) && Find(dxva2, QS_DXVA2_CALLS, &stand.calls) &&
                 Find(dxva2, QS_DXVA2_INJECT, &stand.inject) && Find(dxva2, QS_DXVA2_RESET_CALLS, &stand.resetCalls) &&
                 Find(dxva2, QS_DXVA2_SET_PITCH, &stand.setPitch) &&
                 Find(dxva2, QS_DXVA2_LAST_PROBLEM, &stand.lastProblem) &&
                 Find(dxva2, QS_DXVA2_DESCRIBE, &stand.describe) &&
                 Find(dxva2, QS_DXVA2_METHOD_NAME, &stand.methodName) &&
                 Find(runtime, "QsRuntimeProblems", &stand.runtimeProblems) &&
                 Find(runtime, "QsRuntimeOpenSessions", &stand.runtimeOpenSessions);
    if (!found) {
        Say("the test dxva2.dll is not the one loaded (is dxva2=n in WINEDLLOVERRIDES?)");
        return false;
    }
    return Find(plugin, ORVANE_QUICKSYNC_FACTORY_AVC, &factories.avc) &&
           Find(plugin, ORVANE_QUICKSYNC_FACTORY_AVC_COPY, &factories.avcCopy) &&
           Find(plugin, ORVANE_QUICKSYNC_FACTORY_HEVC, &factories.hevc);
}

}  // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(OnCrash);
    HMODULE plugin = LoadLibraryA("Orvane_QuickSync.dll");
    if (!plugin) {
        Say("LoadLibrary failed, error %lu", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    if (!LoadStandIns(plugin)) return 2;

    int passed = 0, failed = 0;
    for (const CaseEntry& entry : kCases) {
        bool wanted = argc == 1 && entry.byDefault;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], entry.name) == 0;
        if (!wanted) continue;
        currentCase = entry.name;
        const DWORD start = GetTickCount();
        Outcome outcome;
        entry.run(outcome);
        const unsigned long ms = GetTickCount() - start;
        if (outcome.failures.empty()) {
            std::printf("ok      %s (%lu ms)\n", entry.name, ms);
            ++passed;
        } else {
            std::printf("FAILED  %s (%lu ms)\n", entry.name, ms);
            for (const std::string& why : outcome.failures) std::printf("        %s\n", why.c_str());
            ++failed;
        }
        std::fflush(stdout);
    }
    FreeLibrary(plugin);
    std::printf("decode: %d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
