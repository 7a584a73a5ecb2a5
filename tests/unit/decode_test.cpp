// Decode on the emulated runtime and the simulated platform: the first
// call's initialisation, the decode loop's answers, both ways of handing a
// picture out, and what each failure leaves behind.
#include "fast_copy.h"
#include "allocation_fault.h"
#include "orvane_quicksync.h"
#include "spine_streams.h"
#include "qstest/pieces.h"
#include "spine_test_support.h"
#include "qstest/peers.h"
#include "qstest/test_names.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qstest::AccessUnits;
using qstest::MachineTest;
using qstest::VisiblePicture;
using Bytes = std::vector<std::uint8_t>;
using Pictures = std::vector<Bytes>;

constexpr std::int32_t kUnwritten = 0x55AA55AA;

struct Call {
    std::int32_t result;
    std::int32_t kind;
    OutputFrame frame;
    OutputFrame untouched;
    bool FrameUntouched() const { return std::memcmp(&frame, &untouched, sizeof frame) == 0; }
};

enum class Mode { ZeroCopy, CopyOut, Hevc };
void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::ZeroCopy ? "ZeroCopy" : mode == Mode::CopyOut ? "CopyOut" : "Hevc"); }

DecoderContext* Create(Mode mode) {
    switch (mode) {
        case Mode::ZeroCopy: return GetOrvane_QuickSync();
        case Mode::CopyOut: return GetOrvane_QuickSync1();
        case Mode::Hevc: return GetOrvane_QuickSync_HEVC();
    }
    return nullptr;
}

class DecodeTest : public MachineTest {
protected:
    void TearDown() override {
        Close();
        MachineTest::TearDown();
    }

    void Open(Mode mode) {
        Close();
        decoder = static_cast<Orvane_QuickSync*>(Create(mode));
        ASSERT_NE(decoder, nullptr);
    }
    void Close() {
        if (decoder) {
            decoder->Destroy();
            decoder = nullptr;
        }
    }

    Call Decode(const std::uint8_t* data, std::size_t length) {
        Call call;
        std::memset(&call.frame, 0xA5, sizeof call.frame);
        call.untouched = call.frame;
        call.kind = kUnwritten;
        const InputData input{data, static_cast<std::uint32_t>(length)};
        call.result = decoder->Decode(&call.frame, &call.kind, &input);
        return call;
    }
    Call Decode(const Bytes& stream, std::pair<std::size_t, std::size_t> unit) {
        return Decode(stream.data() + unit.first, unit.second);
    }

    // Bytes waiting in the decoder object, oldest first.
    Bytes Queued() const {
        Bytes all;
        for (const auto& element : Inside(decoder).pendingInput()) {
            all.insert(all.end(), element.begin(), element.end());
        }
        return all;
    }

    // Feeds the stream one access unit per call, then empty calls until no
    // picture comes: every picture the object delivers, in order.
    Pictures DecodeByUnits(Mode mode, const Bytes& stream) {
        Open(mode);
        Pictures pictures;
        for (const auto& unit : AccessUnits(stream, mode == Mode::Hevc)) {
            const Call call = Decode(stream, unit);
            EXPECT_EQ(call.result, static_cast<std::int32_t>(unit.second));
            if (call.kind == OUTPUT_KIND_SURFACE || call.kind == OUTPUT_KIND_BUFFER) {
                pictures.push_back(VisiblePicture(call.frame));
            }
        }
        for (int i = 0; i < 20; ++i) {
            const Call call = Decode(nullptr, 0);
            EXPECT_EQ(call.result, 0);
            if (call.kind == OUTPUT_KIND_NONE) {
                break;
            }
            pictures.push_back(VisiblePicture(call.frame));
        }
        Close();
        return pictures;
    }

    Orvane_QuickSync* decoder = nullptr;
};

std::size_t HeaderBytes(const Bytes& stream) {
    // SPS and PPS of the test streams come before the first slice; the
    // first access unit also carries an SEI, which DecodeHeader skips over.
    const auto units = AccessUnits(stream, false);
    std::size_t end = 0;
    for (std::size_t i = 0; i + 4 < units[0].second; ++i) {
        const std::uint8_t* p = stream.data() + i;
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && ((p[3] & 0x1F) == 5 || (p[3] & 0x1F) == 6) && end == 0) {
            end = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
        }
    }
    return end;
}

// ---------------------------------------------------------------------------
// First call.

TEST_F(DecodeTest, HeaderOnlyInputNeedsTheCompleteFrameParse) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const std::size_t headers = HeaderBytes(stream);
    ASSERT_GT(headers, 8u);
    Open(Mode::ZeroCopy);
    const Call call = Decode(stream.data(), headers);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(headers));
    EXPECT_TRUE(Inside(decoder).decoderReady());
    const auto parses = qsemu::Calls(qsemu::Entry::DecodeHeader);
    ASSERT_EQ(parses.size(), 2u);
    EXPECT_EQ(parses[0].dataFlag, 0);
    EXPECT_EQ(parses[1].dataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
    // The flag is back to 0 for decoding.
    for (const auto& record : qsemu::Calls(qsemu::Entry::DecodeFrameAsync)) {
        EXPECT_EQ(record.dataFlag, 0);
    }
}

