// The core's allocator choice and pool of decode surfaces, on the emulated
// runtime: the system-memory path through a software session (which the
// factories never hand out), the two video-memory paths through hardware
// sessions.
#include "allocation_fault.h"
#include "quicksyncdecoder.h"
#include "spine_test_support.h"
#include "sysmem_allocator.h"
#include "qstest/peers.h"

#include <mfxvideo++.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qstest::MachineTest;

// What a header parse reports for a progressive 4:2:0 stream.
mfxVideoParam StreamParams(mfxU16 width, mfxU16 height) {
    mfxVideoParam params;
    // Zeroing leaves IOPattern at 0. The retry tests depend on that: a pattern found after Build
    // was then written by the core and not by this helper.
    std::memset(&params, 0, sizeof params);
    params.mfx.CodecId = MFX_CODEC_AVC;
    mfxFrameInfo& info = params.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // Width and Height take the picture size as given, without alignment, so a row such as
    // 1366x768 also exercises the core's own rounding.
    info.Width = width;
    info.Height = height;
    info.CropW = width;
    info.CropH = height;
    info.FrameRateExtN = 25;
    info.FrameRateExtD = 1;
    return params;
}

// Rounds up to a multiple of 32: 1366 + 31 = 1397, and clearing the low five bits gives 1376,
// while 1920 stays 1920. The 16-bit width is promoted to int before the addition, so the sum
// cannot wrap.
mfxI32 RoundedWidth(const mfxVideoParam& params) {
    return (params.mfx.FrameInfo.Width + 31) & ~31;
}

// The tests compare the debug output with this text as a whole, tabs and newlines included. The
// line number is part of it, so the numbers passed in must follow when the traced statements move
// in the core's source.
std::string TraceLine(mfxStatus status, int line) {
    return "\nReturn on error: error code " + std::to_string(status) + ",\tsrc/quicksyncdecoder\t" +
           std::to_string(line) + "\n\n";
}

// A system-memory allocator that keeps what the core asked of it.
class RecordingAllocator : public SysMemFrameAllocator {
public:
    // With the default null pointer releases go uncounted, and the allocator still records its
    // requests.
    explicit RecordingAllocator(int* releaseCount = nullptr) : releaseCount(releaseCount) {}
    mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
        // The request is copied before the base class sees it, so the record shows what the core
        // asked for even if the allocation then fails or the request is changed.
        requests.push_back(*request);
        return SysMemFrameAllocator::AllocateFrames(request, response);
    }
    mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override {
        // Counts calls, not successes: the counter goes up before the base class has released
        // anything.
        if (releaseCount) {
            ++*releaseCount;
        }
        return SysMemFrameAllocator::ReleaseFrames(response);
    }
    // In call order. The vector dies with the allocator, so read it while the core is alive.
    std::vector<mfxFrameAllocRequest> requests;
    int* releaseCount;  // outlives the allocator, which the core deletes
};

// The system-memory tests share one order of steps: arm the emulated runtime, make the core with
// SoftwareCore, put a recorder in with InstallRecorder where requests or releases are to be
// checked, then call Build. A recorder installed after Build would miss the pool's request.
class SurfacePool : public MachineTest {
protected:
    // A core on the software implementation: the system-memory path.
    std::unique_ptr<QuickSyncDecoder> SoftwareCore() {
        // Must come before the constructor, which opens the session and settles there whether the
        // core uses video memory.
        qsemu::SetImplementation(MFX_IMPL_SOFTWARE);
        // Starts as an error, so a constructor that never writes the status fails the check below.
        mfxStatus status = MFX_ERR_UNKNOWN;
        auto core = std::make_unique<QuickSyncDecoder>(MFX_CODEC_AVC, true, &status);
        EXPECT_EQ(status, MFX_ERR_NONE);
        EXPECT_FALSE(core->VideoMemory());
        return core;
    }

