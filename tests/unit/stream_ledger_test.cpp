// The decode operation's stream handling at its edges, one case per fault
// it must not have: what the input ledger may hold for hostile input, the
// parameter sets a stream after a marker gets, where a refusal starts again,
// the bounds on restarts and on refused headers, what an allocation failure
// in admission leaves, and end markers with nothing to end.
#include "allocation_fault.h"
#include "orvane_quicksync.h"
#include "spine_streams.h"
#include "spine_test_support.h"
#include "qstest/bytes.h"
#include "qstest/peers.h"
#include "qstest/picture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qstest::AccessUnits;
using qstest::Cat;
using qstest::MachineTest;
using qstest::VisiblePicture;
using Bytes = std::vector<std::uint8_t>;
using Pictures = std::vector<Bytes>;

constexpr std::int32_t kUnwritten = 0x55AA55AA;
const Bytes kAvcEnd = {0, 0, 0, 1, 0x0B};


class StreamLedger : public MachineTest {
protected:
    void TearDown() override {
        if (decoder) decoder->Destroy();
        MachineTest::TearDown();
    }
    void Open(bool hevc = false) {
        if (decoder) decoder->Destroy();
        decoder = static_cast<Orvane_QuickSync*>(hevc ? GetOrvane_QuickSync_HEVC() : GetOrvane_QuickSync());
        ASSERT_NE(decoder, nullptr);
    }
    struct Call {
        std::int32_t result;
        std::int32_t kind;
        Bytes picture;
        std::string md5;
    };
    Call Decode(const std::uint8_t* data, std::size_t length) {
        OutputFrame frame{};
        Call call{0, kUnwritten, {}, {}};
        const InputData input{data, static_cast<std::uint32_t>(length)};
        call.result = decoder->Decode(&frame, &call.kind, &input);
        if (call.kind == OUTPUT_KIND_SURFACE) {
            call.picture = VisiblePicture(frame);
            call.md5 = qstest::PictureMd5(frame);
        }
        return call;
    }
    Call Decode(const Bytes& bytes) { return Decode(bytes.data(), bytes.size()); }
    // Empty calls until no picture comes.
    void Flush(Pictures* pictures) {
        for (int i = 0; i < 64; ++i) {
            const Call call = Decode(nullptr, 0);
            if (call.kind != OUTPUT_KIND_SURFACE) return;
            pictures->push_back(call.picture);
        }
    }
    // The whole input in pieces of `piece` bytes (a host that resends what a
    // call before the start did not take), then flushed.
    Pictures Feed(const Bytes& input, std::size_t piece) {
        Pictures pictures;
        std::size_t pending = 0;
        for (std::size_t sent = 0; sent < input.size();) {
            sent = std::min(input.size(), sent + piece);
            const Call call = Decode(input.data() + pending, sent - pending);
            if (call.kind == kUnwritten) continue;
            EXPECT_EQ(call.result, static_cast<std::int32_t>(sent - pending));
            pending = sent;
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
        }
        Flush(&pictures);
        return pictures;
    }
    std::size_t Held() const { return Inside(decoder).ledger().HeldBytes(); }

    Orvane_QuickSync* decoder = nullptr;
};

Bytes Units(const Bytes& stream, bool hevc, std::size_t from, std::size_t to) {
    const auto units = AccessUnits(stream, hevc);
    return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(units[from].first),
                 stream.begin() + static_cast<std::ptrdiff_t>(units[to - 1].first + units[to - 1].second));
}