TEST_F(DecodeTest, AvcThirdHeaderParseSeesATerminatedCopy) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    qsemu::ArmFault(qsemu::Entry::DecodeHeader, 1, MFX_ERR_MORE_DATA, 2);
    const Call call = Decode(stream, units[0]);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(units[0].second));
    EXPECT_TRUE(Inside(decoder).decoderReady());

    const auto parses = qsemu::Calls(qsemu::Entry::DecodeHeader);
    ASSERT_EQ(parses.size(), 3u);
    EXPECT_EQ(parses[0].data, stream.data());
    EXPECT_EQ(parses[1].data, stream.data());
    EXPECT_NE(parses[2].data, stream.data());
    EXPECT_EQ(parses[2].dataOffset, 0u);
    EXPECT_EQ(parses[2].dataLength, units[0].second + 5);
    EXPECT_EQ(parses[2].maxLength, units[0].second + 5);
    // Decoding goes on with the host's bytes, untouched by that parse.
    const auto decodes = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    ASSERT_FALSE(decodes.empty());
    EXPECT_EQ(decodes[0].data, stream.data());
    EXPECT_EQ(decodes[0].dataOffset, 0u);
    EXPECT_EQ(decodes[0].dataLength, units[0].second);
}

// A first call that fails keeps nothing and leaves outputKind unwritten. A
// header that is incomplete, or whose start failed for a reason that may
// pass, starts when the host sends the same bytes again; a stream the
// runtime refuses is refused at once when resent, with no header parse and
// no start, until other bytes arrive.
TEST_F(DecodeTest, FailedFirstCallsKeepNothingAndLeaveOutputKindUnwritten) {
    const struct {
        const char* name;
        Mode mode;
        qsemu::Entry entry;
        mfxStatus status;
        unsigned times;
        std::uint64_t parses;
        bool refusedAtOnce;  // resent, the same bytes fail without a parse
    } rows[] = {
        {"HevcGetsNoThirdParse", Mode::Hevc, qsemu::Entry::DecodeHeader, MFX_ERR_MORE_DATA, 2, 2, false},
        {"AvcAllThreeParsesFail", Mode::ZeroCopy, qsemu::Entry::DecodeHeader, MFX_ERR_MORE_DATA, 3, 3, false},
        {"HeaderError", Mode::ZeroCopy, qsemu::Entry::DecodeHeader, MFX_ERR_UNSUPPORTED, 1, 1, true},
        {"QueryIOSurfError", Mode::CopyOut, qsemu::Entry::QueryIOSurf, MFX_ERR_INVALID_VIDEO_PARAM, 1, 1, true},
        {"InitError", Mode::ZeroCopy, qsemu::Entry::DecodeInit, MFX_ERR_INVALID_VIDEO_PARAM, 1, 1, true},
        {"QueryIOSurfOutOfMemory", Mode::CopyOut, qsemu::Entry::QueryIOSurf, MFX_ERR_MEMORY_ALLOC, 1, 1, false},
        {"InitDeviceFailed", Mode::Hevc, qsemu::Entry::DecodeInit, MFX_ERR_DEVICE_FAILED, 1, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        winsim::Reset();
        qsemu::Reset();
        const Bytes& stream = row.mode == Mode::Hevc ? qstest::kHevc : qstest::kAvcIntraPredicted;
        Open(row.mode);
        qsemu::ArmFault(row.entry, 1, row.status, row.times);
        const Call failed = Decode(stream.data(), stream.size());
        EXPECT_EQ(failed.result, -1);
        EXPECT_EQ(failed.kind, kUnwritten);
        EXPECT_TRUE(failed.FrameUntouched());
        EXPECT_FALSE(Inside(decoder).decoderReady());
        EXPECT_TRUE(Inside(decoder).pendingInput().empty());
        EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeHeader), row.parses);
        EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeFrameAsync), 0u);

        if (row.refusedAtOnce) {
            const Call again = Decode(stream.data(), stream.size());
            EXPECT_EQ(again.result, -1);
            EXPECT_EQ(again.kind, kUnwritten);
            EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeHeader), row.parses);
            // Other bytes at the header: the start is tried again.
            Close();
            Open(row.mode);
        }
        // The same bytes again start the decoder, with the memory path's
        // IOPattern also when the pool already exists.
        const Call retried = Decode(stream.data(), stream.size());
        EXPECT_EQ(retried.result, static_cast<std::int32_t>(stream.size()));
        EXPECT_NE(retried.kind, kUnwritten);
        EXPECT_TRUE(Inside(decoder).decoderReady());
        const auto inits = qsemu::Calls(qsemu::Entry::DecodeInit);
        ASSERT_FALSE(inits.empty());
        EXPECT_EQ(inits.back().ioPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
        EXPECT_EQ(inits.back().result, MFX_ERR_NONE);
        Close();
    }
}