    // Builds the pool the way Decode does, with videoParams pointing at the
    // parameters while it runs.
    static mfxStatus Build(QuickSyncDecoder& core, mfxVideoParam& params) {
        core.SetVideoParams(&params);
        const mfxStatus status = core.InitSurfaces(&params, RoundedWidth(params));
        // The parameters belong to the caller, often as a local of one loop pass, so the core must
        // not keep the pointer after the build.
        core.SetVideoParams(nullptr);
        return status;
    }

    // Installs a recording allocator in place of the one the core would
    // make: the pool is then built on it.
    static RecordingAllocator* InstallRecorder(QuickSyncDecoder& core, int* releaseCount = nullptr) {
        // Ownership passes to the core; the test must not delete the pointer that it gets back.
        auto* recorder = new RecordingAllocator(releaseCount);
        EXPECT_EQ(recorder->Initialize(nullptr), MFX_ERR_NONE);
        // This overwrites the core's pointer without freeing an earlier allocator, so it belongs
        // on a core that has none yet. The session is not told of the recorder either.
        Inside(core).allocator() = recorder;
        return recorder;
    }
};

TEST_F(SurfacePool, SystemMemoryPoolGeometry) {
    const struct {
        mfxU16 width, height;
        // The size expected in the allocation request: both sides go up to a multiple of 32, so
        // 1080 becomes 1088, and a 1x1 picture asks for 32x32.
        mfxU16 requestWidth, requestHeight;
    } rows[] = {{1920, 1080, 1920, 1088}, {1366, 768, 1376, 768}, {1, 1, 32, 32}, {720, 576, 736, 576}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        qsemu::Reset();
        qsemu::SetSuggestedSurfaces(3);
        auto core = SoftwareCore();
        RecordingAllocator* recorder = InstallRecorder(*core);
        mfxVideoParam params = StreamParams(row.width, row.height);
        ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);

        EXPECT_EQ(params.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
        ASSERT_EQ(recorder->requests.size(), 1u);
        const mfxFrameAllocRequest& request = recorder->requests[0];
        EXPECT_EQ(request.Info.Width, row.requestWidth);
        EXPECT_EQ(request.Info.Height, row.requestHeight);
        // The crop keeps the true picture size while Width and Height are rounded, so the two must
        // not be mixed up: 1366 here against 1376 above.
        EXPECT_EQ(request.Info.CropW, row.width);
        EXPECT_EQ(request.Info.CropH, row.height);
        EXPECT_EQ(request.Info.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
        EXPECT_EQ(request.Type, 0x0242);
        EXPECT_EQ(request.NumFrameSuggested, 3);
        // The minimum equals the suggestion, so the request does not invite a smaller pool than
        // the runtime asked for.
        EXPECT_EQ(request.NumFrameMin, 3);

        ASSERT_EQ(Inside(*core).surfaceCount(), 3);
        EXPECT_EQ(Inside(*core).allocResponse().NumFrameActual, 3);
        for (mfxU16 i = 0; i < Inside(*core).surfaceCount(); ++i) {
            const mfxFrameSurface1& surface = Inside(*core).surfaces()[i];
            // The surface headers repeat the stream's frame info byte for byte, as it stands after
            // Build. The rounded width is found in Data.Pitch instead.
            EXPECT_EQ(std::memcmp(&surface.Info, &params.mfx.FrameInfo, sizeof surface.Info), 0);
            // Header i belongs to memory id i. This pairing is what leads from a surface back to
            // its memory when it is locked.
            EXPECT_EQ(surface.Data.MemId, Inside(*core).allocResponse().mids[i]);
            EXPECT_EQ(surface.Data.Pitch, row.requestWidth);
            // The header holds a memory id and no address; the plane pointers come from Lock, as
            // shown further down.
            EXPECT_EQ(surface.Data.Y, nullptr);
            EXPECT_EQ(surface.Data.Locked, 0);
        }
        // The surfaces' memory is what the allocator made for the request.
        mfxFrameData data;
        std::memset(&data, 0, sizeof data);
        ASSERT_EQ(core->Allocator()->Lock(core->Allocator()->pthis, Inside(*core).surfaces()[0].Data.MemId, &data), MFX_ERR_NONE);
        EXPECT_EQ(data.Pitch, row.requestWidth);
        // The chroma plane starts after the rounded height, not the picture height: for 1920x1080
        // that is 1920 * 1088 = 2088960 bytes after Y.
        EXPECT_EQ(data.UV - data.Y, static_cast<std::ptrdiff_t>(row.requestWidth) * row.requestHeight);
        core->Allocator()->Unlock(core->Allocator()->pthis, Inside(*core).surfaces()[0].Data.MemId, &data);

        // Destroys the core inside the pass so that its session can be counted as closed. The
        // recorder goes with it and must not be used after this.
        core.reset();
        EXPECT_EQ(qsemu::LiveSessions(), 0);
    }
}

// No recorder here, so Build has to make the allocator itself and hand it to the session.
TEST_F(SurfacePool, FreshAllocatorIsRegisteredWithTheSession) {
    qsemu::SetSuggestedSurfaces(4);
    auto core = SoftwareCore();
    mfxVideoParam params = StreamParams(1920, 1080);
    ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);
    ASSERT_NE(dynamic_cast<SysMemFrameAllocator*>(core->Allocator()), nullptr);
    EXPECT_EQ(params.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    const auto registrations = qsemu::Calls(qsemu::Entry::SetFrameAllocator);
    ASSERT_EQ(registrations.size(), 1u);
    // Compared as base pointers, because the session is given the mfxFrameAllocator part of the
    // object.
    EXPECT_EQ(registrations[0].allocator, static_cast<mfxFrameAllocator*>(core->Allocator()));
    const auto queries = qsemu::Calls(qsemu::Entry::QueryIOSurf);
    ASSERT_EQ(queries.size(), 1u);
    // The pattern recorded at the call proves the order: the core fills in IOPattern before it
    // asks the runtime for a surface count.
    EXPECT_EQ(queries[0].ioPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(Inside(*core).surfaceCount(), 4);
    EXPECT_EQ(Inside(*core).hwDevice(), nullptr);
    EXPECT_TRUE(winsim::DebugLog().empty());
}

TEST_F(SurfacePool, SuggestionOfZeroStillAsksForOneSurface) {
    qsemu::SetSuggestedSurfaces(0);
    auto core = SoftwareCore();
    RecordingAllocator* recorder = InstallRecorder(*core);
    mfxVideoParam params = StreamParams(640, 480);
    ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);
    ASSERT_EQ(recorder->requests.size(), 1u);
    // The suggestion is raised from 0 to 1 before the request is made, so the pool is never empty
    // after a successful build.
    EXPECT_EQ(recorder->requests[0].NumFrameSuggested, 1);
    EXPECT_EQ(recorder->requests[0].NumFrameMin, 1);
    EXPECT_EQ(Inside(*core).surfaceCount(), 1);
}

// Positive statuses are warnings and negative ones are errors. A warning from the query still
// gives a pool, and Build reports MFX_ERR_NONE instead of passing the warning on; an error comes
// back unchanged and leaves no surfaces.
TEST_F(SurfacePool, QueryIOSurfResults) {
    const struct {
        mfxStatus forced;
        bool built;
    } rows[] = {{MFX_WRN_PARTIAL_ACCELERATION, true},
                {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, true},
                {MFX_ERR_INVALID_VIDEO_PARAM, false},
                {MFX_ERR_UNSUPPORTED, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.forced);
        qsemu::Reset();
        qsemu::SetSuggestedSurfaces(2);
        auto core = SoftwareCore();
        // The 1 selects the first QueryIOSurf call from here on, which is the one Build makes.
        qsemu::ArmFault(qsemu::Entry::QueryIOSurf, 1, row.forced);
        mfxVideoParam params = StreamParams(1280, 720);
        EXPECT_EQ(Build(*core, params), row.built ? MFX_ERR_NONE : row.forced);
        EXPECT_EQ(Inside(*core).surfaces() != nullptr, row.built);
        EXPECT_EQ(Inside(*core).surfaceCount(), row.built ? 2 : 0);
        // The allocator stays for a retry either way.
        EXPECT_NE(core->Allocator(), nullptr);
    }
}

// Each stream asks again: a pool that fits its size and count is kept, any
// other is given back before the new one is made (the runtime's Init finds
// the pool by its crop size, so a pool serves one size only).
TEST_F(SurfacePool, PoolIsKeptWhenItFitsAndRebuiltOtherwise) {
    qsemu::SetSuggestedSurfaces(3);
    int releases = 0;  // outlives the core, whose allocator counts into it
    auto core = SoftwareCore();
    RecordingAllocator* recorder = InstallRecorder(*core, &releases);
    mfxVideoParam params = StreamParams(1920, 1080);
    ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);
    // Compared in the rows that keep the pool. Both come before the first rebuild, after which
    // this pointer is stale; a keeping row added later would need a fresh one.
    mfxFrameSurface1* surfaces = Inside(*core).surfaces();

    // The rows run in order on one core, each against the pool that the row before left. Asking
    // for 2 keeps the pool of 3, asking for 5 replaces it, and the last two rows ask for 5 again,
    // so there the size alone forces the rebuild. Reordering the rows changes the expected
    // results.
    const struct {
        const char* name;
        mfxU16 width, height;
        int suggested;
        bool rebuilt;
        mfxU16 count;
    } rows[] = {
        {"same stream", 1920, 1080, 3, false, 3},
        {"fewer surfaces", 1920, 1080, 2, false, 3},
        {"more surfaces", 1920, 1080, 5, true, 5},
        {"larger", 3840, 2160, 5, true, 5},
        {"smaller", 1280, 720, 5, true, 5},
    };
    // Starts at 1 for the request of the first Build above, which released nothing.
    std::size_t requests = 1;
    int released = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qsemu::SetSuggestedSurfaces(row.suggested);
        mfxVideoParam again = StreamParams(row.width, row.height);
        ASSERT_EQ(Build(*core, again), MFX_ERR_NONE);
        // The parameters of every stream carry the pool's memory path.
        EXPECT_EQ(again.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
        requests += row.rebuilt ? 1 : 0;
        released += row.rebuilt ? 1 : 0;
        EXPECT_EQ(recorder->requests.size(), requests);
        EXPECT_EQ(releases, released);
        EXPECT_EQ(Inside(*core).surfaceCount(), row.count);
        if (!row.rebuilt) {
            EXPECT_EQ(Inside(*core).surfaces(), surfaces);
        }
        for (mfxU16 i = 0; i < Inside(*core).surfaceCount(); ++i) {
            // Checked for kept pools too: the headers must describe the current stream and point
            // at the memory now held.
            EXPECT_EQ(Inside(*core).surfaces()[i].Info.CropW, row.width);
            EXPECT_EQ(Inside(*core).surfaces()[i].Data.MemId, Inside(*core).allocResponse().mids[i]);
        }
    }
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetFrameAllocator), 0u);  // the recorder was installed
}