// The NAL unit of the given type in the first access unit, behind a
// four-byte start code.
Bytes FirstNal(const Bytes& stream, unsigned type) {
    for (std::size_t start : qstest::NalStarts(stream)) {
        if (qstest::NalType(stream, start, false) != type) continue;
        std::size_t from = start;
        while (stream[from] == 0) ++from;
        std::size_t end = from + 1;
        while (end + 3 <= stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] <= 1)) ++end;
        return Cat({{0, 0, 0}, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                     stream.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    return {};
}

// ---------------------------------------------------------------------------
// What the ledger may hold, measured in its own bytes against the input.

TEST_F(StreamLedger, HostileInputStaysWithinTheBudget) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    {
        SCOPED_TRACE("a long run of end markers behind a large unit");
        Open();
        ASSERT_EQ(Decode(Units(stream, false, 0, 1)).kind, OUTPUT_KIND_NONE);
        Bytes input = Cat({{0, 0, 0, 1, 0x67}, Bytes(250 * 1024, 0x11)});
        for (int i = 0; i < 4000; ++i) input.insert(input.end(), {0, 0, 1, 0x0B});
        Decode(input);
        // Its bytes once (in an array that grew to hold them), not once per
        // marker.
        EXPECT_LE(Held(), 2 * input.size() + 64 * 1024);
        for (int i = 0; i < 8; ++i) Decode(nullptr, 0);
        EXPECT_LE(Held(), 2 * input.size() + 64 * 1024);
    }
    {
        SCOPED_TRACE("a header that never ends, after start-up");
        Open();
        ASSERT_EQ(Decode(Units(stream, false, 0, 2)).kind, OUTPUT_KIND_SURFACE);
        Decode(Bytes{0, 0, 0, 1, 0x67, 0x64});
        const Bytes piece(64 * 1024, 0xFF);
        std::size_t largest = 0;
        int failures = 0;
        for (int call = 0; call < 160; ++call) {
            failures += Decode(piece).result == -1;
            largest = std::max(largest, Held());
        }
        EXPECT_LE(largest, InputLedger::kBudget + piece.size());
        EXPECT_GE(failures, 1);
        EXPECT_EQ(winsim::DebugLog().back(), "\nReturn on error: error code -5,\tsrc/orvane_quicksync\t270\n\n");
    }
}

