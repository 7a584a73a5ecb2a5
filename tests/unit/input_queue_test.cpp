// The input accumulation queue, driven through Decode on the emulated
// runtime: what is kept after a picture, how a used-up or stalled element
// gives way, what a failure keeps, and that after initialisation every byte
// the host sends reaches the decoder exactly once, in order.
#include "allocation_fault.h"
#include "orvane_quicksync.h"
#include "spine_streams.h"
#include "spine_test_support.h"
#include "qstest/peers.h"

#include <random>
#include <string>
#include <vector>

namespace {

using qstest::AccessUnits;
using qstest::MachineTest;
using Bytes = std::vector<std::uint8_t>;

class InputQueue : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        decoder = static_cast<Orvane_QuickSync*>(GetOrvane_QuickSync());
        ASSERT_NE(decoder, nullptr);
    }
    void TearDown() override {
        if (decoder) {
            decoder->Destroy();
        }
        MachineTest::TearDown();
    }

    struct Result {
        std::int32_t result;
        std::int32_t kind;
    };
    Result Decode(const std::uint8_t* data, std::size_t length) {
        OutputFrame frame;
        std::int32_t kind = -99;
        const InputData input{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        return {result, kind};
    }
    Result Decode(const Bytes& bytes) { return Decode(bytes.data(), bytes.size()); }
    Bytes Unit(std::size_t i) const {
        return Bytes(stream.begin() + units[i].first, stream.begin() + units[i].first + units[i].second);
    }
    std::vector<Bytes> Elements() const { return {Inside(decoder).pendingInput().begin(), Inside(decoder).pendingInput().end()}; }
    std::vector<qsemu::CallRecord> DecodesSince(std::size_t from) const {
        auto records = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
        return {records.begin() + static_cast<std::ptrdiff_t>(std::min(from, records.size())), records.end()};
    }
    std::size_t DecodeCount() const { return qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size(); }

    // Initialised, with the first access unit inside the runtime and one
    // queued element A (the second access unit, which a picture left).
    void QueueOneElement() {
        ASSERT_EQ(Decode(Unit(0)).kind, OUTPUT_KIND_NONE);
        const Result picture = Decode(Unit(1));
        ASSERT_EQ(picture.kind, OUTPUT_KIND_SURFACE);
        ASSERT_EQ(Elements(), std::vector<Bytes>{Unit(1)});
    }
    // As above, plus a second element B (the third access unit), as a call
    // that yielded a picture before reaching it would leave it.
    void QueueTwoElements() {
        QueueOneElement();
        const Bytes b = Unit(2);
        Inside(decoder).pendingInput().emplace_back(b.data(), b.data() + b.size());
        ASSERT_EQ(Elements(), (std::vector<Bytes>{Unit(1), Unit(2)}));
    }

    const Bytes& stream = qstest::kAvcIntraPredicted;
    const std::vector<std::pair<std::size_t, std::size_t>> units = AccessUnits(stream, false);
    Orvane_QuickSync* decoder = nullptr;
};

// The whole stream in one call: a picture after the first access unit, and
// the rest queued as one copy.
TEST_F(InputQueue, PictureAfterPartOfTheHostBytesQueuesTheRest) {
    const Result call = Decode(stream);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(stream.size()));
    EXPECT_EQ(call.kind, OUTPUT_KIND_SURFACE);
    const auto records = DecodesSince(0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].data, stream.data());  // in place: nothing was queued yet
    std::uint32_t consumed = 0;
    for (const auto& r : records) {
        consumed += r.consumed;
    }
    EXPECT_EQ(consumed, units[1].first);
    ASSERT_EQ(Inside(decoder).pendingInput().size(), 1u);
    EXPECT_EQ(Elements()[0], Bytes(stream.begin() + consumed, stream.end()));
    EXPECT_NE(Inside(decoder).pendingInput().front().data(), stream.data() + consumed);
}