TEST_F(SurfacePool, FreeSurfaceSearch) {
    qsemu::SetSuggestedSurfaces(4);
    auto core = SoftwareCore();
    EXPECT_EQ(core->GetFreeSurface(), nullptr);  // no pool yet
    // Without a pool the search gives up at once, since waiting could not free anything.
    EXPECT_EQ(winsim::CallCount("Sleep"), 0u);

    mfxVideoParam params = StreamParams(320, 240);
    ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);
    ASSERT_EQ(Inside(*core).surfaceCount(), 4);
    EXPECT_EQ(core->GetFreeSurface(), &Inside(*core).surfaces()[0]);

    for (mfxU16 i = 0; i < Inside(*core).surfaceCount(); ++i) {
        // A nonzero Locked count marks a surface as in use, and the search passes over it.
        Inside(*core).surfaces()[i].Data.Locked = 1;
    }
    EXPECT_EQ(core->GetFreeSurface(), nullptr);
    // With every surface in use the search sleeps and looks again, 1000 times in all, before it
    // returns null.
    EXPECT_EQ(winsim::CallCount("Sleep"), 1000u);

    // The lowest free index wins.
    Inside(*core).surfaces()[3].Data.Locked = 0;
    // Surface 3 is the only free one here. Once surface 1 is freed too, it is returned instead,
    // although 3 is still free, because the scan starts from index 0 on each call.
    EXPECT_EQ(core->GetFreeSurface(), &Inside(*core).surfaces()[3]);
    Inside(*core).surfaces()[1].Data.Locked = 0;
    EXPECT_EQ(core->GetFreeSurface(), &Inside(*core).surfaces()[1]);
    // Still the 1000 from the full pool: a search that finds a surface on its first pass does not
    // sleep.
    EXPECT_EQ(winsim::CallCount("Sleep"), 1000u);
    for (mfxU16 i = 0; i < Inside(*core).surfaceCount(); ++i) {
        Inside(*core).surfaces()[i].Data.Locked = 0;
    }
}