// Inputs whose cost is in their shape, not their size: hundreds of thousands
// of tiny streams or parameter sets in one call, and a piece larger than
// the whole budget. Each stays within the budget, and a real stream sent
// afterwards decodes.
TEST_F(StreamLedger, ManySmallUnitsAndHugePiecesStayWithinTheBudget) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto repeated = [](const Bytes& unit, std::size_t total) {
        Bytes all;
        while (all.size() + unit.size() <= total) all.insert(all.end(), unit.begin(), unit.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes input;
    } rows[] = {
        {"a byte and an end marker, again and again", repeated({0x01, 0, 0, 1, 0x0B}, 4u << 20)},
        {"tiny PPS units", repeated({0, 0, 1, 0x68, 0xCE, 0x38, 0x80}, 1u << 20)},
        {"tiny PPS units, each its own stream", repeated({0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x0B}, 1u << 20)},
        {"one piece larger than the budget", Bytes(InputLedger::kBudget + 4096, 0x11)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open();
        ASSERT_EQ(Decode(Units(stream, false, 0, 2)).kind, OUTPUT_KIND_SURFACE);
        Decode(Units(stream, false, 2, 3));  // something queued
        Decode(row.input);
        EXPECT_LE(Held(), InputLedger::kBudget);
        for (int i = 0; i < 16; ++i) {
            Decode(nullptr, 0);
            EXPECT_LE(Held(), InputLedger::kBudget);
        }
        Pictures pictures;
        for (int copy = 0; copy < 2; ++copy) {
            const Call call = Decode(Cat({stream, kAvcEnd}));
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
            Flush(&pictures);
        }
        EXPECT_GE(pictures.size(), AccessUnits(stream, false).size()) << "the stream sent afterwards";
    }
}

// ---------------------------------------------------------------------------
// Parameter sets and header searches after a marker.

// The first stream repeats only its PPS mid-stream; the second brings no
// parameter sets at all and starts at an IDR picture: it decodes with the
// first stream's SPS and PPS, whole.
TEST_F(StreamLedger, AStreamWithoutParameterSetsGetsTheLatestOfEachId) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const std::size_t count = AccessUnits(stream, false).size();
    const Bytes pps = FirstNal(stream, 8);
    ASSERT_FALSE(pps.empty());
    Open();
    const Pictures alone = Feed(Cat({stream, kAvcEnd}), stream.size() + kAvcEnd.size());
    ASSERT_EQ(alone.size(), count);

    const Bytes first = Cat({Units(stream, false, 0, 3), pps, Units(stream, false, 3, count)});
    const Bytes slices(stream.begin() + static_cast<std::ptrdiff_t>(qstest::FirstSlice(stream, false)), stream.end());
    const Bytes input = Cat({first, kAvcEnd, slices, kAvcEnd});
    for (std::size_t piece : {input.size(), std::size_t{1000}, std::size_t{7}, std::size_t{1}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Open();
        const Pictures pictures = Feed(input, piece);
        ASSERT_EQ(pictures.size(), 2 * count);
        EXPECT_TRUE(Pictures(pictures.begin() + static_cast<std::ptrdiff_t>(count), pictures.end()) == alone);
    }
}

// Two HEVC streams around a marker, cut at every point around the second
// stream's VPS: a piece that ends inside its start code or its two-byte NAL
// header loses nothing.
TEST_F(StreamLedger, EveryCutAroundTheNextStreamsHeaderKeepsIt) {
    const Bytes& stream = qstest::kHevc;
    Open(true);
    const Pictures alone = Feed(Cat({stream, {0, 0, 1, 0x4A, 0x01}}), stream.size() + 5);
    ASSERT_FALSE(alone.empty());
    const Bytes input = Cat({stream, {0, 0, 1, 0x4A, 0x01}, stream, {0, 0, 1, 0x4A, 0x01}});
    const std::size_t second = stream.size() + 5;
    for (std::size_t cut = second - 6; cut <= second + 8; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Open(true);
        Pictures pictures;
        for (const Bytes& piece : {Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)),
                                   Bytes(input.begin() + static_cast<std::ptrdiff_t>(cut), input.end())}) {
            const Call call = Decode(piece);
            EXPECT_EQ(call.result, static_cast<std::int32_t>(piece.size()));
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
        }
        Flush(&pictures);
        ASSERT_EQ(pictures.size(), 2 * alone.size());
        EXPECT_TRUE(Pictures(pictures.begin() + static_cast<std::ptrdiff_t>(alone.size()), pictures.end()) == alone);
    }
    // And in pieces of 1 and 2 bytes throughout.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Open(true);
        const Pictures pictures = Feed(input, piece);
        ASSERT_EQ(pictures.size(), 2 * alone.size());
        EXPECT_TRUE(Pictures(pictures.begin() + static_cast<std::ptrdiff_t>(alone.size()), pictures.end()) == alone);
    }
}

// A stream of another size after the marker, in 1-byte pieces: it starts
// with its own header, at its own size, whatever was sent before.
TEST_F(StreamLedger, ANextStreamOfAnotherSizeStartsWithItsOwnHeader) {
    const Bytes& small = qstest::kAvcIntraPredicted;
    const Bytes& large = qstest::kAvc1080;
    Open();
    const Pictures smallAlone = Feed(Cat({small, kAvcEnd}), small.size() + kAvcEnd.size());
    Open();
    const Pictures largeAlone = Feed(Cat({large, kAvcEnd}), large.size() + kAvcEnd.size());
    ASSERT_FALSE(smallAlone.empty());
    ASSERT_FALSE(largeAlone.empty());
    Open();
    const Pictures pictures = Feed(Cat({small, kAvcEnd, large, kAvcEnd}), 1);
    Pictures wanted = smallAlone;
    wanted.insert(wanted.end(), largeAlone.begin(), largeAlone.end());
    ASSERT_EQ(pictures.size(), wanted.size());
    EXPECT_TRUE(pictures == wanted);
}