TEST_F(DecodeTest, InitWarningsCountAsSuccess) {
    for (mfxStatus warning : {MFX_WRN_PARTIAL_ACCELERATION, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM}) {
        SCOPED_TRACE(warning);
        qsemu::Reset();
        Open(Mode::ZeroCopy);
        qsemu::ArmFault(qsemu::Entry::DecodeInit, 1, warning);
        const Call call = Decode(qstest::kAvcIntraPredicted.data(), qstest::kAvcIntraPredicted.size());
        EXPECT_EQ(call.result, static_cast<std::int32_t>(qstest::kAvcIntraPredicted.size()));
        EXPECT_TRUE(Inside(decoder).decoderReady());
        EXPECT_EQ(Inside(decoder).core().Hardware(), warning != MFX_WRN_PARTIAL_ACCELERATION);
        Close();
    }
}

TEST_F(DecodeTest, FailedRetryBufferAllocationFailsTheFirstCall) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open(Mode::ZeroCopy);
    qsemu::ArmFault(qsemu::Entry::DecodeHeader, 1, MFX_ERR_MORE_DATA, 2);
    qstest::ArmFault(qstest::kNothrowAllocation, 1);
    const Call call = Decode(stream.data(), stream.size());
    EXPECT_TRUE(qstest::DisarmFault(qstest::kNothrowAllocation));
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.kind, kUnwritten);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeHeader), 2u);
    EXPECT_EQ(Decode(stream.data(), stream.size()).result, static_cast<std::int32_t>(stream.size()));
}

// ---------------------------------------------------------------------------
// The decode loop.

TEST_F(DecodeTest, CallWithoutAPictureLeavesTheFrameAlone) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    // The decoder waits for the next access unit's start before it decodes.
    const Call call = Decode(stream, units[0]);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(units[0].second));
    EXPECT_EQ(call.kind, OUTPUT_KIND_NONE);
    EXPECT_TRUE(call.FrameUntouched());
    EXPECT_EQ(Inside(decoder).currentSurface(), nullptr);
}

TEST_F(DecodeTest, MoreSurfaceTakesASurfaceAgainAndDeviceBusyWaits) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    ASSERT_EQ(Decode(stream, units[0]).kind, OUTPUT_KIND_NONE);
    const std::size_t before = qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size();
    const std::uint64_t sleeps = winsim::CallCount("Sleep");

    qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_MORE_SURFACE, 2);
    qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 3, MFX_WRN_DEVICE_BUSY, 3);
    const Call call = Decode(stream, units[1]);
    EXPECT_EQ(call.result, static_cast<std::int32_t>(units[1].second));
    EXPECT_EQ(call.kind, OUTPUT_KIND_SURFACE);
    EXPECT_EQ(winsim::CallCount("Sleep") - sleeps, 3u);

    const auto decodes = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    ASSERT_GE(decodes.size(), before + 6);
    for (std::size_t i = before; i < before + 6; ++i) {
        EXPECT_EQ(decodes[i].data, stream.data() + units[1].first);
        EXPECT_EQ(decodes[i].dataOffset, 0u);
        EXPECT_EQ(decodes[i].consumed, 0u);
    }
    // Device busy retries with the same work surface.
    for (std::size_t i = before + 3; i < before + 6; ++i) {
        EXPECT_EQ(decodes[i].surfaceWork, decodes[before + 2].surfaceWork);
    }
}

TEST_F(DecodeTest, SyncWaitsUpToItsTimeout) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    Open(Mode::CopyOut);
    const Call call = Decode(stream.data(), stream.size());
    ASSERT_EQ(call.kind, OUTPUT_KIND_BUFFER);
    const auto syncs = qsemu::Calls(qsemu::Entry::SyncOperation);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].wait, 0xFFFFu);
}

TEST_F(DecodeTest, NextCallEndsThePreviousPictureAndEmptyInputEndsAtOnce) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    Decode(stream, units[0]);
    const Call picture = Decode(stream, units[1]);
    ASSERT_EQ(picture.kind, OUTPUT_KIND_SURFACE);
    ASSERT_NE(Inside(decoder).currentSurface(), nullptr);
    auto* surface = static_cast<IDirect3DSurface9*>(Inside(decoder).currentSurface()->Data.MemId);
    EXPECT_TRUE(winsim::IsSurfaceLocked(surface));

    // An empty call decodes what is queued; it yields no picture here but
    // ends the previous one first.
    ASSERT_FALSE(Inside(decoder).pendingInput().empty());
    const Call drain = Decode(nullptr, 0);
    EXPECT_EQ(drain.result, 0);
    EXPECT_EQ(drain.kind, OUTPUT_KIND_NONE);
    EXPECT_TRUE(drain.FrameUntouched());
    EXPECT_EQ(Inside(decoder).currentSurface(), nullptr);
    EXPECT_FALSE(winsim::IsSurfaceLocked(surface));
    EXPECT_TRUE(Inside(decoder).pendingInput().empty());

    // With nothing queued it returns before calling the decoder.
    const std::size_t decodes = qsemu::CallCount(qsemu::Entry::DecodeFrameAsync);
    const Call empty = Decode(nullptr, 0);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.kind, OUTPUT_KIND_NONE);
    EXPECT_TRUE(empty.FrameUntouched());
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeFrameAsync), decodes);
}