TEST_F(SurfacePool, TeardownFreesOnlyAPoolThatExists) {
    for (bool built : {false, true}) {
        SCOPED_TRACE(built);
        qsemu::Reset();
        qsemu::SetSuggestedSurfaces(2);
        // Declared outside the block, so the count can be read after the core has been destroyed
        // along with its allocator.
        int releases = 0;
        {
            auto core = SoftwareCore();
            InstallRecorder(*core, &releases);
            if (!built) {
                // The failed query leaves an allocator without frames, the case in which the
                // destructor must not call ReleaseFrames.
                qsemu::ArmFault(qsemu::Entry::QueryIOSurf, 1, MFX_ERR_INVALID_VIDEO_PARAM);
            }
            mfxVideoParam params = StreamParams(640, 480);
            EXPECT_EQ(Build(*core, params), built ? MFX_ERR_NONE : MFX_ERR_INVALID_VIDEO_PARAM);
            EXPECT_EQ(Inside(*core).allocResponse().NumFrameActual, built ? 2 : 0);
        }
        EXPECT_EQ(releases, built ? 1 : 0);
    }
}

TEST_F(SurfacePool, MissingDecoderOrParameters) {
    {
        // Makes the session fail to open, so the constructor leaves the core without a decoder.
        // InitSurfaces must notice this before it makes an allocator.
        qsemu::SetInitStatus(MFX_ERR_UNSUPPORTED);
        mfxStatus status = MFX_ERR_NONE;
        QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
        ASSERT_EQ(core.Decoder(), nullptr);
        mfxVideoParam params = StreamParams(640, 480);
        EXPECT_EQ(Build(core, params), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(core.Allocator(), nullptr);
        EXPECT_TRUE(winsim::DebugLog().empty());
    }
    // Clears the forced Init status, without which the next core would have no decoder either.
    qsemu::Reset();
    {
        auto core = SoftwareCore();
        winsim::ClearDebugLog();
        // Called directly, because Build takes a reference and reads the width from it. The check
        // for null comes before any allocator is made.
        EXPECT_EQ(core->InitSurfaces(nullptr, 640), MFX_ERR_NULL_PTR);
        EXPECT_EQ(core->Allocator(), nullptr);
    }
}

// A first attempt that fails after the allocator exists is followed by one
// whose fresh parameters (IOPattern 0) still get the memory path's pattern.
TEST_F(SurfacePool, RetryAfterQueryIOSurfFailureKeepsTheIOPattern) {
    qsemu::SetSuggestedSurfaces(2);
    auto core = SoftwareCore();
    qsemu::ArmFault(qsemu::Entry::QueryIOSurf, 1, MFX_ERR_INVALID_VIDEO_PARAM);
    mfxVideoParam first = StreamParams(640, 480);
    ASSERT_EQ(Build(*core, first), MFX_ERR_INVALID_VIDEO_PARAM);
    ASSERT_NE(core->Allocator(), nullptr);

    mfxVideoParam second = StreamParams(640, 480);
    ASSERT_EQ(second.IOPattern, 0);
    ASSERT_EQ(Build(*core, second), MFX_ERR_NONE);
    EXPECT_EQ(second.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    const auto queries = qsemu::Calls(qsemu::Entry::QueryIOSurf);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].ioPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    // One registration over two attempts: the allocator of the failed attempt is reused, and
    // IOPattern must therefore be set on that path as well, not just where an allocator is
    // created.
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetFrameAllocator), 1u);
    EXPECT_EQ(Inside(*core).surfaceCount(), 2);
}

