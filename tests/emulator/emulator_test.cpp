// The emulated Quick Sync runtime, through its Media SDK entry points: the
// pictures it decodes against FFmpeg's own decode, the session and header
// rules the plug-in relies on, the allocator traffic of Init and Close, and
// the scripting that the plug-in's unit tests use.
#include <qsemu/control.h>
#include <winsim/control.h>
#include <winsim/d3d_control.h>

#include <mfxplugin.h>
#include <mfxvideo.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/md5.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const mfxPluginUID kHevcHw = MFX_PLUGINID_HEVCD_HW;
const mfxPluginUID kHevcSw = MFX_PLUGINID_HEVCD_SW;
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Test streams, made once per run with ffmpeg.

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> md5;  // ffmpeg -f framemd5 -pix_fmt nv12, in output order
};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/qsemu_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// Encodes `frames` of testsrc with B-frames and reads back FFmpeg's decode.
Stream MakeStream(const std::string& name, const std::string& codecArgs, const std::string& size, int frames) {
    Stream s;
    const std::string file = TempDir() + "/" + name;
    const std::string encode = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                               ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " +
                               codecArgs + " -f " + (codecArgs.find("x265") != std::string::npos ? "hevc" : "h264") +
                               " " + file;
    if (std::system(encode.c_str()) != 0) return s;
    const std::string md5File = file + ".md5";
    const std::string decode = "ffmpeg -nostdin -v error -y -i " + file +
                               " -fps_mode passthrough -f framemd5 -pix_fmt nv12 " + md5File;
    if (std::system(decode.c_str()) != 0) return s;
    std::ifstream in(md5File);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto comma = line.rfind(',');
        std::string md5 = line.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        s.md5.push_back(md5);
    }
    s.bytes = ReadFile(file);
    return s;
}

const std::string kX264 = "-c:v libx264 -preset fast -bf 3 -g 24 -x264-params log-level=error";
const std::string kX265 = "-c:v libx265 -preset fast -x265-params log-level=error:bframes=3:keyint=24";

const Stream& Avc() {
    static Stream s = MakeStream("avc.264", kX264, "232x136", 64);
    return s;
}
const Stream& Hevc() {
    static Stream s = MakeStream("hevc.265", kX265, "232x136", 64);
    return s;
}
// A smaller and a larger AVC stream, for sequence-header changes.
const Stream& AvcSmall() {
    static Stream s = MakeStream("avc_small.264", kX264, "160x96", 8);
    return s;
}
const Stream& AvcLarge() {
    static Stream s = MakeStream("avc_large.264", kX264, "320x240", 8);
    return s;
}

// ---------------------------------------------------------------------------
// A system-memory frame allocator of the test's own: NV12 frames reached
// through MemId, Lock and Unlock.
class TestAllocator : public mfxFrameAllocator {
public:
    TestAllocator() {
        std::memset(static_cast<mfxFrameAllocator*>(this), 0, sizeof(mfxFrameAllocator));
        pthis = this;
        Alloc = &AllocCb;
        Lock = &LockCb;
        Unlock = &UnlockCb;
        GetHDL = &GetHdlCb;
        Free = &FreeCb;
    }

    struct Frame {
        std::vector<std::uint8_t> memory;
        std::size_t pitch = 0, height = 0;
    };
    std::vector<Frame> frames;
    std::vector<mfxMemId> mids;
    std::vector<std::thread::id> lockThreads;
    std::vector<mfxHDL> handles;  // what GetHDL answers, by frame; empty: MFX_ERR_UNSUPPORTED
    int allocs = 0, frees = 0;
    mfxFrameAllocRequest lastRequest{};
    mfxFrameAllocResponse lastFreed{};

private:
    static TestAllocator* Self(mfxHDL p) { return static_cast<TestAllocator*>(p); }
    static mfxStatus AllocCb(mfxHDL p, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
        TestAllocator* self = Self(p);
        ++self->allocs;
        self->lastRequest = *request;
        if (self->frames.empty()) {
            self->frames.resize(request->NumFrameSuggested);
            for (std::size_t i = 0; i < self->frames.size(); ++i) {
                Frame& f = self->frames[i];
                f.pitch = (request->Info.Width + 31u) & ~31u;
                f.height = (request->Info.Height + 31u) & ~31u;
                f.memory.assign(f.pitch * f.height * 3 / 2, 0xEE);
                self->mids.push_back(reinterpret_cast<mfxMemId>(i + 1));
            }
        }
        response->mids = self->mids.data();
        response->NumFrameActual = static_cast<mfxU16>(self->mids.size());
        return MFX_ERR_NONE;
    }
    static mfxStatus LockCb(mfxHDL p, mfxMemId mid, mfxFrameData* data) {
        TestAllocator* self = Self(p);
        self->lockThreads.push_back(std::this_thread::get_id());
        auto index = reinterpret_cast<std::uintptr_t>(mid);
        if (index == 0 || index > self->frames.size()) return MFX_ERR_INVALID_HANDLE;
        Frame& f = self->frames[index - 1];
        data->Y = f.memory.data();
        data->UV = f.memory.data() + f.pitch * f.height;
        data->Pitch = static_cast<mfxU16>(f.pitch);
        return MFX_ERR_NONE;
    }
    static mfxStatus UnlockCb(mfxHDL, mfxMemId, mfxFrameData* data) {
        data->Y = data->UV = nullptr;
        return MFX_ERR_NONE;
    }
    static mfxStatus GetHdlCb(mfxHDL p, mfxMemId mid, mfxHDL* handle) {
        TestAllocator* self = Self(p);
        auto index = reinterpret_cast<std::uintptr_t>(mid);
        if (self->handles.empty() || index == 0 || index > self->handles.size()) return MFX_ERR_UNSUPPORTED;
        *handle = self->handles[index - 1];
        return MFX_ERR_NONE;
    }
    static mfxStatus FreeCb(mfxHDL p, mfxFrameAllocResponse* response) {
        Self(p)->frees++;
        Self(p)->lastFreed = *response;
        return MFX_ERR_NONE;
    }
};