// A larger stream without a marker, the first piece ending inside its
// start code, on a runtime that absorbs the start code's bytes before it
// knows a header follows: it answers the new sequence with only the end of
// the start code left (or none of it), and the restart still sees the
// header. Every cut from the start code's first byte to its header; also
// when the runtime fails at once on the larger stream's first bytes (the
// restart after the refusal begins at its header, nothing is lost).
TEST_F(StreamLedger, ANewSequenceWhoseStartCodeTheRuntimeTookStartsAtItsHeader) {
    const Bytes& small = qstest::kAvcIntraPredicted;
    const Bytes& large = qstest::kAvc1080;
    ASSERT_EQ(Bytes(large.begin(), large.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    Open();
    const Pictures wanted = Feed(Cat({small, large, kAvcEnd}), small.size() + large.size() + kAvcEnd.size());
    ASSERT_FALSE(wanted.empty());
    qsemu::SetAbsorbEverything(true);
    for (const bool refused : {false, true}) {
        for (std::size_t taken = 1; taken <= 4; ++taken) {
            SCOPED_TRACE("the first piece ends " + std::to_string(taken) + " bytes into the start code" +
                         (refused ? ", the second refused" : ""));
            Open();
            Pictures pictures;
            const std::size_t cut = small.size() + taken;
            const Bytes input = Cat({small, large, kAvcEnd});
            const Bytes first(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
            const Bytes second(input.begin() + static_cast<std::ptrdiff_t>(cut), input.end());
            Call call = Decode(first);
            EXPECT_EQ(call.result, static_cast<std::int32_t>(first.size()));
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
            // The runtime takes the first stream to its end, the start code's
            // bytes with it; the failure comes on the larger stream's first.
            Flush(&pictures);
            ASSERT_TRUE(Inside(decoder).pendingInput().empty());
            if (refused) qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_DEVICE_FAILED);
            call = Decode(second);
            EXPECT_EQ(call.result, refused ? -1 : static_cast<std::int32_t>(second.size()));
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
            Flush(&pictures);
            EXPECT_EQ(pictures.size(), wanted.size());
            EXPECT_TRUE(pictures == wanted);
        }
    }
    qsemu::SetAbsorbEverything(false);
}

// ---------------------------------------------------------------------------
// Refusals and restarts.

// The runtime fails on the first bytes of a call that starts with a
// sequence header behind a three-byte start code: the pictures the decoder
// still holds (for reordering, and the last one it absorbed) come out
// first, then decoding starts again at that very header; nothing is lost.
TEST_F(StreamLedger, ARefusalAtAHeaderGivesOutWhatTheDecoderHeldAndStartsThere) {
    for (const Bytes* streamPtr : {&qstest::kAvcIntraPredicted, &qstest::kAvcBFrames}) {
        const Bytes& stream = *streamPtr;
        SCOPED_TRACE(streamPtr == &qstest::kAvcBFrames ? "b-frames" : "i and p");
        qsemu::Reset();
        const auto units = AccessUnits(stream, false);
        Open();
        const Pictures alone = Feed(Cat({stream, kAvcEnd}), stream.size() + kAvcEnd.size());
        ASSERT_EQ(alone.size(), units.size());
        Open();
        Pictures pictures;
        for (int copy = 0; copy < 2; ++copy) {
            for (std::size_t i = 0; i < units.size(); ++i) {
                Bytes unit(stream.begin() + static_cast<std::ptrdiff_t>(units[i].first),
                           stream.begin() + static_cast<std::ptrdiff_t>(units[i].first + units[i].second));
                if (copy == 1 && i == 0) {
                    unit.erase(unit.begin());  // 00 00 01, then the SPS
                    // The first decode takes the last unit of the first copy,
                    // the second fails on the header.
                    qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 2, MFX_ERR_DEVICE_FAILED);
                    ASSERT_EQ(Decode(unit).result, -1);
                    continue;
                }
                const Call call = Decode(unit);
                if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
            }
        }
        const Call end = Decode(kAvcEnd);
        if (end.kind == OUTPUT_KIND_SURFACE) pictures.push_back(end.picture);
        Flush(&pictures);
        Pictures twice = alone;
        twice.insert(twice.end(), alone.begin(), alone.end());
        EXPECT_EQ(pictures.size(), twice.size());
        EXPECT_TRUE(pictures == twice);
    }
}

// A runtime failure in mid-stream, in a call whose bytes go (from the stop
// point on: no sequence header follows): the pictures the decoder held for
// reordering, and the one it was still reading, come out in the next calls,
// one per call, before it is closed. They are the pictures the access units
// it had taken give when a marker ends them, each FFmpeg's picture of its
// position.
TEST_F(StreamLedger, ARefusalInMidStreamGivesOutWhatTheDecoderHeld) {
    const Bytes& stream = qstest::kAvcBFrames;
    const auto units = AccessUnits(stream, false);
    const std::vector<std::string> ffmpeg =
        qstest::ReadFrameMd5s(std::string(QS_UNIT_STREAMS) + "/unit_avc_bframes.md5");
    ASSERT_EQ(ffmpeg.size(), units.size());
    auto queued = [&] {
        std::size_t bytes = 0;
        for (const PendingBytes& e : Inside(decoder).pendingInput()) bytes += e.size();
        return bytes;
    };
    auto pictures = [](std::vector<std::string> md5s) {
        md5s.erase(std::remove(md5s.begin(), md5s.end(), ""), md5s.end());
        return md5s;
    };
    for (std::size_t failing = 2; failing < units.size(); ++failing) {
        SCOPED_TRACE("the failure in the call of access unit " + std::to_string(failing));
        Open();
        std::vector<std::string> refused;
        for (std::size_t i = 0; i < failing; ++i) refused.push_back(Decode(Units(stream, false, i, i + 1)).md5);
        const std::size_t beforeFailure = pictures(refused).size();
        // The access units the runtime took: the rest waits in the ledger
        // and goes with the failing call's bytes.
        const std::size_t taken = units[failing].first - queued();
        qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_DEVICE_FAILED);
        const Call failed = Decode(Units(stream, false, failing, units.size()));
        EXPECT_EQ(failed.result, -1);
        EXPECT_EQ(failed.kind, OUTPUT_KIND_NONE);
        EXPECT_LE(queued(), 3u) << "the refused bytes were kept";
        for (int i = 0; i < 16; ++i) {
            const Call call = Decode(nullptr, 0);
            EXPECT_EQ(call.result, 0);
            if (call.kind != OUTPUT_KIND_SURFACE) break;
            refused.push_back(call.md5);
        }
        EXPECT_FALSE(Inside(decoder).decoderReady());
        EXPECT_FALSE(Inside(decoder).draining());

        std::size_t takenUnits = 0;
        while (takenUnits < units.size() && units[takenUnits].first < taken) ++takenUnits;
        ASSERT_EQ(units[takenUnits].first, taken) << "the runtime stopped inside an access unit";
        Open();
        std::vector<std::string> ended;
        for (std::size_t i = 0; i < takenUnits; ++i) ended.push_back(Decode(Units(stream, false, i, i + 1)).md5);
        ended.push_back(Decode(kAvcEnd).md5);
        for (Call call = Decode(nullptr, 0); call.kind == OUTPUT_KIND_SURFACE; call = Decode(nullptr, 0)) {
            ended.push_back(call.md5);
        }

        EXPECT_GT(pictures(ended).size(), beforeFailure) << "the decoder held nothing: no case";
        EXPECT_EQ(pictures(refused), pictures(ended));
        auto position = ffmpeg.begin();
        for (const std::string& md5 : pictures(refused)) {
            const auto found = std::find(position, ffmpeg.end(), md5);
            EXPECT_TRUE(found != ffmpeg.end()) << "a picture not FFmpeg's, or out of its order";
            position = found == ffmpeg.end() ? position : found + 1;
        }
    }
}