// An allocator the session refused is not kept: the retry makes and
// registers a new one, so the core never holds an allocator the runtime
// does not know.
TEST_F(SurfacePool, RetryAfterSetFrameAllocatorFailureRegistersANewAllocator) {
    qsemu::SetSuggestedSurfaces(2);
    auto core = SoftwareCore();
    qsemu::ArmFault(qsemu::Entry::SetFrameAllocator, 1, MFX_ERR_UNDEFINED_BEHAVIOR);
    mfxVideoParam first = StreamParams(640, 480);
    ASSERT_EQ(Build(*core, first), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(core->Allocator(), nullptr);
    EXPECT_EQ(winsim::DebugLog(), std::vector<std::string>{TraceLine(MFX_ERR_UNDEFINED_BEHAVIOR, 223)});
    // The refused registration ends the build before the surface count is asked for.
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::QueryIOSurf), 0u);

    mfxVideoParam second = StreamParams(640, 480);
    ASSERT_EQ(Build(*core, second), MFX_ERR_NONE);
    ASSERT_NE(core->Allocator(), nullptr);
    const auto registrations = qsemu::Calls(qsemu::Entry::SetFrameAllocator);
    ASSERT_EQ(registrations.size(), 2u);
    // Checked against the allocator held now, not for being different from the first: that one has
    // been freed, and the new one may get the same address.
    EXPECT_EQ(registrations[1].allocator, static_cast<mfxFrameAllocator*>(core->Allocator()));
    EXPECT_EQ(registrations[1].result, MFX_ERR_NONE);
    EXPECT_EQ(second.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(Inside(*core).surfaceCount(), 2);
}