mfxU16 LockedOf(mfxFrameSurface1& s) { return std::atomic_ref<mfxU16>(s.Data.Locked).load(); }

std::string Md5Of(const std::uint8_t* y, const std::uint8_t* uv, std::size_t pitch, const mfxFrameInfo& info) {
    AVMD5* ctx = av_md5_alloc();
    av_md5_init(ctx);
    for (unsigned r = 0; r < info.CropH; ++r) av_md5_update(ctx, y + (info.CropY + r) * pitch + info.CropX, info.CropW);
    for (unsigned r = 0; r < info.CropH / 2u; ++r)
        av_md5_update(ctx, uv + (info.CropY / 2 + r) * pitch + info.CropX, info.CropW);
    std::uint8_t digest[16];
    av_md5_final(ctx, digest);
    av_free(ctx);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// An open session, closed at the end of the test.
struct SessionGuard {
    mfxSession session = nullptr;
    ~SessionGuard() {
        if (session) MFXClose(session);
    }
};

mfxStatus Open(SessionGuard& guard, mfxIMPL impl = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9, mfxU16 major = 1,
               mfxU16 minor = 1) {
    mfxVersion version{};
    version.Major = major;
    version.Minor = minor;
    return MFXInit(impl, &version, &guard.session);
}

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        winsim::Reset();
        qsemu::Reset();
    }
    void TearDown() override {
        EXPECT_EQ(qsemu::LiveSessions(), 0);
        EXPECT_EQ(qsemu::HeldSurfaces(), 0);
        qsemu::Reset();
        winsim::Reset();
    }
};

// A host-shaped decode: header, surfaces from the test's allocator, one
// access unit per call, pictures taken after SyncOperation, then the drain.
struct DecodeOutcome {
    std::vector<std::string> md5;
    mfxStatus failure = MFX_ERR_NONE;
    std::string where;
    bool lockedOnCallerThread = true;
    bool locksBackToZero = true;
};