// Destroy ends the zero-copy picture the host still has: its surface is
// unlocked before the surfaces go.
TEST_F(DecodeTest, DestroyUnlocksTheZeroCopySurface) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    Decode(stream, units[0]);
    ASSERT_EQ(Decode(stream, units[1]).kind, OUTPUT_KIND_SURFACE);
    ASSERT_NE(Inside(decoder).currentSurface(), nullptr);
    auto* surface = static_cast<IDirect3DSurface9*>(Inside(decoder).currentSurface()->Data.MemId);
    ASSERT_TRUE(winsim::IsSurfaceLocked(surface));
    const std::size_t unlocks = winsim::CallCount("UnlockRect");
    Close();
    EXPECT_EQ(winsim::CallCount("UnlockRect"), unlocks + 1);
}

// ---------------------------------------------------------------------------
// Failures after initialisation: each leaves outputKind 0, the previous
// zero-copy picture unlocked and the previous copy in place (unless the call
// lost its block). A failed hand-out keeps every unconsumed byte queued once
// and the picture too, which the next call hands out; a null output surface
// loses exactly its picture; a failure of the runtime keeps nothing it
// refused, gives out what the decoder still holds, then closes it, so that
// decoding starts again at the next sequence header.

struct FailureRow {
    const char* name;
    void (*arm)(Orvane_QuickSync*);
    bool refuses;          // the runtime failed: decoding resumes at the next sequence header
    bool dropsPicture;     // the picture is lost: the runtime gave none to hold
    bool dropsCopyBuffer;  // copy-out: the call took a new buffer and gave it up
};
void PrintTo(const FailureRow& c, std::ostream* os) { qstest::PrintName(c, os); }

// Every surface held by the runtime, as it holds them while busy.
void HoldAllSurfaces(Orvane_QuickSync* decoder, int delta) {
    const QuickSyncDecoderTestPeer core = Inside(Inside(decoder).core());
    for (mfxU16 i = 0; i < core.surfaceCount(); ++i) {
        core.surfaces()[i].Data.Locked = static_cast<mfxU16>(core.surfaces()[i].Data.Locked + delta);
    }
}

const FailureRow kFailureRows[] = {
    {"NoFreeSurface", [](Orvane_QuickSync* d) { HoldAllSurfaces(d, 1); }, true, false, false},
    {"DecodeFrameAsyncError",
     [](Orvane_QuickSync*) { qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_ERR_DEVICE_FAILED); }, true,
     false, false},
    {"DeviceBusyForever",
     [](Orvane_QuickSync*) { qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_WRN_DEVICE_BUSY, 1001); },
     true, false, false},
    {"ParamChangedWithoutProgress",
     [](Orvane_QuickSync*) { qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_WRN_VIDEO_PARAM_CHANGED, 9); },
     true, false, false},
    {"SyncOperationError", [](Orvane_QuickSync*) { qsemu::ArmFault(qsemu::Entry::SyncOperation, 1, MFX_ERR_ABORTED); },
     true, true, false},
    {"NullOutputSurface", [](Orvane_QuickSync*) { qsemu::ScriptNullOutput(); }, false, true, false},
    {"LockFails", [](Orvane_QuickSync*) { winsim::ArmFault("LockRect", 1, E_FAIL); }, false, false, false},
};

// Only copy-out takes a block.
const FailureRow kCopyOutFailureRows[] = {
    {"NoBlockForTheCopy", [](Orvane_QuickSync*) { winsim::ArmFault("_aligned_malloc", 1); }, false, false, true},
};

class DecodeFailure : public DecodeTest,
                      public testing::WithParamInterface<std::tuple<FailureRow, Mode>> {};