// Keeping the leftover needs memory; when that fails, the call reports no
// picture and fails, instead of reporting a picture and failing.
TEST_F(InputQueue, NoMemoryForTheLeftoverFailsWithoutAPicture) {
    const std::size_t leftover = stream.size() - units[1].first;
    qstest::ArmFault(qstest::AllocationOfSize(leftover), 1);
    const Result call = Decode(stream);
    qstest::ClearFaults();
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.kind, OUTPUT_KIND_NONE);
    EXPECT_TRUE(Inside(decoder).pendingInput().empty());
    EXPECT_EQ(Inside(decoder).currentSurface(), nullptr) << "no zero-copy picture is held";
}

TEST_F(InputQueue, NextInputWaitsBehindAndTheFrontShrinks) {
    ASSERT_EQ(Decode(stream).kind, OUTPUT_KIND_SURFACE);
    const Bytes rest(stream.begin() + units[1].first, stream.end());
    ASSERT_EQ(Elements(), std::vector<Bytes>{rest});

    // An access unit delimiter: a harmless second element.
    const Bytes next = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    const std::size_t before = DecodeCount();
    const Result call = Decode(next);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(next.size()));
    EXPECT_EQ(call.kind, OUTPUT_KIND_SURFACE);
    // The older bytes were decoded first, from the queue's copy.
    const auto records = DecodesSince(before);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].data, next.data());
    EXPECT_EQ(records[0].dataOffset, 0u);
    EXPECT_EQ(records[0].dataLength, rest.size());
    // The picture came after the front's first access unit: the front
    // shrinks to its tail, the new element stays as it came.
    EXPECT_EQ(Elements(), (std::vector<Bytes>{Bytes(stream.begin() + units[2].first, stream.end()), next}));
}

TEST_F(InputQueue, UsedUpFrontGivesWayWithinTheCall) {
    QueueTwoElements();
    const std::size_t before = DecodeCount();
    qsemu::ScriptConsume(static_cast<mfxU32>(units[1].second), MFX_ERR_MORE_DATA);
    const Result call = Decode(nullptr, 0);
    EXPECT_EQ(call.result, 0);
    const auto records = DecodesSince(before);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].dataLength, units[1].second);
    EXPECT_EQ(records[1].dataOffset, 0u);
    EXPECT_EQ(records[1].dataLength, units[2].second);
    for (const auto& element : Elements()) {
        EXPECT_NE(element, Unit(1));
    }
}

TEST_F(InputQueue, EmptyHostInputAddsNoElement) {
    QueueOneElement();
    for (const std::uint8_t* data : {static_cast<const std::uint8_t*>(nullptr), stream.data()}) {
        const std::size_t before = DecodeCount();
        qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
        EXPECT_EQ(Decode(data, 0).result, 0);
        // The queued bytes were offered (and kept by the stall), nothing added.
        EXPECT_EQ(DecodesSince(before).size(), 1u);
        EXPECT_EQ(Elements(), std::vector<Bytes>{Unit(1)});
    }
}

// A front element used up by a call that reports changed parameters does
// not come back: decoding goes on with the next element in the same call.
TEST_F(InputQueue, FrontUsedUpWithParamChangedIsDropped) {
    QueueTwoElements();
    const std::size_t before = DecodeCount();
    qsemu::ScriptConsume(static_cast<mfxU32>(units[1].second), MFX_WRN_VIDEO_PARAM_CHANGED);
    qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
    EXPECT_EQ(Decode(nullptr, 0).result, 0);
    const auto records = DecodesSince(before);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].dataLength, units[2].second);
    EXPECT_EQ(Elements(), std::vector<Bytes>{Unit(2)});

    // The last element used up the same way leaves an empty queue.
    qsemu::ScriptConsume(static_cast<mfxU32>(units[2].second), MFX_WRN_VIDEO_PARAM_CHANGED);
    EXPECT_EQ(Decode(nullptr, 0).result, 0);
    EXPECT_TRUE(Inside(decoder).pendingInput().empty());
}