// ---------------------------------------------------------------------------
// The video-memory paths.

class VideoMemoryPool : public MachineTest {
protected:
    // The implementation flags pick the route, Direct3D 9 or Direct3D 11, and must be set before
    // the constructor runs.
    std::unique_ptr<QuickSyncDecoder> HardwareCore(mfxIMPL implementation) {
        qsemu::SetImplementation(implementation);
        mfxStatus status = MFX_ERR_UNKNOWN;
        auto core = std::make_unique<QuickSyncDecoder>(MFX_CODEC_AVC, true, &status);
        EXPECT_EQ(status, MFX_ERR_NONE);
        EXPECT_TRUE(core->VideoMemory());
        return core;
    }
    static mfxStatus Build(QuickSyncDecoder& core, mfxVideoParam& params) {
        core.SetVideoParams(&params);
        const mfxStatus status = core.InitSurfaces(&params, RoundedWidth(params));
        core.SetVideoParams(nullptr);
        return status;
    }
};

TEST_F(VideoMemoryPool, EachRouteBuildsItsDeviceAndAllocator) {
    for (mfxIMPL implementation : {MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9, MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11}) {
        SCOPED_TRACE(implementation);
        // Live objects are counted at the end of the pass, so each route starts from an empty
        // machine.
        winsim::Reset();
        qsemu::Reset();
        qsemu::SetSuggestedSurfaces(5);
        {
            auto core = HardwareCore(implementation);
            mfxVideoParam params = StreamParams(1920, 1080);
            ASSERT_EQ(Build(*core, params), MFX_ERR_NONE);
            EXPECT_EQ(params.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
            ASSERT_NE(Inside(*core).hwDevice(), nullptr);
            EXPECT_EQ(Inside(*core).surfaceCount(), 5);
            const auto handles = qsemu::Calls(qsemu::Entry::SetHandle);
            ASSERT_EQ(handles.size(), 1u);
            // The routes differ in timing as well: the Direct3D 11 device exists once the core is
            // constructed, while the Direct3D 9 device is made during Build. Either way the
            // session gets one handle.
            if (Inside(*core).direct3D11()) {
                EXPECT_EQ(handles[0].handleType, MFX_HANDLE_D3D11_DEVICE);
                EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D") > 0, true);
            } else {
                EXPECT_EQ(handles[0].handleType, MFX_HANDLE_D3D9_DEVICE_MANAGER);
                EXPECT_EQ(handles[0].handle, Inside(*core).hwDevice()->QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
                // One Direct3D 9 surface for each of the five in the pool. The Direct3D 11 branch
                // asks merely that some texture exists.
                EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), 5);
                const auto requests = winsim::SurfaceRequests();
                ASSERT_FALSE(requests.empty());
                EXPECT_EQ(requests[0].width, 1920u);
                EXPECT_EQ(requests[0].height, 1088u);
            }
            const auto queries = qsemu::Calls(qsemu::Entry::QueryIOSurf);
            ASSERT_EQ(queries.size(), 1u);
            EXPECT_EQ(queries[0].ioPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
            for (mfxU16 i = 0; i < Inside(*core).surfaceCount(); ++i) {
                EXPECT_EQ(Inside(*core).surfaces()[i].Data.Pitch, 1920);
            }
        }
        // Checked after the block, when the core is gone: device, surfaces and allocator must have
        // been released with it.
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
}

TEST_F(VideoMemoryPool, Direct3D9DeviceFailureDeletesTheDevice) {
    auto core = HardwareCore(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9);
    // Armed after the constructor, because this route creates its device in Build.
    winsim::ArmFault("CreateDevice", 1, E_FAIL);
    mfxVideoParam params = StreamParams(640, 480);
    // The exact error is left open, but the trace below must carry the same status that Build
    // returned.
    const mfxStatus status = Build(*core, params);
    EXPECT_NE(status, MFX_ERR_NONE);
    EXPECT_EQ(Inside(*core).hwDevice(), nullptr);
    EXPECT_EQ(core->Allocator(), nullptr);
    EXPECT_EQ(winsim::DebugLog(), std::vector<std::string>{TraceLine(status, 223)});
    // The core is still alive here, so the failed build itself has to release what it made; the
    // destructor cannot be what cleans up.
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();

    // The next attempt makes a new device.
    winsim::ClearDebugLog();
    mfxVideoParam again = StreamParams(640, 480);
    EXPECT_EQ(Build(*core, again), MFX_ERR_NONE);
    EXPECT_NE(Inside(*core).hwDevice(), nullptr);
}

// A device whose manager the session refused is not kept; the retry makes
// a new one and offers its manager.
TEST_F(VideoMemoryPool, RefusedDeviceManagerIsTracedTwiceAndTheRetryOffersANewDevice) {
    auto core = HardwareCore(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9);
    qsemu::ArmFault(qsemu::Entry::SetHandle, 1, MFX_ERR_DEVICE_FAILED);
    mfxVideoParam params = StreamParams(640, 480);
    EXPECT_EQ(Build(*core, params), MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(Inside(*core).hwDevice(), nullptr);
    EXPECT_EQ(core->Allocator(), nullptr);
    // The refusal is traced where the handle is set and again by the caller it is passed up to, in
    // that order. The outer parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(winsim::DebugLog(), (std::vector<std::string>{TraceLine(MFX_ERR_DEVICE_FAILED, 329),
                                                             TraceLine(MFX_ERR_DEVICE_FAILED, 223)}));

    mfxVideoParam again = StreamParams(640, 480);
    EXPECT_EQ(Build(*core, again), MFX_ERR_NONE);
    EXPECT_NE(Inside(*core).hwDevice(), nullptr);
    const auto handles = qsemu::Calls(qsemu::Entry::SetHandle);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[1].result, MFX_ERR_NONE);
}