TEST_P(DecodeFailure, LeavesAConsistentObject) {
    const auto& [row, mode] = GetParam();
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    const Pictures expected = DecodeByUnits(mode, stream);
    ASSERT_EQ(expected.size(), units.size() - 1);  // the last access unit stays inside
    Bytes twice = stream;
    twice.insert(twice.end(), stream.begin(), stream.end());
    const Pictures expectedTwice = DecodeByUnits(mode, twice);
    ASSERT_EQ(expectedTwice.size(), 2 * units.size() - 1);
    winsim::Reset();
    qsemu::Reset();

    Open(mode);
    Pictures pictures;
    auto take = [&](const Call& call) {
        if (call.kind == OUTPUT_KIND_SURFACE || call.kind == OUTPUT_KIND_BUFFER) {
            pictures.push_back(VisiblePicture(call.frame));
        }
    };
    take(Decode(stream, units[0]));
    take(Decode(stream, units[1]));
    ASSERT_EQ(pictures.size(), 1u);
    IDirect3DSurface9* previousSurface =
        Inside(decoder).currentSurface() ? static_cast<IDirect3DSurface9*>(Inside(decoder).currentSurface()->Data.MemId) : nullptr;
    CQsAlignedBuffer* previousBuffer = Inside(decoder).currentBuffer();
    EXPECT_EQ(previousSurface != nullptr, mode != Mode::CopyOut);
    EXPECT_EQ(previousBuffer != nullptr, mode == Mode::CopyOut);

    // A host reference on the previous copy makes the failing call take a
    // fresh buffer, which needs a block of its own.
    OutputFrame hold;
    if (mode == Mode::CopyOut) {
        ASSERT_EQ(decoder->GetOutputBuffer(&hold, 2), 0);
    }
    // The failing call carries the third access unit.
    const Bytes queuedBefore = Queued();
    const std::size_t recordsBefore = qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size();
    row.arm(decoder);
    const Call failed = Decode(stream, units[2]);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.kind, OUTPUT_KIND_NONE);
    EXPECT_TRUE(failed.FrameUntouched());
    EXPECT_EQ(Inside(decoder).currentSurface(), nullptr);
    // No surface stays locked, neither the previous picture's nor one that
    // the failing call locked for its copy.
    const QuickSyncDecoderTestPeer core = Inside(Inside(decoder).core());
    for (mfxU16 i = 0; i < core.surfaceCount(); ++i) {
        EXPECT_FALSE(winsim::IsSurfaceLocked(static_cast<IDirect3DSurface9*>(core.surfaces()[i].Data.MemId)));
    }
    EXPECT_TRUE(previousSurface == nullptr || !winsim::IsSurfaceLocked(previousSurface));
    if (mode == Mode::CopyOut) {
        EXPECT_EQ(Inside(decoder).currentBuffer(), row.dropsCopyBuffer ? nullptr : previousBuffer);
        OutputFrame reference;
        EXPECT_EQ(decoder->GetOutputBuffer(&reference, 2), row.dropsCopyBuffer ? -1 : 0);
        if (!row.dropsCopyBuffer) {
            reference.release(reference.owner);
        }
    }
    // Nothing that the runtime did not consume is lost or doubled, unless
    // the runtime refused it: then at most the last three bytes, which may
    // begin a start code, stay.
    std::size_t consumed = 0;
    const auto records = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    for (std::size_t i = recordsBefore; i < records.size(); ++i) {
        consumed += records[i].consumed;
    }
    Bytes offered = queuedBefore;
    offered.insert(offered.end(), stream.begin() + units[2].first, stream.begin() + units[2].first + units[2].second);
    ASSERT_LE(consumed, offered.size());
    const Bytes left(offered.begin() + static_cast<std::ptrdiff_t>(consumed), offered.end());
    if (row.refuses) {
        EXPECT_FALSE(Inside(decoder).decoderReady());
        EXPECT_EQ(Queued(), Bytes(left.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, left.size())),
                                  left.end()));
    } else {
        EXPECT_TRUE(Inside(decoder).decoderReady());
        EXPECT_EQ(Queued(), left);
    }
    if (mode == Mode::CopyOut) {
        hold.release(hold.owner);
    }
    if (std::string(row.name) == "NoFreeSurface") {
        HoldAllSurfaces(decoder, -1);
    }
    winsim::ClearFaults();

    // The rest of the stream, then the stream once more: a refusing failure
    // starts again at its sequence header.
    for (int copy = 0; copy < 2; ++copy) {
        for (std::size_t i = copy == 0 ? 3 : 0; i < units.size(); ++i) {
            const Call call = Decode(stream, units[i]);
            EXPECT_EQ(call.result, static_cast<std::int32_t>(units[i].second));
            take(call);
        }
    }
    for (int i = 0; i < 10; ++i) {
        const Call call = Decode(nullptr, 0);
        if (call.kind == OUTPUT_KIND_NONE) {
            break;
        }
        take(call);
    }
    Pictures wanted = expectedTwice;
    if (row.refuses) {
        // What came before the failure, then the second copy on its own.
        wanted.resize(1);
        wanted.insert(wanted.end(), expected.begin(), expected.end());
    } else if (row.dropsPicture) {
        wanted.erase(wanted.begin() + 1);
    }
    EXPECT_EQ(pictures.size(), wanted.size());
    EXPECT_TRUE(pictures == wanted);
}