// The runtime holds back the last bytes (a possible start code) and asks for
// more without taking anything: those bytes join the next element, or wait
// for the next call; the call neither spins nor loses them.
TEST_F(InputQueue, StalledBytesJoinTheNextElement) {
    QueueTwoElements();
    const std::size_t before = DecodeCount();
    const mfxU32 front = static_cast<mfxU32>(units[1].second);
    qsemu::ScriptConsume(front - 3, MFX_ERR_MORE_DATA);
    qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
    qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
    EXPECT_EQ(Decode(nullptr, 0).result, 0);
    const auto records = DecodesSince(before);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].dataOffset, 0u);
    EXPECT_EQ(records[2].dataLength, 3 + units[2].second);
    const Bytes a = Unit(1);
    Bytes joined(a.end() - 3, a.end());
    const Bytes next = Unit(2);
    joined.insert(joined.end(), next.begin(), next.end());
    EXPECT_EQ(Elements(), std::vector<Bytes>{joined});
}

TEST_F(InputQueue, StalledBytesOfTheLastInputWaitForTheNextCall) {
    QueueOneElement();
    {
        SCOPED_TRACE("queued element");
        const std::size_t before = DecodeCount();
        qsemu::ScriptConsume(static_cast<mfxU32>(units[1].second) - 3, MFX_ERR_MORE_DATA);
        qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
        EXPECT_EQ(Decode(nullptr, 0).result, 0);
        EXPECT_EQ(DecodesSince(before).size(), 2u);
        const Bytes a = Unit(1);
        EXPECT_EQ(Elements(), std::vector<Bytes>{Bytes(a.end() - 3, a.end())});
    }
    {
        SCOPED_TRACE("host bytes");
        qsemu::ScriptConsume(3, MFX_ERR_MORE_DATA);
        EXPECT_EQ(Decode(nullptr, 0).result, 0);
        ASSERT_TRUE(Inside(decoder).pendingInput().empty());
        const Bytes host = Unit(2);
        const std::size_t before = DecodeCount();
        qsemu::ScriptConsume(static_cast<mfxU32>(host.size()) - 2, MFX_ERR_MORE_DATA);
        qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
        EXPECT_EQ(Decode(host).result, static_cast<std::int32_t>(host.size()));
        EXPECT_EQ(DecodesSince(before).size(), 2u);
        EXPECT_EQ(Elements(), std::vector<Bytes>{Bytes(host.end() - 2, host.end())});
    }
}

// A failure after initialisation keeps nothing the decoder refused: the
// bytes up to the next sequence header go, the search starting at the stop
// point itself, so that decoding starts again there; without one only the
// last three bytes stay, which may begin a start code. What the decoder
// still holds comes out first, one picture per call; then it is closed.
TEST_F(InputQueue, RefusedBytesGoUpToTheNextSequenceHeader) {
    QueueOneElement();
    Bytes host = Unit(2);
    const Bytes header = Unit(0);  // begins with 00 00 00 01, then the SPS
    host.insert(host.end(), header.begin(), header.end());
    qsemu::ScriptConsume(10, MFX_ERR_DEVICE_FAILED);
    const std::size_t closes = qsemu::CallCount(qsemu::Entry::DecodeClose);
    EXPECT_EQ(Decode(host).result, -1);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeClose), closes);
    EXPECT_FALSE(Inside(decoder).decoderReady());
    EXPECT_TRUE(Inside(decoder).draining());
    EXPECT_EQ(Elements(), std::vector<Bytes>{header});
    ASSERT_FALSE(winsim::DebugLog().empty());
    EXPECT_EQ(winsim::DebugLog().back(), "\nReturn on error: error code -17,\tsrc/orvane_quicksync\t205\n\n");

    // The next calls give out what the decoder held, then start it again
    // from the header.
    for (int i = 0; i < 4 && !Inside(decoder).decoderReady(); ++i) {
        EXPECT_EQ(Decode(nullptr, 0).result, 0);
    }
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeClose), closes + 1);
    EXPECT_TRUE(Inside(decoder).decoderReady());

    // Host bytes viewed in place and partly consumed, with no header behind.
    for (int i = 0; i < 10 && !Inside(decoder).pendingInput().empty(); ++i) {
        Decode(nullptr, 0);
    }
    ASSERT_TRUE(Inside(decoder).pendingInput().empty());
    const Bytes fourth = Unit(3);
    qsemu::ScriptConsume(7, MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(Decode(fourth).result, -1);
    EXPECT_EQ(Elements(), std::vector<Bytes>{Bytes(fourth.end() - 3, fourth.end())});
}