DecodeOutcome DecodeStream(const std::vector<std::uint8_t>& stream, mfxU32 codec, std::size_t piece) {
    DecodeOutcome outcome;
    auto fail = [&](mfxStatus st, const char* where) {
        outcome.failure = st;
        outcome.where = where;
        return outcome;
    };
    SessionGuard guard;
    if (mfxStatus st = Open(guard); st != MFX_ERR_NONE) return fail(st, "MFXInit");
    if (codec == MFX_CODEC_HEVC)
        if (mfxStatus st = MFXVideoUSER_Load(guard.session, &kHevcHw, 1); st != MFX_ERR_NONE)
            return fail(st, "MFXVideoUSER_Load");

    // The bitstream holds what was fed and not yet consumed, as a host's queue does.
    std::vector<std::uint8_t> buffer(stream.size() + 64);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    std::size_t fed = 0;
    auto feed = [&] {
        if (fed >= stream.size()) return false;
        std::memmove(buffer.data(), buffer.data() + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        std::size_t n = piece ? std::min(piece, stream.size() - fed) : stream.size() - fed;
        std::memcpy(buffer.data() + bs.DataLength, stream.data() + fed, n);
        bs.DataLength += static_cast<mfxU32>(n);
        fed += n;
        return true;
    };
    feed();

    mfxVideoParam par{};
    par.mfx.CodecId = codec;
    mfxStatus st;
    while ((st = MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par)) == MFX_ERR_MORE_DATA)
        if (!feed()) break;
    if (st != MFX_ERR_NONE) return fail(st, "DecodeHeader");
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxFrameAllocRequest request{};
    if ((st = MFXVideoDECODE_QueryIOSurf(guard.session, &par, &request)) != MFX_ERR_NONE)
        return fail(st, "QueryIOSurf");
    TestAllocator allocator;
    mfxFrameAllocResponse response{};
    allocator.Alloc(allocator.pthis, &request, &response);
    std::vector<mfxFrameSurface1> surfaces(response.NumFrameActual);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        surfaces[i].Info = par.mfx.FrameInfo;
        surfaces[i].Data.MemId = response.mids[i];
    }
    if ((st = MFXVideoCORE_SetFrameAllocator(guard.session, &allocator)) != MFX_ERR_NONE)
        return fail(st, "SetFrameAllocator");
    if ((st = MFXVideoDECODE_Init(guard.session, &par)) != MFX_ERR_NONE) return fail(st, "Init");

    auto freeSurface = [&]() -> mfxFrameSurface1* {
        // The worker lowers Data.Locked shortly after the picture is done.
        for (int round = 0; round < 5000; ++round) {
            for (auto& s : surfaces)
                if (LockedOf(s) == 0) return &s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    };
    auto take = [&](mfxFrameSurface1* out, mfxSyncPoint sync) {
        if (MFXVideoCORE_SyncOperation(guard.session, sync, MFX_INFINITE) != MFX_ERR_NONE) return false;
        mfxFrameData data{};
        allocator.Lock(allocator.pthis, out->Data.MemId, &data);
        outcome.md5.push_back(Md5Of(data.Y, data.UV, data.Pitch, out->Info));
        allocator.Unlock(allocator.pthis, out->Data.MemId, &data);
        return true;
    };

    bool draining = false;
    for (int calls = 0; calls < 100000; ++calls) {
        mfxFrameSurface1* work = freeSurface();
        if (!work) return fail(MFX_ERR_MORE_SURFACE, "no free surface");
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        st = MFXVideoDECODE_DecodeFrameAsync(guard.session, draining ? nullptr : &bs, work, &out, &sync);
        if (st == MFX_ERR_NONE) {
            if (!out || !take(out, sync)) return fail(MFX_ERR_UNKNOWN, "SyncOperation");
        } else if (st == MFX_ERR_MORE_DATA) {
            if (draining) break;
            if (!feed()) draining = true;
        } else if (st != MFX_ERR_MORE_SURFACE && st != MFX_WRN_VIDEO_PARAM_CHANGED) {
            return fail(st, "DecodeFrameAsync");
        }
    }
    MFXVideoDECODE_Close(guard.session);
    for (auto& s : surfaces) outcome.locksBackToZero = outcome.locksBackToZero && LockedOf(s) == 0;
    for (auto id : allocator.lockThreads)
        outcome.lockedOnCallerThread = outcome.lockedOnCallerThread && id == std::this_thread::get_id();
    return outcome;
}

// ---------------------------------------------------------------------------
struct DecodeCase {
    const char* name;
    bool hevc;
    std::size_t piece;  // 0: the whole stream at once
    int threads;
};

class DecodeMatchesFfmpeg : public EmulatorTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeMatchesFfmpeg, EveryPictureInOrder) {
    const DecodeCase& c = GetParam();
    const Stream& stream = c.hevc ? Hevc() : Avc();
    ASSERT_FALSE(stream.bytes.empty()) << "ffmpeg could not make the test stream";
    ASSERT_EQ(stream.md5.size(), 64u);
    qsemu::SetDecoderThreads(c.threads);
    DecodeOutcome outcome = DecodeStream(stream.bytes, c.hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC, c.piece);
    ASSERT_EQ(outcome.failure, MFX_ERR_NONE) << outcome.where;
    EXPECT_EQ(outcome.md5, stream.md5);
    EXPECT_TRUE(outcome.lockedOnCallerThread) << "allocator Lock must run on the application's thread";
    EXPECT_TRUE(outcome.locksBackToZero);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeMatchesFfmpeg,
                         ::testing::Values(DecodeCase{"AvcWhole", false, 0, 1},
                                           DecodeCase{"AvcPieces", false, 997, 1},
                                           DecodeCase{"AvcFrameThreads", false, 0, 2},
                                           DecodeCase{"HevcWhole", true, 0, 1},
                                           DecodeCase{"HevcPieces", true, 1499, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