// A failed sync in mid-stream loses its own picture; the others the decoder
// held still come out. After a sync that timed out (the device may hang) the
// decoder is closed at once: a drain could only wait again.
TEST_F(StreamLedger, AFailedSyncInMidStreamLosesOnlyItsPicture) {
    const Bytes& stream = qstest::kAvcBFrames;
    const auto units = AccessUnits(stream, false);
    auto pictures = [](std::vector<std::string> md5s) {
        md5s.erase(std::remove(md5s.begin(), md5s.end(), ""), md5s.end());
        return md5s;
    };
    for (const mfxStatus status : {MFX_ERR_ABORTED, MFX_WRN_IN_EXECUTION}) {
        SCOPED_TRACE(status == MFX_ERR_ABORTED ? "aborted" : "timed out");
        int cases = 0;
        for (std::size_t failing = 2; failing < units.size(); ++failing) {
            SCOPED_TRACE("the failure in the call of access unit " + std::to_string(failing));
            Open();
            const std::size_t records = qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size();
            std::vector<std::string> refused;
            for (std::size_t i = 0; i < failing; ++i) refused.push_back(Decode(Units(stream, false, i, i + 1)).md5);
            const std::size_t beforeFailure = pictures(refused).size();
            const std::uint64_t fired = qsemu::FaultsFired(qsemu::Entry::SyncOperation);
            qsemu::ArmFault(qsemu::Entry::SyncOperation, 1, status);
            const Call failed = Decode(Units(stream, false, failing, units.size()));
            const bool reached = qsemu::FaultsFired(qsemu::Entry::SyncOperation) > fired;
            qsemu::ClearFaults();
            if (!reached) continue;  // the call gave no picture
            ++cases;
            EXPECT_EQ(failed.result, -1);
            EXPECT_EQ(failed.kind, OUTPUT_KIND_NONE);
            EXPECT_EQ(Inside(decoder).draining(), status == MFX_ERR_ABORTED);
            std::size_t taken = 0;
            const auto calls = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
            for (std::size_t i = records; i < calls.size(); ++i) taken += calls[i].consumed;
            for (int i = 0; i < 16; ++i) {
                const Call call = Decode(nullptr, 0);
                if (call.kind != OUTPUT_KIND_SURFACE) break;
                refused.push_back(call.md5);
            }

            std::size_t takenUnits = 0;
            while (takenUnits < units.size() && units[takenUnits].first < taken) ++takenUnits;
            ASSERT_EQ(units[takenUnits].first, taken) << "the runtime stopped inside an access unit";
            Open();
            std::vector<std::string> ended;
            for (std::size_t i = 0; i < takenUnits; ++i) ended.push_back(Decode(Units(stream, false, i, i + 1)).md5);
            ended.push_back(Decode(kAvcEnd).md5);
            for (Call call = Decode(nullptr, 0); call.kind == OUTPUT_KIND_SURFACE; call = Decode(nullptr, 0)) {
                ended.push_back(call.md5);
            }
            std::vector<std::string> wanted = pictures(ended);
            ASSERT_GT(wanted.size(), beforeFailure);
            if (status == MFX_ERR_ABORTED) {
                wanted.erase(wanted.begin() + static_cast<std::ptrdiff_t>(beforeFailure));
            } else {
                wanted.resize(beforeFailure);
            }
            EXPECT_EQ(pictures(refused), wanted);
        }
        EXPECT_GT(cases, 0);
    }
}

