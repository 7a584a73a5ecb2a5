// Every failure the simulated platform and the emulated runtime can inject,
// at every call of a recorded run. The run (create through a factory, decode
// the first access units of a tiny stream, end it with its end marker and
// drain it, take and release copy-out references, Destroy, release the last
// one after Destroy) is recorded once
// per scenario; then for every operation it called and every call index
// 1..count, it runs again with that call failing. Whatever fails, the host
// must get a documented result, pictures must stay right, decoding must
// come back after a failed call (at the latest with the stream's sequence
// header sent again), and after Destroy nothing may be left.
//
// A case arms its failure for the k-th call of one platform operation
// (winsim::ArmFault) or runtime entry point (qsemu::ArmFault) and knows from
// FaultsFired whether the run reached it. The runtime's entry points are
// wrapped in this executable (the core is linked statically) so that the
// recording knows the phase of the run in which each call was made; the
// wrapper forwards to the emulator.
#include "orvane_quicksync.h"
#include "reliability_streams.h"
#include "qstest/peers.h"
#include "qstest/test_names.h"

#include <mfxplugin.h>
#include <mfxvideo.h>
#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <sstream>

namespace {

using qsemu::Entry;
constexpr std::size_t kEntries = static_cast<std::size_t>(Entry::Count);

// The runtime fault of the current case, and the calls of each entry point
// in the current run.
struct EntryFault {
    Entry entry = Entry::Count;
    mfxStatus status = MFX_ERR_UNKNOWN;
    std::array<std::uint64_t, kEntries> calls{};
} g_fault;

// Where the host is in a run: creating the object, in its n-th Decode call
// (0-based), destroying it, or releasing the buffers it outlived.
constexpr int kPhaseFactory = -1;
constexpr int kPhaseDestroy = 1 << 20;
constexpr int kPhaseAfterDestroy = kPhaseDestroy + 1;
int g_phase = kPhaseFactory;
// The phase of every runtime call of the recording, per entry point.
std::array<std::vector<int>, kEntries> g_entryPhases;
bool g_recording = false;

void Enter(Entry entry) {
    ++g_fault.calls[static_cast<std::size_t>(entry)];
    if (g_recording) g_entryPhases[static_cast<std::size_t>(entry)].push_back(g_phase);
}

template <typename F>
F Next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "fault sweep: no %s after this executable\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

#define QS_FORWARD(entry, name, params, args)                                  \
    extern "C" mfxStatus MFX_CDECL name params {                               \
        static const auto next = Next<mfxStatus(MFX_CDECL*) params>(#name);    \
        Enter(Entry::entry);                                                   \
        return next args;                                                      \
    }

QS_FORWARD(Init, MFXInit, (mfxIMPL impl, mfxVersion* ver, mfxSession* session), (impl, ver, session))
QS_FORWARD(Init, MFXInitEx, (mfxInitParam par, mfxSession* session), (par, session))
QS_FORWARD(Close, MFXClose, (mfxSession session), (session))
QS_FORWARD(QueryIMPL, MFXQueryIMPL, (mfxSession session, mfxIMPL* impl), (session, impl))
QS_FORWARD(QueryVersion, MFXQueryVersion, (mfxSession session, mfxVersion* version), (session, version))
QS_FORWARD(SetFrameAllocator, MFXVideoCORE_SetFrameAllocator, (mfxSession session, mfxFrameAllocator* allocator),
           (session, allocator))
QS_FORWARD(SetHandle, MFXVideoCORE_SetHandle, (mfxSession session, mfxHandleType type, mfxHDL hdl),
           (session, type, hdl))
QS_FORWARD(GetHandle, MFXVideoCORE_GetHandle, (mfxSession session, mfxHandleType type, mfxHDL* hdl),
           (session, type, hdl))
QS_FORWARD(SyncOperation, MFXVideoCORE_SyncOperation, (mfxSession session, mfxSyncPoint syncp, mfxU32 wait),
           (session, syncp, wait))
QS_FORWARD(UserLoad, MFXVideoUSER_Load, (mfxSession session, const mfxPluginUID* uid, mfxU32 version),
           (session, uid, version))
QS_FORWARD(UserUnLoad, MFXVideoUSER_UnLoad, (mfxSession session, const mfxPluginUID* uid), (session, uid))
QS_FORWARD(DecodeHeader, MFXVideoDECODE_DecodeHeader, (mfxSession session, mfxBitstream* bs, mfxVideoParam* par),
           (session, bs, par))
QS_FORWARD(QueryIOSurf, MFXVideoDECODE_QueryIOSurf,
           (mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request), (session, par, request))
QS_FORWARD(DecodeInit, MFXVideoDECODE_Init, (mfxSession session, mfxVideoParam* par), (session, par))
QS_FORWARD(DecodeClose, MFXVideoDECODE_Close, (mfxSession session), (session))
QS_FORWARD(DecodeFrameAsync, MFXVideoDECODE_DecodeFrameAsync,
           (mfxSession session, mfxBitstream* bs, mfxFrameSurface1* surface_work, mfxFrameSurface1** surface_out,
            mfxSyncPoint* syncp),
           (session, bs, surface_work, surface_out, syncp))
QS_FORWARD(GetVideoParam, MFXVideoDECODE_GetVideoParam, (mfxSession session, mfxVideoParam* par), (session, par))

namespace {

struct Scenario {
    const char* name;
    bool hevc;
    bool copyOut;
    bool d3d11;
};
void PrintTo(const Scenario& c, std::ostream* os) { qstest::PrintName(c, os); }

const Scenario kScenarios[] = {
    {"avc_zerocopy_d3d9", false, false, false}, {"avc_zerocopy_d3d11", false, false, true},
    {"avc_copyout_d3d9", false, true, false},   {"avc_copyout_d3d11", false, true, true},
    {"hevc_zerocopy_d3d9", true, false, false}, {"hevc_zerocopy_d3d11", true, false, true},
};

// Access units fed in the recorded part of a run, then calls of length 0.
constexpr std::size_t kUnits = 6;
constexpr int kEmptyCalls = 3;
constexpr int kMarkerCall = static_cast<int>(kUnits) + kEmptyCalls;  // index of the call with the end marker
constexpr int kDrainCalls = 12;  // after the end marker: more than the decoder can hold
constexpr std::int32_t kUnwritten = 0x7EADBEEF;

// Where an injected failure showed, for the figures.
enum class Outcome { NullFactory, DecodeFailed, Tolerated, InDestroy, NotReached };

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::NullFactory: return "null factory";
        case Outcome::DecodeFailed: return "Decode -1, then recovers";
        case Outcome::Tolerated: return "no visible effect";
        case Outcome::InDestroy: return "in Destroy";
        case Outcome::NotReached: return "not reached";
    }
    return "?";
}

struct RunResult {
    bool created = false;
    int pictures = 0;
    int failedCalls = 0;
    int firstFailedCall = -1;        // index of the first call that returned -1
    bool failedAfterStart = false;   // -1 with outputKind written
    bool recovered = false;          // a picture after the first failed call
    int picturesAfterFailure = 0;
    bool firedBeforeDestroy = false;
    // Position in FFmpeg's display order of each delivered picture (-1: a
    // picture FFmpeg does not decode).
    std::vector<int> positions;
    // A call that closed the decoder kept bytes before the next sequence header.
    std::string keptRefusedBytes;
    // Pictures delivered before the first call that stopped the decoder
    // (closed it, or left it giving out only what it held); -1: none did.
    int picturesBeforeRefusal = -1;
};

std::string PositionsText(const RunResult& run) {
    std::ostringstream text;
    text << "; FFmpeg's positions of the pictures:";
    for (int p : run.positions) text << ' ' << p;
    return text.str();
}

// The operation counts of the platform at the end of each phase of the
// recording, in order.
std::vector<std::pair<int, std::map<std::string, std::uint64_t>>> g_platformAtPhaseEnd;

void EndPhase(int next) {
    if (g_recording) {
        std::map<std::string, std::uint64_t> counts;
        for (const std::string& op : winsim::CalledOperations()) counts[op] = winsim::CallCount(op);
        g_platformAtPhaseEnd.emplace_back(g_phase, std::move(counts));
    }
    g_phase = next;
}

int PlatformPhase(const std::string& op, std::uint64_t k) {
    for (const auto& [phase, counts] : g_platformAtPhaseEnd) {
        const auto it = counts.find(op);
        if (it != counts.end() && it->second >= k) return phase;
    }
    return kPhaseAfterDestroy;
}

// True when the queue is what a refusal may leave: nothing, the last bytes
// of a possible start code, or a sequence header first.
bool StartsAtSequenceHeader(const Orvane_QuickSync& decoder, bool hevc) {
    std::vector<std::uint8_t> q;
    for (const PendingBytes& e : Inside(decoder).pendingInput()) q.insert(q.end(), e.begin(), e.end());
    if (q.size() <= 3) return true;
    std::size_t at = 0;
    while (at < q.size() && q[at] == 0) ++at;
    if (at < 2 || at + 1 >= q.size() || q[at] != 1) return false;
    const unsigned type = hevc ? (q[at + 1] >> 1) & 0x3F : q[at + 1] & 0x1F;
    return hevc ? type == 32 || type == 33 : type == 7;
}

void ResetMachine(const Scenario& s) {
    winsim::Reset();
    qsemu::Reset();
    winsim::AdapterConfig adapter;
    adapter.listedByD3D9 = !s.d3d11;
    winsim::SetAdapters({adapter});
    g_fault = EntryFault{};
}

DecoderContext* Create(const Scenario& s) {
    if (s.hevc) return GetOrvane_QuickSync_HEVC();
    return s.copyOut ? GetOrvane_QuickSync1() : GetOrvane_QuickSync();
}

// What a failure does, by where it lands: by default the factory returns
// null, or the Decode call in which it happens returns -1 and later calls
// recover, or it shows in Destroy. The plug-in is built to go on past some
// failures (Absorbed: the host sees nothing). A failed UnlockRect leaves the
// simulated surface locked, so a later picture of that surface can fail
// (AbsorbedOrLater): the picture whose unlock failed is still delivered.
// AbsorbedEarlyEnd: no call fails, and the pictures are the recording's
// first ones (a drain that the runtime ends early).
enum class Effect { Default, Absorbed, AbsorbedOrLater, AbsorbedEarlyEnd };

Effect PlatformFailureEffect(const Scenario& s, const std::string& op, int landed) {
    // Operations without a result code: nothing to act on.
    if (op == "CopySubresourceRegion" || op == "Unmap" || op == "GetVersion" || op == "Sleep" ||
        op == "OutputDebugStringA" || op == "SetMultithreadProtected" || (op == "GetDesc" && s.d3d11)) {
        return Effect::Absorbed;
    }
    if (op == "UnlockRect") return Effect::AbsorbedOrLater;
    // The factory's probe for an adapter that Direct3D 9 lists: without it,
    // the object takes the Direct3D 11 path.
    if (landed == kPhaseFactory && (op == "Direct3DCreate9" || op == "GetAdapterCount" || op == "GetAdapterIdentifier")) {
        return Effect::Absorbed;
    }
    return Effect::Default;
}

Effect RuntimeAnswerEffect(const Scenario& s, Entry entry, mfxStatus status, int landed) {
    switch (status) {
        case MFX_ERR_MORE_SURFACE:
        case MFX_WRN_VIDEO_PARAM_CHANGED:
        case MFX_WRN_INCOMPATIBLE_VIDEO_PARAM:
        case MFX_ERR_MORE_DATA:  // the header or the picture waits for more bytes
            // In the drain it means that no picture is left.
            return entry == Entry::DecodeFrameAsync && landed >= kMarkerCall ? Effect::AbsorbedEarlyEnd
                                                                             : Effect::Absorbed;
        case MFX_WRN_DEVICE_BUSY:  // retried by DecodeFrameAsync's loop; a sync point that is busy has failed
            return entry == Entry::DecodeFrameAsync ? Effect::Absorbed : Effect::Default;
        case MFX_WRN_PARTIAL_ACCELERATION:  // a software session is no hardware decoder
            return entry == Entry::Init ? Effect::Default : Effect::Absorbed;
        default:
            break;
    }
    // A decoder that fails to close at the end of its stream is not used
    // again: the object goes on.
    if (entry == Entry::DecodeClose) return Effect::Absorbed;
    // The version only selects features for AVC; HEVC needs it to load its
    // decoder plug-in.
    if (entry == Entry::QueryVersion) return s.hevc ? Effect::Default : Effect::Absorbed;
    // The adapter number of a session that cannot say is only used to find
    // the Direct3D 9 adapter.
    if (entry == Entry::QueryIMPL && landed != kPhaseFactory && s.d3d11) return Effect::Absorbed;
    return Effect::Default;
}

class FaultSweep : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        stream_ = qsrel::LoadTiny(GetParam().hevc);
        ASSERT_GT(stream_.units.size(), kUnits + 3) << "test stream missing in " << QS_RELIABILITY_STREAMS;
    }
    void TearDown() override {
        winsim::Reset();
        qsemu::Reset();
        g_fault = EntryFault{};
    }

    int Position(const OutputFrame& frame) {
        const std::string md5 = qsrel::PictureMd5(frame);
        const auto it = std::find(stream_.md5s.begin(), stream_.md5s.end(), md5);
        EXPECT_TRUE(it != stream_.md5s.end()) << "a picture that FFmpeg did not decode";
        return it == stream_.md5s.end() ? -1 : static_cast<int>(it - stream_.md5s.begin());
    }

    // One run as a host following the contract: before the decoder has
    // started, the bytes of a failed call are sent again with the next piece.
    // `faultFired` tells when the armed failure has happened, so that the
    // run can show recovery with more of the stream once it has.
    template <typename FiredFn>
    RunResult RunOnce(FiredFn faultFired) {
        const Scenario& s = GetParam();
        RunResult run;
        g_phase = kPhaseFactory;
        DecoderContext* decoder = Create(s);
        int callIndex = 0;
        EndPhase(callIndex);
        if (!decoder) return run;
        run.created = true;

        struct Kept {
            void* owner;
            OutputBufferRelease release;
            OutputFrame picture;
            int position;
        };
        std::vector<Kept> kept;
        std::vector<std::uint8_t> resend;
        auto call = [&](const std::uint8_t* data, std::size_t size) {
            std::vector<std::uint8_t> piece = resend;
            piece.insert(piece.end(), data, data + size);
            resend.clear();
            OutputFrame frame{};
            std::int32_t kind = kUnwritten;
            const InputData input{piece.empty() ? nullptr : piece.data(), static_cast<std::uint32_t>(piece.size())};
            const std::int32_t result = decoder->Decode(&frame, &kind, &input);
            const int thisCall = callIndex;
            EndPhase(++callIndex);
            ASSERT_TRUE(result == static_cast<std::int32_t>(piece.size()) || result == -1) << result;
            if (result == -1) {
                if (run.firstFailedCall < 0) run.firstFailedCall = thisCall;
                ++run.failedCalls;
                if (kind == kUnwritten) {
                    resend = piece;
                } else {
                    run.failedAfterStart = true;
                }
                const auto* object = static_cast<const Orvane_QuickSync*>(decoder);
                if (!Inside(*object).decoderReady() && !StartsAtSequenceHeader(*object, s.hevc) &&
                    run.keptRefusedBytes.empty()) {
                    run.keptRefusedBytes = "call " + std::to_string(thisCall);
                }
                if (!Inside(*object).decoderReady() && run.picturesBeforeRefusal < 0) {
                    run.picturesBeforeRefusal = run.pictures;
                }
                return;
            }
            ASSERT_NE(kind, kUnwritten) << "a successful call left outputKind unwritten";
            if (kind == OUTPUT_KIND_NONE) return;
            ASSERT_EQ(kind, s.copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE);
            ++run.pictures;
            if (run.failedCalls) {
                run.recovered = true;
                ++run.picturesAfterFailure;
            }
            run.positions.push_back(Position(frame));
            if (!s.copyOut) return;
            ASSERT_EQ(decoder->GetOutputBuffer(&frame, 2), 0);
            kept.push_back(Kept{frame.owner, frame.release, frame, run.positions.back()});
            // Keep two; give back the older ones, the newest last. A kept
            // copy must still be its picture when it is given back.
            if (kept.size() > 2) {
                EXPECT_EQ(Position(kept.front().picture), kept.front().position) << "a kept copy changed";
                kept.front().release(kept.front().owner);
                kept.erase(kept.begin());
            }
        };

        // The stream's end marker, so that the drain, the decoder's close and
        // the start of the next stream are swept too.
        const std::vector<std::uint8_t> endOfStream =
            s.hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, 0x4A, 0x01} : std::vector<std::uint8_t>{0, 0, 0, 1, 0x0B};
        for (std::size_t u = 0; u < kUnits; ++u) call(stream_.bytes.data() + stream_.units[u].first, stream_.units[u].second);
        for (int e = 0; e < kEmptyCalls; ++e) call(nullptr, 0);
        call(endOfStream.data(), endOfStream.size());
        for (int e = 0; e < kDrainCalls; ++e) call(nullptr, 0);
        if (run.failedCalls && faultFired()) {
            // The failure is behind us: decoding must come back, at the
            // latest with the whole stream sent again (a runtime failure
            // drops the input up to the next sequence header, and after the
            // marker a new stream starts).
            for (std::size_t u = kUnits; u < stream_.units.size(); ++u)
                call(stream_.bytes.data() + stream_.units[u].first, stream_.units[u].second);
            for (std::size_t u = 0; u < stream_.units.size(); ++u)
                call(stream_.bytes.data() + stream_.units[u].first, stream_.units[u].second);
            call(endOfStream.data(), endOfStream.size());
            for (int e = 0; e < kDrainCalls; ++e) call(nullptr, 0);
        }

        if (!kept.empty()) {
            EXPECT_EQ(Position(kept.front().picture), kept.front().position) << "a kept copy changed";
            kept.front().release(kept.front().owner);
            kept.erase(kept.begin());
        }
        run.firedBeforeDestroy = faultFired();
        EndPhase(kPhaseDestroy);
        decoder->Destroy();
        EndPhase(kPhaseAfterDestroy);
        // The newest picture outlives the decoder object.
        for (Kept& k : kept) {
            EXPECT_EQ(Position(k.picture), k.position) << "a kept copy changed after Destroy";
            k.release(k.owner);
        }
        EndPhase(kPhaseAfterDestroy + 1);
        return run;
    }

    // After every run: nothing of the platform or the runtime is left. A
    // failed MFXClose leaves its session to the runtime; close it here so
    // that the next case starts clean, and check the rest.
    void CheckNothingLeft(const std::string& what) {
        if (g_fault.entry == Entry::Close && g_fault.status != MFX_WRN_PARTIAL_ACCELERATION &&
            qsemu::LiveSessions() > 0) {
            for (const qsemu::CallRecord& c : qsemu::Calls(Entry::Close)) {
                if (c.result != MFX_ERR_NONE) MFXClose(c.session);
            }
        }
        EXPECT_EQ(winsim::LiveObjects(), 0) << what << ": " << winsim::DescribeLiveObjects();
        EXPECT_EQ(qsemu::LiveSessions(), 0) << what;
        EXPECT_EQ(qsemu::HeldSurfaces(), 0) << what;
        EXPECT_EQ(winsim::LiveAlignedBlocks(), 0) << what;
    }

    qsrel::TinyStream stream_;
};