// Once the session holds the device manager, a retry after a later failure
// does not offer it again (the session would refuse a second handle).
TEST_F(VideoMemoryPool, RetryAfterAllocatorFailureDoesNotSetTheHandleAgain) {
    auto core = HardwareCore(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9);
    // Registration comes after the handle is set, so this fault strikes when the session already
    // holds the device manager.
    qsemu::ArmFault(qsemu::Entry::SetFrameAllocator, 1, MFX_ERR_UNDEFINED_BEHAVIOR);
    mfxVideoParam params = StreamParams(640, 480);
    EXPECT_EQ(Build(*core, params), MFX_ERR_UNDEFINED_BEHAVIOR);
    mfxVideoParam again = StreamParams(640, 480);
    EXPECT_EQ(Build(*core, again), MFX_ERR_NONE);
    EXPECT_EQ(again.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    // Two attempts, one handle and two registrations: the device survives the failure, the refused
    // allocator does not.
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetHandle), 1u);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetFrameAllocator), 2u);
}

TEST_F(VideoMemoryPool, Direct3D11RouteWithoutItsDevice) {
    auto core = HardwareCore(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11);
    ASSERT_TRUE(Inside(*core).direct3D11());
    // The session keeps its own reference to the device it was given.
    delete Inside(*core).hwDevice();
    // Clearing the pointer keeps the core from deleting the device a second time.
    Inside(*core).hwDevice() = nullptr;
    mfxVideoParam params = StreamParams(640, 480);
    // This route does not make a device during the build, so a missing one is an error here, where
    // the Direct3D 9 route would create its own.
    EXPECT_EQ(Build(*core, params), MFX_ERR_NULL_PTR);
    EXPECT_EQ(core->Allocator(), nullptr);
    EXPECT_EQ(winsim::DebugLog(), std::vector<std::string>{TraceLine(MFX_ERR_NULL_PTR, 223)});
}