// A runtime that answers every decode with a new sequence: the call starts
// the decoder a bounded number of times, then fails with the trace.
TEST_F(StreamLedger, RestartsThatTakeNothingEndTheCall) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open();
    qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, 100000);
    const Call call = Decode(stream);
    EXPECT_EQ(call.result, -1);
    EXPECT_LE(qsemu::CallCount(qsemu::Entry::DecodeInit), 6u);
    ASSERT_FALSE(winsim::DebugLog().empty());
    EXPECT_NE(winsim::DebugLog().back().find("error code -14"), std::string::npos);
    qsemu::ClearFaults();
}

// A complete header the runtime refuses costs one start, not one per call:
// resent, the stream is refused at once; a start that may pass is tried
// again after 1, 2, 4 ... calls. The trace comes once.
TEST_F(StreamLedger, ARefusedHeaderIsNotStartedOnEveryCall) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const struct {
        const char* name;
        qsemu::Entry entry;
        mfxStatus status;
        std::uint64_t starts;  // of 32 calls
    } rows[] = {
        {"unsupported", qsemu::Entry::DecodeInit, MFX_ERR_UNSUPPORTED, 1},
        {"surfaces", qsemu::Entry::QueryIOSurf, MFX_ERR_MEMORY_ALLOC, 6},  // calls 1, 2, 4, 8, 16, 32
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        winsim::Reset();
        qsemu::Reset();
        Open();
        qsemu::ArmFault(row.entry, 1, row.status, 1000);
        const std::size_t traces = winsim::DebugLog().size();
        for (std::size_t n = 1; n <= 32; ++n) {
            const Call call = Decode(stream.data(), n * stream.size() / 32);
            ASSERT_EQ(call.result, -1);
            ASSERT_EQ(call.kind, kUnwritten);
        }
        EXPECT_EQ(qsemu::CallCount(row.entry), row.starts);
        EXPECT_EQ(winsim::DebugLog().size(), traces + 1);
        qsemu::ClearFaults();
        // Once the refusal is gone, a start that may pass succeeds on a retry.
        if (row.status == MFX_ERR_MEMORY_ALLOC) {
            int tries = 0;
            while (Decode(stream).kind == kUnwritten && ++tries < 64) {
            }
            EXPECT_TRUE(Inside(decoder).decoderReady());
        }
    }
}