// A new stream whose header never completes: the bytes kept while waiting
// for it stay within the ledger's budget, and are dropped with a trace once
// they pass it.
TEST_F(InputQueue, AHeaderThatNeverCompletesKeepsTheQueueBounded) {
    ASSERT_EQ(Decode(Unit(0)).kind, OUTPUT_KIND_NONE);
    const Bytes first = Unit(0);
    // The marker, then the start of a sequence header (the first unit's SPS)
    // and bytes without a start code, as the next stream's beginning.
    std::size_t spsEnd = 4;
    while (spsEnd + 3 < first.size() && !(first[spsEnd] == 0 && first[spsEnd + 1] == 0 && first[spsEnd + 2] == 1)) {
        ++spsEnd;
    }
    const Bytes marker = {0x00, 0x00, 0x00, 0x01, 0x0B};
    const Bytes filler(64 * 1024, 0xFF);
    Bytes next;
    next.reserve(marker.size() + spsEnd + filler.size());
    next.insert(next.end(), marker.begin(), marker.end());
    next.insert(next.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(spsEnd));
    next.insert(next.end(), filler.begin(), filler.end());
    Decode(next);
    for (int i = 0; i < 40 && Inside(decoder).draining(); ++i) {
        Decode(nullptr, 0);
    }
    ASSERT_FALSE(Inside(decoder).decoderReady());
    ASSERT_FALSE(Inside(decoder).pendingInput().empty()) << "the next stream's bytes wait";
    std::size_t largest = 0;
    int failures = 0;
    for (int call = 0; call < 80; ++call) {
        failures += Decode(filler).result == -1;
        std::size_t queued = 0;
        for (const auto& e : Elements()) {
            queued += e.size();
        }
        largest = std::max(largest, queued);
    }
    EXPECT_LE(largest, InputLedger::kBudget + filler.size());
    EXPECT_LE(Inside(decoder).ledger().HeldBytes(), InputLedger::kBudget);
    EXPECT_GE(failures, 1);
    EXPECT_EQ(winsim::DebugLog().back(), "\nReturn on error: error code -5,\tsrc/orvane_quicksync\t270\n\n");
}

// A host that goes on sending data the decoder refuses: the queue never
// grows across the failing calls, whatever their size.
TEST_F(InputQueue, RefusedDataKeepsTheQueueBounded) {
    ASSERT_EQ(Decode(Unit(0)).kind, OUTPUT_KIND_NONE);
    std::mt19937 random(7);
    Bytes piece(64 * 1024);
    std::size_t largest = 0;
    for (int call = 0; call < 200; ++call) {
        for (auto& b : piece) {
            b = static_cast<std::uint8_t>(random());
        }
        qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_DEVICE_FAILED, 1000);
        Decode(piece);
        std::size_t queued = 0;
        for (const auto& e : Elements()) {
            queued += e.size();
        }
        largest = std::max(largest, queued);
    }
    EXPECT_LE(largest, 3u);
}