std::string FailureName(const testing::TestParamInfo<std::tuple<FailureRow, Mode>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Mode::CopyOut ? "_CopyOut" : "_ZeroCopy");
}
INSTANTIATE_TEST_SUITE_P(Rows, DecodeFailure,
                         testing::Combine(testing::ValuesIn(kFailureRows), testing::Values(Mode::ZeroCopy, Mode::CopyOut)),
                         FailureName);
INSTANTIATE_TEST_SUITE_P(CopyOutRows, DecodeFailure,
                         testing::Combine(testing::ValuesIn(kCopyOutFailureRows), testing::Values(Mode::CopyOut)),
                         FailureName);

TEST_F(DecodeTest, BadArgumentsChangeNothing) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    Decode(stream, units[0]);
    Decode(stream, units[1]);
    Decode(stream.data() + units[2].first, 10);  // something queued
    const Bytes queued = Queued();
    ASSERT_FALSE(queued.empty());
    mfxFrameSurface1* surface = Inside(decoder).currentSurface();
    const std::uint64_t decodes = qsemu::CallCount(qsemu::Entry::DecodeFrameAsync);

    OutputFrame frame;
    std::memset(&frame, 0xA5, sizeof frame);
    const OutputFrame untouched = frame;
    std::int32_t kind = kUnwritten;
    const InputData good{stream.data(), 10};
    const InputData nullData{nullptr, 5};
    const InputData huge{stream.data(), 0x80000000u};
    const InputData largest{stream.data(), 0xFFFFFFFFu};
    EXPECT_EQ(decoder->Decode(nullptr, &kind, &good), -1);
    EXPECT_EQ(decoder->Decode(&frame, nullptr, &good), -1);
    EXPECT_EQ(decoder->Decode(&frame, &kind, nullptr), -1);
    EXPECT_EQ(decoder->Decode(&frame, &kind, &nullData), -1);
    EXPECT_EQ(decoder->Decode(&frame, &kind, &huge), -1);
    EXPECT_EQ(decoder->Decode(&frame, &kind, &largest), -1);
    EXPECT_EQ(kind, kUnwritten);
    EXPECT_EQ(std::memcmp(&frame, &untouched, sizeof frame), 0);
    EXPECT_EQ(Queued(), queued);
    EXPECT_EQ(Inside(decoder).currentSurface(), surface);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::DecodeFrameAsync), decodes);
}

// ---------------------------------------------------------------------------
// Handing pictures out.

// The surface lock as the decoder sees it, moved to a chosen offset within a
// page of memory that the test owns, so that the copy's placement can be
// checked for any source address.
struct RelocatedLock {
    static inline mfxStatus (*originalLock)(mfxHDL, mfxMemId, mfxFrameData*) = nullptr;
    static inline std::uintptr_t pageOffset = 0;
    static inline std::uint8_t* block = nullptr;
    static inline const mfxU8* y = nullptr;

    static mfxStatus Lock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
        const mfxStatus status = originalLock(pthis, mid, data);
        if (status != MFX_ERR_NONE) {
            return status;
        }
        const std::size_t uvOffset = static_cast<std::size_t>(data->UV - data->Y);
        const std::size_t size = uvOffset + uvOffset / 2;
        std::memcpy(block + pageOffset, data->Y, size);
        data->Y = block + pageOffset;
        data->UV = data->Y + uvOffset;
        y = data->Y;
        return status;
    }
};

TEST_F(DecodeTest, CopyOutGeometryAndPlacement) {
    winsim::SetFixedPitch(2048);
    const Bytes& stream = qstest::kAvc1080;
    const auto units = AccessUnits(stream, false);
    ASSERT_EQ(units.size(), 3u);
    Open(Mode::CopyOut);
    ASSERT_EQ(Decode(stream, units[0]).kind, OUTPUT_KIND_NONE);

    std::vector<std::uint8_t> memory(2048 * 1088 * 2 + 8192);
    auto* page = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(memory.data()) + 4095) & ~std::uintptr_t{4095});
    RelocatedLock::originalLock = Inside(decoder).core().Allocator()->Lock;
    RelocatedLock::block = page;
    Inside(decoder).core().Allocator()->Lock = RelocatedLock::Lock;

    const std::int32_t n = 2048 * 1080;
    const struct {
        std::uintptr_t source;
        std::uintptr_t destination;
    } placements[] = {{0xA40, 0x240}, {0x240, 0xA40}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        RelocatedLock::pageOffset = placements[i].source;
        const Call call = Decode(stream, units[i + 1]);
        ASSERT_EQ(call.kind, OUTPUT_KIND_BUFFER);
        CQsAlignedBuffer* buffer = Inside(decoder).currentBuffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->capacity(), static_cast<std::uint64_t>((n * 3) / 2 + 4096));
        EXPECT_EQ(call.frame.plane0, buffer->data() + placements[i].destination);
        EXPECT_EQ(call.frame.plane1, call.frame.plane0 + n);
        EXPECT_EQ(call.frame.plane2, nullptr);
        EXPECT_EQ(call.frame.pitch0, 2048);
        EXPECT_EQ(call.frame.pitch1, 2048);
        EXPECT_EQ(call.frame.pitch2, 0);
        EXPECT_EQ(call.frame.width, 1920u);
        EXPECT_EQ(call.frame.height, 1080u);
        // n bytes of luma and n / 2 of chroma, whole rows at the pitch.
        EXPECT_EQ(std::memcmp(call.frame.plane0, RelocatedLock::y, static_cast<std::size_t>(n)), 0);
        const mfxU8* uv = RelocatedLock::y + 2048 * 1088;
        EXPECT_EQ(std::memcmp(call.frame.plane1, uv, static_cast<std::size_t>(n / 2)), 0);
        // The block is 64-byte aligned, so source and copy stay congruent.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(call.frame.plane0) % 64, placements[i].source % 64);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 64, 0u);
    }
    Inside(decoder).core().Allocator()->Lock = RelocatedLock::originalLock;
}