// Pieces that wait behind a stream whose start keeps failing join one
// element per stream, so what each call walks stays small however many
// pieces arrive: one element per piece made every call cost the pieces
// held.
TEST_F(StreamLedger, PiecesWaitingBehindARefusedStartShareTheirStreamsElement) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open();
    // The first stream starts; every later start fails in a way that may pass.
    qsemu::ArmFault(qsemu::Entry::QueryIOSurf, 2, MFX_ERR_MEMORY_ALLOC, 1000000);
    const Bytes input = Cat({stream, kAvcEnd, stream, kAvcEnd, stream});
    std::size_t most = 0;
    std::size_t pending = 0;
    for (std::size_t sent = 1; sent <= input.size(); ++sent) {
        const Call call = Decode(input.data() + pending, sent - pending);
        if (call.kind != kUnwritten) pending = sent;
        most = std::max(most, Inside(decoder).pendingInput().size());
    }
    qsemu::ClearFaults();
    EXPECT_TRUE(Inside(decoder).decoderReady() || pending == input.size());
    EXPECT_LE(most, 4u);
}

// ---------------------------------------------------------------------------
// Admission.

// No memory while a first call's streams are admitted: the call keeps
// nothing, and the host's resend decodes each stream once.
TEST_F(StreamLedger, AFailedAdmissionKeepsNothingOfTheCall) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open();
    const Pictures alone = Feed(Cat({stream, kAvcEnd}), stream.size() + kAvcEnd.size());
    Open();
    const Bytes input = Cat({stream, kAvcEnd, stream, kAvcEnd});
    qstest::ArmFault(qstest::AllocationOfSize(stream.size()), 2);
    const Call failed = Decode(input);
    qstest::ClearFaults();
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.kind, kUnwritten);
    EXPECT_TRUE(Inside(decoder).pendingInput().empty());
    const Pictures pictures = Feed(input, input.size());
    ASSERT_EQ(pictures.size(), 2 * alone.size());
}