// After initialisation, for random host pieces (empty ones too), random
// consumption and random failures: after every call, what the runtime took
// followed by what is queued is exactly what the host sent, in order.
TEST_F(InputQueue, EveryByteReachesTheDecoderOnceInOrder) {
    ASSERT_EQ(Decode(Unit(0)).kind, OUTPUT_KIND_NONE);
    ASSERT_TRUE(Inside(decoder).decoderReady());
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto uniform = [&](unsigned low, unsigned high) {
            return std::uniform_int_distribution<unsigned>(low, high)(random);
        };
        // Scripted answers for every decoder call of this round; the
        // runtime's own decoding never runs on these bytes.
        constexpr unsigned kScripts = 6000;
        for (unsigned i = 0; i < kScripts; ++i) {
            const unsigned pick = uniform(0, 99);
            if (pick < 45) {
                qsemu::ScriptConsume(uniform(0, 1) ? uniform(0, 40) : 100000, MFX_ERR_MORE_DATA);
            } else if (pick < 60) {
                qsemu::ScriptConsume(0, MFX_ERR_MORE_DATA);
            } else if (pick < 75) {
                qsemu::ScriptConsume(uniform(0, 60), MFX_ERR_MORE_SURFACE);
            } else if (pick < 85) {
                qsemu::ScriptConsume(uniform(0, 30), MFX_WRN_VIDEO_PARAM_CHANGED);
            } else if (pick < 97) {
                qsemu::ScriptConsume(uniform(0, 30), MFX_ERR_DEVICE_FAILED);
            } else {
                qsemu::ScriptConsume(0, MFX_WRN_DEVICE_BUSY);
            }
        }
        std::size_t baseline = DecodeCount();
        Bytes sent = [&] {
            Bytes queued;
            for (const auto& e : Elements()) {
                queued.insert(queued.end(), e.begin(), e.end());
            }
            return queued;
        }();
        std::vector<Bytes> pieces;  // kept alive: the runtime may have viewed them in place
        for (int call = 0; call < 250; ++call) {
            Bytes piece(uniform(0, 4) == 0 ? 0 : uniform(1, 300));
            for (auto& b : piece) {
                b = static_cast<std::uint8_t>(uniform(0, 255));
            }
            sent.insert(sent.end(), piece.begin(), piece.end());
            pieces.push_back(piece);
            const Result result = Decode(pieces.back());
            ASSERT_TRUE(result.result == static_cast<std::int32_t>(piece.size()) || result.result == -1);
            ASSERT_EQ(result.kind, OUTPUT_KIND_NONE);
            auto queuedBytes = [&] {
                Bytes queued;
                for (const auto& e : Elements()) {
                    queued.insert(queued.end(), e.begin(), e.end());
                }
                return queued;
            };
            if (result.result == -1) {
                // A refusal keeps no more than the last three bytes (random
                // bytes hold no sequence header), or the bytes from a header
                // sent to start again, which the search finds at the stop
                // point itself; a real header starts the decoder again, and
                // the count starts afresh from there.
                const Bytes kept = queuedBytes();
                const Bytes header = Unit(0);
                ASSERT_TRUE(kept.size() <= 3u ||
                            (kept.size() >= header.size() && std::equal(header.begin(), header.end(), kept.begin())))
                    << "after call " << call << ": " << kept.size();
                ASSERT_LE(kept.size(), sent.size()) << "after call " << call;
                ASSERT_EQ(kept, Bytes(sent.end() - static_cast<std::ptrdiff_t>(kept.size()), sent.end()));
                ASSERT_FALSE(Inside(decoder).decoderReady());
                pieces.push_back(Unit(0));
                for (int attempt = 0; attempt < 50 && !Inside(decoder).decoderReady(); ++attempt) {
                    Decode(pieces.back());
                }
                ASSERT_TRUE(Inside(decoder).decoderReady());
                baseline = DecodeCount();
                sent = queuedBytes();
                continue;
            }

            std::size_t consumed = 0;
            for (const auto& record : DecodesSince(baseline)) {
                consumed += record.consumed;
            }
            ASSERT_LE(consumed, sent.size());
            Bytes queued;
            for (const auto& e : Elements()) {
                queued.insert(queued.end(), e.begin(), e.end());
            }
            ASSERT_EQ(queued, Bytes(sent.begin() + static_cast<std::ptrdiff_t>(consumed), sent.end()))
                << "after call " << call;
        }
        ASSERT_LT(DecodeCount() - baseline, kScripts) << "the scripts ran out";
        qsemu::Reset();  // drops the scripts left over
    }
}

}  // namespace

namespace {

// The runtime takes every byte of each call and hands a picture out at once
// (pattern fill): nothing is queued, and every call's bytes are read in
// place.
TEST_F(InputQueue, FullyConsumedInputWithAPictureLeavesNothingQueued) {
    decoder->Destroy();
    qsemu::SetPatternFill(true);
    decoder = static_cast<Orvane_QuickSync*>(GetOrvane_QuickSync());
    ASSERT_NE(decoder, nullptr);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Bytes unit = Unit(i);
        const std::size_t before = DecodeCount();
        const Result call = Decode(unit);
        EXPECT_EQ(call.result, static_cast<std::int32_t>(unit.size()));
        EXPECT_EQ(call.kind, OUTPUT_KIND_SURFACE) << "unit " << i;
        EXPECT_TRUE(Inside(decoder).pendingInput().empty()) << "unit " << i;
        if (i > 0) {
            EXPECT_EQ(DecodesSince(before).size(), 0u) << "pattern calls are not recorded";
        }
    }
}

}  // namespace