TEST_F(DecodeTest, HostReferenceKeepsItsBufferWhileLaterPicturesArrive) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::CopyOut);
    Decode(stream, units[0]);
    const Call first = Decode(stream, units[1]);
    ASSERT_EQ(first.kind, OUTPUT_KIND_BUFFER);

    OutputFrame reference = first.frame;
    ASSERT_EQ(decoder->GetOutputBuffer(&reference, 2), 0);
    EXPECT_EQ(std::memcmp(&reference, &first.frame, 44), 0);  // picture fields untouched
    EXPECT_EQ(reference.owner, Inside(decoder).currentBuffer());
    EXPECT_EQ(reference.addRef, &AddRefBuffer);
    EXPECT_EQ(reference.release, &ReleaseBuffer);
    auto* held = static_cast<CQsAlignedBuffer*>(reference.owner);
    EXPECT_EQ(Inside(held).refCount().load(), 2);
    EXPECT_EQ(first.frame.plane0 >= held->data() && first.frame.plane0 < held->data() + held->capacity(), true);
    const Bytes heldPicture = VisiblePicture(first.frame);

    const Call second = Decode(stream, units[2]);
    ASSERT_EQ(second.kind, OUTPUT_KIND_BUFFER);
    EXPECT_NE(Inside(decoder).currentBuffer(), held);
    EXPECT_EQ(Inside(held).refCount().load(), 1);  // only the host's reference is left
    EXPECT_EQ(VisiblePicture(first.frame), heldPicture);
    EXPECT_NE(VisiblePicture(second.frame), heldPicture);

    // Given back, the buffer serves a later picture.
    reference.release(reference.owner);
    const Call third = Decode(stream, units[3]);
    ASSERT_EQ(third.kind, OUTPUT_KIND_BUFFER);
    EXPECT_EQ(Inside(decoder).currentBuffer(), held);
}

TEST_F(DecodeTest, ZeroCopyPictureIsTheLockedSurface) {
    const Bytes& stream = qstest::kAvcIntraPredicted;
    const auto units = AccessUnits(stream, false);
    Open(Mode::ZeroCopy);
    Decode(stream, units[0]);
    const Call call = Decode(stream, units[1]);
    ASSERT_EQ(call.kind, OUTPUT_KIND_SURFACE);
    ASSERT_NE(Inside(decoder).currentSurface(), nullptr);
    EXPECT_EQ(call.frame.plane0, Inside(decoder).currentSurfaceData().Y);
    EXPECT_EQ(call.frame.plane1, Inside(decoder).currentSurfaceData().UV);
    EXPECT_EQ(call.frame.pitch0, Inside(decoder).currentSurfaceData().Pitch);
    EXPECT_EQ(call.frame.width, 96u);
    EXPECT_EQ(call.frame.height, 64u);
    EXPECT_TRUE(winsim::IsSurfaceLocked(static_cast<IDirect3DSurface9*>(Inside(decoder).currentSurface()->Data.MemId)));
    OutputFrame frame;
    EXPECT_EQ(decoder->GetOutputBuffer(&frame, 2), -1);
}