// Every nothrow allocation of the pool's construction fails in turn; each
// attempt reports MFX_ERR_MEMORY_ALLOC and the following one completes.
TEST_F(VideoMemoryPool, EachFailedAllocationIsReportedAndRetried) {
    // The cast gives the last entry the type of the other two, which are ints after the OR; a
    // braced list in a range-based for needs a single type.
    for (mfxIMPL implementation : {MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9, MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11,
                                   static_cast<mfxIMPL>(MFX_IMPL_SOFTWARE)}) {
        bool completed = false;
        // Pass k fails the k-th allocation. If a route made four, passes 1 to 4 would fail and
        // pass 5 would run through and end the loop. The bound of 32 stops a build that keeps
        // failing, which the check after the loop then reports.
        for (unsigned k = 1; k < 32 && !completed; ++k) {
            SCOPED_TRACE(std::to_string(implementation) + " k=" + std::to_string(k));
            winsim::Reset();
            qsemu::Reset();
            qsemu::SetSuggestedSurfaces(3);
            qsemu::SetImplementation(implementation);
            mfxStatus status = MFX_ERR_UNKNOWN;
            QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
            ASSERT_EQ(status, MFX_ERR_NONE);
            mfxVideoParam params = StreamParams(640, 480);
            // Armed after the constructor, so k counts the allocations of Build and not those of
            // the core itself.
            qstest::ArmFault(qstest::kNothrowAllocation, k);
            const mfxStatus first = Build(core, params);
            // False means that the build finished before reaching allocation k, so no failure is
            // left to try. Disarming also comes before the second Build, which must run without a
            // fault.
            if (!qstest::DisarmFault(qstest::kNothrowAllocation)) {
                EXPECT_EQ(first, MFX_ERR_NONE);
                completed = true;
                continue;
            }
            EXPECT_EQ(first, MFX_ERR_MEMORY_ALLOC);
            // A failure at any point must leave no half-built pool, or the retry could take it for
            // one that fits.
            EXPECT_EQ(Inside(core).surfaces(), nullptr);
            mfxVideoParam again = StreamParams(640, 480);
            EXPECT_EQ(Build(core, again), MFX_ERR_NONE);
            EXPECT_EQ(Inside(core).surfaceCount(), 3);
        }
        EXPECT_TRUE(completed);
    }
}

}  // namespace