// A stream that starts without parameter sets gets the last ones sent before
// its end marker put in front, once: when those lack a sequence header (the
// stream before the marker sent only a PPS), the header stays incomplete
// call after call, and the queue must still hold each host byte once.
TEST_F(InputQueue, ParameterSetsGoInFrontOfAStreamOnce) {
    const Bytes eos = {0, 0, 0, 1, 0x0A};
    // The PPS of the stream: the first unit's NAL of type 8.
    const Bytes first = Unit(0);
    Bytes pps;
    for (std::size_t i = 0; i + 4 < first.size(); ++i) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1F) == 8) {
            std::size_t end = i + 3;
            while (end + 3 <= first.size() && !(first[end] == 0 && first[end + 1] == 0 &&
                                               (first[end + 2] == 1 || first[end + 2] == 0))) {
                ++end;
            }
            const std::size_t begin = i > 0 && first[i - 1] == 0 ? i - 1 : i;  // with a 4-byte start code
            pps.assign(first.begin() + static_cast<std::ptrdiff_t>(begin),
                       first.begin() + static_cast<std::ptrdiff_t>(end));
            break;
        }
    }
    ASSERT_FALSE(pps.empty());

    Bytes host = stream;
    host.insert(host.end(), eos.begin(), eos.end());
    host.insert(host.end(), pps.begin(), pps.end());  // a stream of a PPS alone
    host.insert(host.end(), eos.begin(), eos.end());
    // Slices without any parameter set, in small pieces, the first with the
    // markers, so that the object has bytes queued from then on.
    Bytes slices;
    for (std::size_t i = 1; i < units.size(); ++i) {
        const Bytes unit = Unit(i);
        slices.insert(slices.end(), unit.begin(), unit.end());
    }
    host.insert(host.end(), slices.begin(), slices.begin() + 3);
    Decode(host);
    for (int i = 0; i < 64 && Decode(nullptr, 0).kind != OUTPUT_KIND_NONE; ++i) {
    }

    std::size_t sent = 3;
    std::size_t largest = 0;
    for (std::size_t at = 3; at < slices.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, slices.size() - at);
        Decode(slices.data() + at, n);
        sent += n;
        std::size_t queued = 0;
        for (const auto& e : Elements()) {
            queued += e.size();
        }
        largest = std::max(largest, queued);
    }
    EXPECT_LE(largest, sent + pps.size()) << "parameter sets put in front more than once";
}

// A first call that starts the decoder has written outputKind: the host
// sends none of its bytes again, whatever happens later in the call. Here
// the stream ends at its marker before any picture (parameter sets only),
// and the call must succeed with everything taken; then the next stream
// decodes from its first byte, with no end marker or parameter sets made up
// from bytes the call had already handed over.
TEST_F(InputQueue, AFirstCallThatStartedTheDecoderKeepsItsBytesWhateverFollows) {
    const Bytes eos = {0, 0, 0, 1, 0x0A};
    Bytes host(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(qstest::FirstSlice(stream, false)));
    host.insert(host.end(), eos.begin(), eos.end());
    const Result first = Decode(host);
    EXPECT_EQ(first.result, static_cast<std::int32_t>(host.size()));
    EXPECT_EQ(first.kind, OUTPUT_KIND_NONE);

    int pictures = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        pictures += Decode(Unit(i)).kind == OUTPUT_KIND_SURFACE;
    }
    pictures += Decode(eos).kind == OUTPUT_KIND_SURFACE;
    while (Decode(nullptr, 0).kind == OUTPUT_KIND_SURFACE) {
        ++pictures;
    }
    EXPECT_EQ(pictures, static_cast<int>(units.size()));
}