// A stream whose crop window starts inside the picture: the host sees the
// window itself, in both modes and on both video-memory paths.
TEST_F(DecodeTest, CropWindowStartsAtItsOffset) {
    for (bool d3d11 : {false, true}) {
        for (Mode mode : {Mode::ZeroCopy, Mode::CopyOut}) {
            SCOPED_TRACE(std::string(d3d11 ? "d3d11 " : "d3d9 ") + (mode == Mode::CopyOut ? "copy-out" : "zero-copy"));
            winsim::Reset();
            qsemu::Reset();
            if (d3d11) {
                winsim::AdapterConfig intel;
                intel.listedByD3D9 = false;
                winsim::SetAdapters({intel});
            }
            const Pictures full = DecodeByUnits(mode, qstest::kAvcIntraPredicted);
            const Pictures cropped = DecodeByUnits(mode, qstest::kAvcCropTopLeft);
            ASSERT_EQ(full.size(), cropped.size());
            ASSERT_FALSE(full.empty());
            for (std::size_t p = 0; p < full.size(); ++p) {
                ASSERT_EQ(full[p].size(), 96u * 64 * 3 / 2);
                ASSERT_EQ(cropped[p].size(), 88u * 60 * 3 / 2);
                Bytes window;
                for (int row = 0; row < 60; ++row) {
                    const auto from = full[p].begin() + (row + 4) * 96 + 8;
                    window.insert(window.end(), from, from + 88);
                }
                for (int row = 0; row < 30; ++row) {
                    const auto from = full[p].begin() + 96 * 64 + (row + 2) * 96 + 8;
                    window.insert(window.end(), from, from + 88);
                }
                EXPECT_TRUE(cropped[p] == window) << "picture " << p;
            }
        }
    }
}

// Random pieces, on real decoding: the pictures are the same, in order.
TEST_F(DecodeTest, RandomPiecesDeliverTheSamePictures) {
    for (Mode mode : {Mode::ZeroCopy, Mode::CopyOut, Mode::Hevc}) {
        const Bytes& stream = mode == Mode::Hevc ? qstest::kHevc : qstest::kAvcBFrames;
        const Pictures expected = DecodeByUnits(mode, stream);
        ASSERT_FALSE(expected.empty());
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " seed " + std::to_string(seed));
            winsim::Reset();
            qsemu::Reset();
            qstest::RandomPieces pieces(seed, 0, 400);
            Open(mode);
            Pictures pictures;
            std::size_t sent = 0;
            std::size_t pending = 0;
            while (sent < stream.size()) {
                const std::size_t piece = pieces.Next(stream.size() - sent);
                sent += piece;
                // Until the decoder starts, a failed call's bytes go again.
                const Call call = Decode(stream.data() + pending, sent - pending);
                if (call.kind == kUnwritten) {
                    EXPECT_EQ(call.result, -1);
                    continue;
                }
                EXPECT_EQ(call.result, static_cast<std::int32_t>(sent - pending));
                pending = sent;
                if (call.kind != OUTPUT_KIND_NONE) {
                    pictures.push_back(VisiblePicture(call.frame));
                }
            }
            for (int i = 0; i < 40; ++i) {
                const Call call = Decode(nullptr, 0);
                if (call.kind == OUTPUT_KIND_NONE) {
                    break;
                }
                pictures.push_back(VisiblePicture(call.frame));
            }
            EXPECT_TRUE(pictures == expected) << pictures.size() << " of " << expected.size();
            Close();
        }
    }
}

}  // namespace

namespace {

// Which routine copies a copy-out picture, seen through the counting build of
// the copy routines: the streaming-load copy for surfaces in video memory
// (uncached on a real device), memcpy for system memory.
TEST_F(DecodeTest, CopyOutReadsVideoMemoryWithStreamingLoadsAndSystemMemoryWithMemcpy) {
    const struct {
        const char* name;
        bool d3d11;
        bool software;  // a software session decodes into system memory
        bool streaming;
    } rows[] = {
        {"direct3d9", false, false, true},
        {"direct3d11", true, false, true},
        {"system_memory", false, true, false},
    };
    const Bytes& stream = qstest::kAvcIntraPredicted;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Close();
        winsim::Reset();
        qsemu::Reset();
        winsim::AdapterConfig adapter;
        adapter.listedByD3D9 = !row.d3d11;
        winsim::SetAdapters({adapter});
        if (row.software) qsemu::SetImplementation(MFX_IMPL_SOFTWARE);
        mfxStatus status = MFX_ERR_UNSUPPORTED;
        // Built as the factories build it: they refuse a software session.
        decoder = new Orvane_QuickSync(kCodecAvc, true, &status);
        decoder->SetCopyOut(true);
        ASSERT_EQ(status, MFX_ERR_NONE);
        ASSERT_EQ(Inside(decoder).core().VideoMemory(), !row.software);

        const CopyRoutineCounts before = CopyRoutineUses();
        int pictures = 0;
        for (const auto& unit : AccessUnits(stream, false)) pictures += Decode(stream, unit).kind == OUTPUT_KIND_BUFFER;
        for (int i = 0; i < 8; ++i) pictures += Decode(nullptr, 0).kind == OUTPUT_KIND_BUFFER;
        ASSERT_GT(pictures, 0);
        const CopyRoutineCounts after = CopyRoutineUses();
        // Two planes per picture.
        EXPECT_EQ(after.streaming - before.streaming, row.streaming ? 2u * pictures : 0u);
        EXPECT_EQ(after.memcpy - before.memcpy, row.streaming ? 0u : 2u * pictures);
        EXPECT_EQ(after.other, before.other);
    }
}

}  // namespace