TEST_P(FaultSweep, EveryInjectedFailureGivesTheDocumentedResultAndLeavesNothing) {
    const Scenario& s = GetParam();

    // The recording.
    ResetMachine(s);
    for (auto& phases : g_entryPhases) phases.clear();
    g_platformAtPhaseEnd.clear();
    g_recording = true;
    const RunResult baseline = RunOnce([] { return false; });
    g_recording = false;
    ASSERT_TRUE(baseline.created);
    ASSERT_GT(baseline.pictures, 0);
    ASSERT_EQ(baseline.failedCalls, 0);
    CheckNothingLeft("recording");
    std::vector<std::pair<std::string, std::uint64_t>> platform;
    for (const std::string& op : winsim::CalledOperations()) platform.emplace_back(op, winsim::CallCount(op));
    std::vector<std::pair<Entry, std::uint64_t>> runtime;
    for (std::size_t e = 0; e < kEntries; ++e) {
        const Entry entry = static_cast<Entry>(e);
        ASSERT_EQ(qsemu::CallCount(entry), g_fault.calls[e]) << qsemu::EntryName(entry);
        if (g_fault.calls[e]) runtime.emplace_back(entry, g_fault.calls[e]);
    }

    std::map<Outcome, int> outcomes;
    // `landed`: the phase of the recording in which the failing call was
    // made; `absorbed`: the plug-in is built to go on past this failure.
    auto sweepOne = [&](const std::string& what, int landed, Effect effect, auto arm, auto fired) {
        const bool absorbed = effect != Effect::Default;
        SCOPED_TRACE(what);
        ResetMachine(s);
        arm();
        const RunResult run = RunOnce(fired);
        Outcome actual = Outcome::Tolerated;
        if (!fired()) {
            actual = Outcome::NotReached;  // a call count that depends on timing (polling)
        } else if (!run.created) {
            actual = Outcome::NullFactory;
        } else if (run.failedCalls) {
            actual = Outcome::DecodeFailed;
        } else if (!run.firedBeforeDestroy) {
            actual = Outcome::InDestroy;
        }
        ++outcomes[actual];
        const Outcome expected = landed == kPhaseFactory  ? (absorbed ? Outcome::Tolerated : Outcome::NullFactory)
                                 : landed >= kPhaseDestroy ? Outcome::InDestroy
                                 : absorbed               ? Outcome::Tolerated
                                                          : Outcome::DecodeFailed;
        // A copy is unlocked in the call that hands it out, a zero-copy
        // picture at the start of the next call.
        const bool laterFailure = effect == Effect::AbsorbedOrLater && actual == Outcome::DecodeFailed &&
                                  run.firstFailedCall >= landed + (s.copyOut ? 1 : 0);
        if (actual != Outcome::NotReached && !laterFailure) {
            EXPECT_EQ(OutcomeName(actual), std::string(OutcomeName(expected)))
                << "the failure landed in " << (landed == kPhaseFactory ? "the factory" : landed >= kPhaseDestroy ? "Destroy" : "Decode call " + std::to_string(landed));
        }
        if (run.created) {
            EXPECT_GT(run.pictures, 0) << "a decoder object that never decodes";
        }
        EXPECT_EQ(run.keptRefusedBytes, "") << "a call that closed the decoder kept bytes before the next sequence header";
        switch (actual) {
            case Outcome::DecodeFailed: {
                EXPECT_TRUE(run.recovered) << "no picture after the failed call";
                // The surface stays locked: what it costs later is the
                // platform's, not the plug-in's.
                if (laterFailure) break;
                {
                    EXPECT_EQ(run.firstFailedCall, landed) << "not the call in which the failure landed";
                }
                // The recording's order from the first picture (the first
                // stream is cut at the end marker, so its last pictures need
                // not be consecutive), with at most one picture lost (a
                // failed hand-out) and at most one new start at the first
                // picture (where the host sends the stream again, or
                // earlier, from the stream's next sequence header), FFmpeg's
                // order from there. After a refusal the pictures the decoder
                // held come out first, still in the recording's order; the
                // ones of the bytes it dropped leave a gap.
                int lost = 0;
                int restarts = 0;
                std::size_t inRecording = 0;  // index in the recording of the next expected picture
                for (std::size_t i = 0; i < run.positions.size(); ++i) {
                    const int p = run.positions[i];
                    const int previous = i == 0 ? -1 : run.positions[i - 1];
                    const std::vector<int>& recording = baseline.positions;
                    const bool recorded = restarts == 0;
                    const bool salvaged = run.picturesBeforeRefusal >= 0 &&
                                          static_cast<int>(i) >= run.picturesBeforeRefusal;
                    const auto later = std::find(recording.begin() + static_cast<std::ptrdiff_t>(
                                                                         std::min(inRecording, recording.size())),
                                                 recording.end(), p);
                    if (recorded && inRecording < recording.size() && p == recording[inRecording]) {
                        ++inRecording;
                    } else if (recorded && salvaged && p != 0 && later != recording.end()) {
                        inRecording = static_cast<std::size_t>(later - recording.begin()) + 1;
                    } else if (recorded && inRecording + 1 < recording.size() && p == recording[inRecording + 1]) {
                        ++lost;
                        inRecording += 2;
                    } else if (p == previous + 1) {
                        inRecording = recording.size();  // the stream went on uncut
                    } else if (p == previous + 2) {
                        ++lost;
                        inRecording = recording.size();
                    } else if (p == 0) {
                        ++restarts;
                    } else {
                        ADD_FAILURE() << "picture " << i << " is FFmpeg's " << p << " after its " << previous
                                      << PositionsText(run);
                    }
                }
                EXPECT_LE(lost, 1) << "more pictures lost than the failure explains" << PositionsText(run);
                EXPECT_LE(restarts, 1) << "pictures repeated" << PositionsText(run);
                break;
            }
            case Outcome::Tolerated:
            case Outcome::InDestroy:
            case Outcome::NotReached:
                if (effect == Effect::AbsorbedEarlyEnd) {
                    EXPECT_LE(run.positions.size(), baseline.positions.size());
                    EXPECT_TRUE(std::equal(run.positions.begin(), run.positions.end(), baseline.positions.begin()))
                        << "a drain ended early gave other pictures than the recording's first ones"
                        << PositionsText(run);
                    break;
                }
                EXPECT_EQ(run.positions, baseline.positions) << "pictures differ from the run without the failure"
                                                             << PositionsText(run);
                break;
            case Outcome::NullFactory:
                break;
        }
        if (std::getenv("QS_SWEEP_VERBOSE")) {
            std::printf("[ case     ] %s: %s (expected %s), %d failed calls, %d pictures\n", what.c_str(),
                        OutcomeName(actual), OutcomeName(expected), run.failedCalls, run.pictures);
        }
        CheckNothingLeft(what);
    };

    std::size_t cases = 0;
    for (const auto& [opName, count] : platform) {
        const std::string op = opName;
        for (std::uint64_t k = 1; k <= count; ++k, ++cases) {
            const int landed = PlatformPhase(op, k);
            sweepOne(
                op + " #" + std::to_string(k), landed, PlatformFailureEffect(s, op, landed),
                [&] { winsim::ArmFault(op, static_cast<unsigned>(k), E_FAIL); },
                [&] { return winsim::FaultsFired(op) > 0; });
        }
    }
    // An error everywhere, and the other answers each entry point can give
    // that the plug-in treats apart from errors.
    struct Answer {
        mfxStatus status;
        const char* name;
        std::vector<Entry> entries;  // empty: every entry point
    };
    const Answer answers[] = {
        {MFX_ERR_UNKNOWN, "MFX_ERR_UNKNOWN", {}},
        {MFX_ERR_MORE_DATA, "MFX_ERR_MORE_DATA", {Entry::DecodeHeader, Entry::DecodeFrameAsync}},
        {MFX_ERR_MORE_SURFACE, "MFX_ERR_MORE_SURFACE", {Entry::DecodeFrameAsync}},
        {MFX_WRN_DEVICE_BUSY, "MFX_WRN_DEVICE_BUSY", {Entry::DecodeFrameAsync, Entry::SyncOperation}},
        {MFX_WRN_IN_EXECUTION, "MFX_WRN_IN_EXECUTION", {Entry::SyncOperation}},
        {MFX_WRN_VIDEO_PARAM_CHANGED, "MFX_WRN_VIDEO_PARAM_CHANGED", {Entry::DecodeFrameAsync}},
        {MFX_WRN_PARTIAL_ACCELERATION, "MFX_WRN_PARTIAL_ACCELERATION",
         {Entry::Init, Entry::DecodeHeader, Entry::QueryIOSurf, Entry::DecodeInit}},
        {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, "MFX_WRN_INCOMPATIBLE_VIDEO_PARAM", {Entry::QueryIOSurf, Entry::DecodeInit}},
    };
    for (const auto& [entryValue, count] : runtime) {
        const Entry entry = entryValue;
        for (const Answer& answer : answers) {
            if (!answer.entries.empty() &&
                std::find(answer.entries.begin(), answer.entries.end(), entry) == answer.entries.end()) {
                continue;
            }
            const mfxStatus status = answer.status;
            const char* statusName = answer.name;
            for (std::uint64_t k = 1; k <= count; ++k, ++cases) {
                const int landed = g_entryPhases[static_cast<std::size_t>(entry)][k - 1];
                sweepOne(
                    std::string(qsemu::EntryName(entry)) + " #" + std::to_string(k) + " " + statusName, landed,
                    RuntimeAnswerEffect(s, entry, status, landed),
                    [&] {
                        g_fault.entry = entry;
                        g_fault.status = status;
                        qsemu::ArmFault(entry, static_cast<unsigned>(k), status);
                    },
                    [&] { return qsemu::FaultsFired(entry) > 0; });
            }
        }
    }
    std::printf("[ sweep    ] %s: %zu cases (%zu platform operations, %zu runtime entry points): "
                "%d null factory, %d Decode -1 then recovered, %d tolerated, %d in Destroy, %d not reached\n",
                s.name, cases, platform.size(), runtime.size(), outcomes[Outcome::NullFactory],
                outcomes[Outcome::DecodeFailed], outcomes[Outcome::Tolerated], outcomes[Outcome::InDestroy],
                outcomes[Outcome::NotReached]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, testing::ValuesIn(kScenarios), qstest::ByName);

}  // namespace