// The copy of each queued piece in turn fails, over two streams with end
// markers in pieces: each call gives its length or -1, a call that leaves
// outputKind unwritten is sent again and costs no picture, no picture comes
// twice, and the object decodes on once memory is back. (Only the copies of
// pieces fail: the emulated runtime does not model its own allocation
// failures, and one inside it leaves its decoder in a state no real runtime
// reports.)
TEST_F(StreamLedger, EveryFailedAllocationLeavesAWorkingObject) {
    const Bytes& stream = qstest::kAvcBFrames;
    const Bytes input = Cat({stream, kAvcEnd, stream, kAvcEnd});
    Open();
    const Pictures whole = Feed(input, input.size());
    ASSERT_EQ(whole.size(), 2 * AccessUnits(stream, false).size());
    unsigned failed = 0;
    constexpr std::size_t kPiece = 97;
    // A piece is copied into an element of its own, or appended to the back
    // element, whose array doubles: 2 and 4 pieces' worth.
    const qstest::AllocationSite sites[] = {qstest::AllocationOfSize(kPiece), qstest::AllocationOfSize(2 * kPiece),
                                            qstest::AllocationOfSize(4 * kPiece)};
    for (const qstest::AllocationSite& site : sites)
    for (unsigned k = 1; k <= 60; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of site " + std::to_string(&site - sites));
        Open();
        // The k-th allocation of the site made inside the Decode calls, not the test's.
        unsigned remaining = k;
        auto decodeWithFault = [&](const std::uint8_t* data, std::size_t length) {
            if (remaining == 0) return Decode(data, length);
            qstest::ArmFault(site, remaining);
            const std::uint64_t before = qstest::CallCount(site);
            OutputFrame frame{};
            Call call{0, kUnwritten, {}, {}};
            const InputData in{data, static_cast<std::uint32_t>(length)};
            call.result = decoder->Decode(&frame, &call.kind, &in);
            const std::uint64_t seen = qstest::CallCount(site) - before;
            const bool fired = qstest::DisarmFault(site) != 0;
            failed += fired;
            remaining = fired ? 0 : remaining - static_cast<unsigned>(seen);
            if (call.kind == OUTPUT_KIND_SURFACE) call.picture = VisiblePicture(frame);
            return call;
        };
        Pictures pictures;
        std::size_t pending = 0;
        for (std::size_t sent = 0; sent < input.size();) {
            sent = std::min(input.size(), sent + kPiece);
            const Call call = decodeWithFault(input.data() + pending, sent - pending);
            ASSERT_TRUE(call.result == static_cast<std::int32_t>(sent - pending) || call.result == -1);
            if (call.kind == kUnwritten) continue;
            pending = sent;
            if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
        }
        for (int i = 0; i < 64; ++i) {
            const Call call = decodeWithFault(nullptr, 0);
            if (call.kind != OUTPUT_KIND_SURFACE) break;
            pictures.push_back(call.picture);
        }
        qstest::ClearFaults();
        ASSERT_LE(pictures.size(), whole.size());
        // In order, each at most once: a subsequence of the whole decode.
        std::size_t at = 0;
        for (const Bytes& picture : pictures) {
            while (at < whole.size() && whole[at] != picture) ++at;
            ASSERT_LT(at, whole.size()) << "a picture out of order or twice";
            ++at;
        }
        // What a failed call left of the streams may come out first.
        const std::size_t count = AccessUnits(stream, false).size();
        const Pictures after = Feed(Cat({stream, kAvcEnd}), stream.size() + kAvcEnd.size());
        ASSERT_GE(after.size(), count);
        EXPECT_TRUE(Pictures(after.end() - static_cast<std::ptrdiff_t>(count), after.end()) ==
                    Pictures(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(count)));
    }
    EXPECT_GE(failed, 5u) << "copies that failed";
}

// An end marker with nothing to end is taken and does nothing: on a new
// object, after a drain, and while a drain runs.
TEST_F(StreamLedger, AMarkerWithNothingToEndIsTaken) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open();
    Call call = Decode(kAvcEnd);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(kAvcEnd.size()));
    EXPECT_EQ(call.kind, OUTPUT_KIND_NONE);
    Pictures pictures = Feed(Cat({stream, kAvcEnd}), stream.size() + kAvcEnd.size());
    const std::size_t count = pictures.size();
    ASSERT_EQ(count, AccessUnits(stream, false).size());
    for (int i = 0; i < 3; ++i) {
        call = Decode(kAvcEnd);
        EXPECT_EQ(call.result, static_cast<std::int32_t>(kAvcEnd.size()));
        EXPECT_EQ(call.kind, OUTPUT_KIND_NONE);
    }
    // While a drain runs, a second marker ends nothing more.
    call = Decode(stream);
    ASSERT_EQ(call.kind, OUTPUT_KIND_SURFACE);
    pictures.push_back(call.picture);
    call = Decode(kAvcEnd);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(kAvcEnd.size()));
    if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
    call = Decode(Cat({kAvcEnd, kAvcEnd}));
    EXPECT_EQ(call.result, 2 * static_cast<std::int32_t>(kAvcEnd.size()));
    if (call.kind == OUTPUT_KIND_SURFACE) pictures.push_back(call.picture);
    Flush(&pictures);
    EXPECT_EQ(pictures.size(), 2 * count);
}

}  // namespace
