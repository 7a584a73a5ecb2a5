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
// The runtime's entry points are wrapped in this executable (the core is
// linked statically), so that a forced status can be armed right at the
// k-th call of an entry; the wrapper forwards to the emulator.
#include "reliability_streams.h"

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

namespace {

using qsemu::Entry;
constexpr std::size_t kEntries = static_cast<std::size_t>(Entry::Count);

// Arms qsemu::ForceStatus for the k-th call of one entry point.
struct EntryFault {
    Entry entry = Entry::Count;
    std::uint64_t k = 0;
    mfxStatus status = MFX_ERR_UNKNOWN;
    std::array<std::uint64_t, kEntries> calls{};
    bool fired = false;
} g_fault;

void Enter(Entry entry) {
    const std::uint64_t n = ++g_fault.calls[static_cast<std::size_t>(entry)];
    if (entry == g_fault.entry && n == g_fault.k) {
        qsemu::ForceStatus(entry, g_fault.status, 1);
        g_fault.fired = true;
    }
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

const Scenario kScenarios[] = {
    {"avc_zerocopy_d3d9", false, false, false}, {"avc_zerocopy_d3d11", false, false, true},
    {"avc_copyout_d3d9", false, true, false},   {"avc_copyout_d3d11", false, true, true},
    {"hevc_zerocopy_d3d9", true, false, false}, {"hevc_zerocopy_d3d11", true, false, true},
};

// Access units fed in the recorded part of a run, then calls of length 0.
constexpr std::size_t kUnits = 6;
constexpr int kEmptyCalls = 3;
constexpr int kDrainCalls = 12;  // after the end marker: more than the decoder can hold
constexpr std::int32_t kUnwritten = 0x7EADBEEF;

// Where an injected failure showed, for the figures.
enum class Outcome { NullFactory, DecodeFailed, Tolerated, InDestroy, NotReached };

struct RunResult {
    bool created = false;
    int pictures = 0;
    int failedCalls = 0;
    bool failedAfterStart = false;   // -1 with outputKind written
    bool recovered = false;          // a picture after the first failed call
    int picturesAfterFailure = 0;
    bool firedBeforeDestroy = false;
};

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

class FaultSweep : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        stream_ = qsrel::LoadTiny(GetParam().hevc);
        ASSERT_GT(stream_.units.size(), kUnits + 3) << "test stream missing in " << QS_RELIABILITY_STREAMS;
        for (const std::string& m : stream_.md5s) md5s_.insert(m);
    }
    void TearDown() override {
        winsim::Reset();
        qsemu::Reset();
        g_fault = EntryFault{};
    }

    void CheckPicture(const OutputFrame& frame) {
        EXPECT_TRUE(md5s_.count(qsrel::PictureMd5(frame))) << "a picture that FFmpeg did not decode";
    }

    // One run as a host following the contract: before the decoder has
    // started, the bytes of a failed call are sent again with the next piece.
    // `faultFired` tells when the armed failure has happened, so that the
    // run can show recovery with more of the stream once it has.
    template <typename FiredFn>
    RunResult RunOnce(FiredFn faultFired) {
        const Scenario& s = GetParam();
        RunResult run;
        DecoderContext* decoder = Create(s);
        if (!decoder) return run;
        run.created = true;

        struct Kept {
            void* owner;
            OutputBufferRelease release;
            OutputFrame picture;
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
            ASSERT_TRUE(result == static_cast<std::int32_t>(piece.size()) || result == -1) << result;
            if (result == -1) {
                ++run.failedCalls;
                if (kind == kUnwritten) {
                    resend = piece;
                } else {
                    run.failedAfterStart = true;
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
            if (!s.copyOut) {
                CheckPicture(frame);
                return;
            }
            ASSERT_EQ(decoder->GetOutputBuffer(&frame, 2), 0);
            kept.push_back(Kept{frame.owner, frame.release, frame});
            // Keep two; give back the older ones, the newest last.
            if (kept.size() > 2) {
                CheckPicture(kept.front().picture);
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
            CheckPicture(kept.front().picture);
            kept.front().release(kept.front().owner);
            kept.erase(kept.begin());
        }
        run.firedBeforeDestroy = faultFired();
        decoder->Destroy();
        // The newest picture outlives the decoder object.
        for (Kept& k : kept) {
            CheckPicture(k.picture);
            k.release(k.owner);
        }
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
    std::set<std::string> md5s_;
};

TEST_P(FaultSweep, EveryInjectedFailureGivesTheDocumentedResultAndLeavesNothing) {
    const Scenario& s = GetParam();

    // The recording.
    ResetMachine(s);
    const RunResult baseline = RunOnce([] { return false; });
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
    auto sweepOne = [&](const std::string& what, auto arm, auto fired) {
        SCOPED_TRACE(what);
        ResetMachine(s);
        arm();
        const RunResult run = RunOnce(fired);
        if (!fired()) {
            ++outcomes[Outcome::NotReached];  // a call count that depends on timing (polling)
        } else if (!run.created) {
            ++outcomes[Outcome::NullFactory];
        } else if (run.failedCalls) {
            ++outcomes[Outcome::DecodeFailed];
            EXPECT_TRUE(run.recovered) << "no picture after the failed call";
        } else if (!run.firedBeforeDestroy) {
            ++outcomes[Outcome::InDestroy];
        } else {
            ++outcomes[Outcome::Tolerated];
        }
        if (run.created) {
            EXPECT_GT(run.pictures, 0) << "a decoder object that never decodes";
        }
        if (std::getenv("QS_SWEEP_VERBOSE")) {
            std::printf("[ case     ] %s: %s, %d failed calls, %d pictures\n", what.c_str(),
                        !fired() ? "not reached" : !run.created ? "null factory" : run.failedCalls ? "Decode -1" : !run.firedBeforeDestroy ? "in Destroy" : "tolerated",
                        run.failedCalls, run.pictures);
        }
        CheckNothingLeft(what);
    };

    std::size_t cases = 0;
    for (const auto& [opName, count] : platform) {
        const std::string op = opName;
        for (std::uint64_t k = 1; k <= count; ++k, ++cases) {
            sweepOne(
                op + " #" + std::to_string(k), [&] { winsim::InjectFault(op, static_cast<unsigned>(k), E_FAIL); },
                [&] { return winsim::CallCount(op) >= k; });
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
                sweepOne(
                    std::string(qsemu::EntryName(entry)) + " #" + std::to_string(k) + " " + statusName,
                    [&] {
                        g_fault.entry = entry;
                        g_fault.k = k;
                        g_fault.status = status;
                    },
                    [] { return g_fault.fired; });
            }
        }
    }
    std::printf("[ sweep    ] %s: %zu cases (%zu platform operations, %zu runtime entry points): "
                "%d null factory, %d Decode -1 then recovered, %d tolerated, %d in Destroy, %d not reached\n",
                s.name, cases, platform.size(), runtime.size(), outcomes[Outcome::NullFactory],
                outcomes[Outcome::DecodeFailed], outcomes[Outcome::Tolerated], outcomes[Outcome::InDestroy],
                outcomes[Outcome::NotReached]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
