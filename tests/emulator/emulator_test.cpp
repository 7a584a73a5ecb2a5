// The emulated Quick Sync runtime, through its Media SDK entry points: the
// pictures it decodes against FFmpeg's own decode, the session and header
// rules the plug-in relies on, the allocator traffic of Init and Close, and
// the scripting that the plug-in's unit tests use.
#include <qsemu/control.h>
#include <winsim/control.h>
#include <winsim/d3d_control.h>

#include <mfxplugin.h>
#include <mfxvideo.h>

#include <gtest/gtest.h>

#include "qstest/bytes.h"
#include "qstest/pieces.h"
#include "qstest/picture.h"
#include "qstest/units.h"
#include "qstest/test_names.h"

#include <filesystem>
#include <functional>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// These are objects and not bare macros because MFXVideoUSER_Load takes the address of a UID. The
// tests load the hardware one before HEVC work. The software one serves to show that a hardware
// session answers MFX_ERR_NOT_FOUND for it.
const mfxPluginUID kHevcHw = MFX_PLUGINID_HEVCD_HW;
const mfxPluginUID kHevcSw = MFX_PLUGINID_HEVCD_SW;
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Test streams of testsrc with B-frames, made at build time with ffmpeg by
// tests/streams/make-streams.sh (its emu_* streams).

struct Stream {
    // The tests assert that this is not empty before they index into it or search it, so a stream
    // that could not be made shows up as a plain assertion failure.
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> md5;  // ffmpeg -f framemd5 -pix_fmt nv12, in output order
};

// The elementary stream and its checksum list share a base name and differ only in extension, so a
// stream that is made again needs its .md5 made again with it.
Stream Load(const std::string& name, const char* extension) {
    const std::string base = std::string(QS_EMULATOR_STREAMS) + "/" + name;
    return Stream{qstest::ReadFile(base + extension), qstest::ReadFrameMd5s(base + ".md5")};
}

// 232x136, 64 pictures.
const Stream& Avc() {
    // Loaded at the first call and then shared by every test of the process. The reference is
    // const: a test that changes bytes, or needs the non-const pointer of an mfxBitstream, works
    // on a copy.
    static Stream s = Load("emu_avc", ".264");
    return s;
}
const Stream& Hevc() {
    static Stream s = Load("emu_hevc", ".265");
    return s;
}
// A smaller and a larger AVC stream (160x96 and 320x240, 8 pictures), for
// sequence-header changes.
const Stream& AvcSmall() {
    static Stream s = Load("emu_avc_small", ".264");
    return s;
}
const Stream& AvcLarge() {
    static Stream s = Load("emu_avc_large", ".264");
    return s;
}

// A bitstream over all of data.
mfxBitstream BitstreamOver(std::vector<std::uint8_t>& data) {
    // The result borrows the vector's memory. The vector must outlive it and must not grow while
    // it is in use, since a reallocation would leave Data pointing at freed memory. DataOffset
    // starts at 0 through the value initialisation.
    mfxBitstream bs{};
    bs.Data = data.data();
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(data.size());
    return bs;
}

// ---------------------------------------------------------------------------
// A system-memory frame allocator of the test's own: NV12 frames reached
// through MemId, Lock and Unlock.
class TestAllocator : public mfxFrameAllocator {
public:
    // Only the C base part is cleared, which sets its reserved fields to zero. A memset over the
    // whole object would overwrite the vectors, which are already constructed when this body runs.
    TestAllocator() {
        std::memset(static_cast<mfxFrameAllocator*>(this), 0, sizeof(mfxFrameAllocator));
        // Self casts this pointer straight back to TestAllocator, so it must be stored as exactly
        // that type. A copy of the object would carry callbacks that still work on the original.
        pthis = this;
        Alloc = &AllocCb;
        Lock = &LockCb;
        Unlock = &UnlockCb;
        GetHDL = &GetHdlCb;
        Free = &FreeCb;
    }

    struct Frame {
        std::vector<std::uint8_t> memory;
        // Pitch in bytes and luma rows as allocated, both rounded up from the picture size. The
        // chroma plane begins at pitch * height, not at the end of the visible picture.
        std::size_t pitch = 0, height = 0;
    };
    // Index i of this vector belongs to memory id i + 1 and, when native handles are set, to
    // handles[i]. Every look-up below depends on that one offset.
    std::vector<Frame> frames;
    std::vector<mfxMemId> mids;
    // The calling thread of each Lock, noted before the id is checked, so refused calls count too.
    // Locks that a test makes itself to read a picture are in here as well.
    std::vector<std::thread::id> lockThreads;
    std::vector<mfxHDL> handles;  // what GetHDL answers, by frame; empty: MFX_ERR_UNSUPPORTED
    // allocs includes the test's own direct call of Alloc. One such call plus the one that Init
    // makes in video memory gives 2.
    int allocs = 0, frees = 0;
    mfxFrameAllocRequest lastRequest{};
    mfxFrameAllocResponse lastFreed{};

private:
    static TestAllocator* Self(mfxHDL p) { return static_cast<TestAllocator*>(p); }
    // The first call with a non-zero frame count creates the frames. Later calls hand out the same
    // ids again, whatever size they ask for. This is how an application that allocated its
    // surfaces beforehand and the decoder's Init end up with one shared response.
    static mfxStatus AllocCb(mfxHDL p, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
        TestAllocator* self = Self(p);
        ++self->allocs;
        self->lastRequest = *request;
        if (self->frames.empty()) {
            self->frames.resize(request->NumFrameSuggested);
            for (std::size_t i = 0; i < self->frames.size(); ++i) {
                Frame& f = self->frames[i];
                // Rounds up to a multiple of 32: a width of 240 gives (240 + 31) & ~31 = 256, and
                // a height of 144 gives 160.
                f.pitch = (request->Info.Width + 31u) & ~31u;
                f.height = (request->Info.Height + 31u) & ~31u;
                // NV12 needs a full luma plane and a chroma plane of half the rows: 256 x 160
                // gives 40960 + 20480 = 61440 bytes. The non-zero fill keeps a frame that was
                // never written from looking like one that was written with zeros.
                f.memory.assign(f.pitch * f.height * 3 / 2, 0xEE);
                // Ids start at 1, so a zero MemId, which is what a surface holds until one is set,
                // can be refused as invalid.
                self->mids.push_back(reinterpret_cast<mfxMemId>(i + 1));
            }
        }
        // The response points into this object's vector. It stays valid as long as the allocator
        // lives, because ids are added only while there are no frames yet.
        response->mids = self->mids.data();
        response->NumFrameActual = static_cast<mfxU16>(self->mids.size());
        return MFX_ERR_NONE;
    }
    static mfxStatus LockCb(mfxHDL p, mfxMemId mid, mfxFrameData* data) {
        TestAllocator* self = Self(p);
        self->lockThreads.push_back(std::this_thread::get_id());
        auto index = reinterpret_cast<std::uintptr_t>(mid);
        // Id 0 and ids past the last frame are refused here, which also keeps index - 1 below from
        // wrapping round.
        if (index == 0 || index > self->frames.size()) return MFX_ERR_INVALID_HANDLE;
        Frame& f = self->frames[index - 1];
        data->Y = f.memory.data();
        data->UV = f.memory.data() + f.pitch * f.height;
        data->Pitch = static_cast<mfxU16>(f.pitch);
        return MFX_ERR_NONE;
    }
    // Only the pointers are taken back. The frame memory stays as it is, so a picture can be
    // locked again and read later.
    static mfxStatus UnlockCb(mfxHDL, mfxMemId, mfxFrameData* data) {
        data->Y = data->UV = nullptr;
        return MFX_ERR_NONE;
    }
    // With no handles set, which is the system-memory case, each query is answered as unsupported.
    // Otherwise id n yields handles[n - 1].
    static mfxStatus GetHdlCb(mfxHDL p, mfxMemId mid, mfxHDL* handle) {
        TestAllocator* self = Self(p);
        auto index = reinterpret_cast<std::uintptr_t>(mid);
        if (self->handles.empty() || index == 0 || index > self->handles.size()) return MFX_ERR_UNSUPPORTED;
        *handle = self->handles[index - 1];
        return MFX_ERR_NONE;
    }
    // Counts the call and keeps the response, but releases nothing. The ids stay valid after
    // Close, so a test can still compare the freed response with the one it was given.
    static mfxStatus FreeCb(mfxHDL p, mfxFrameAllocResponse* response) {
        Self(p)->frees++;
        Self(p)->lastFreed = *response;
        return MFX_ERR_NONE;
    }
};

// The runtime's worker thread changes this counter while the test polls it, so it has to be read
// atomically. A plain read would be a data race.
mfxU16 LockedOf(mfxFrameSurface1& s) { return std::atomic_ref<mfxU16>(s.Data.Locked).load(); }

// The crop window of the picture.
std::string Md5Of(const std::uint8_t* y, const std::uint8_t* uv, std::size_t pitch, const mfxFrameInfo& info) {
    const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(pitch);
    // Chroma has half the rows, hence CropY / 2, but CropX is not halved: U and V bytes alternate,
    // so a row of chroma is as many bytes wide as a row of luma. With CropX = 8 the chroma starts
    // at byte 8, which is the fifth U/V pair. This holds for even crop offsets.
    return qstest::Nv12Md5(y + info.CropY * p + info.CropX, p, uv + info.CropY / 2 * p + info.CropX, p, info.CropW,
                           info.CropH);
}

// An open session, closed at the end of the test.
struct SessionGuard {
    // Null until Open succeeds, and null again for a test that closes the session itself. The
    // destructor relies on that to close once or not at all.
    mfxSession session = nullptr;
    ~SessionGuard() {
        if (session) MFXClose(session);
    }
};

// The version is the lowest one the caller accepts, not the one it gets. The defaults ask for any
// hardware adapter through Direct3D 9 and API 1.1, which the older runtimes in the session table
// also satisfy.
mfxStatus Open(SessionGuard& guard, mfxIMPL impl = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9, mfxU16 major = 1,
               mfxU16 minor = 1) {
    mfxVersion version{};
    version.Major = major;
    version.Minor = minor;
    return MFXInit(impl, &version, &guard.session);
}

// The emulator and the simulated platform keep process-wide state, so each test starts and ends
// with both reset. Sessions that are local to a test body are gone before TearDown counts them. A
// session held as a fixture member is not, and has to be closed by the derived TearDown.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        winsim::Reset();
        qsemu::Reset();
    }
    void TearDown() override {
        // These counts have to be read before the resets below, which start both simulations
        // afresh. A session left open or a work surface still held fails the test that left it.
        EXPECT_EQ(qsemu::LiveSessions(), 0);
        EXPECT_EQ(qsemu::HeldSurfaces(), 0);
        qsemu::Reset();
        winsim::Reset();
    }
};

// Direct3D 9 decode surfaces on the simulated adapter, as the plug-in's
// video-memory path makes them.
struct D3D9Surfaces {
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    HANDLE handle = nullptr;
    IDirectXVideoDecoderService* service = nullptr;
    std::vector<IDirect3DSurface9*> surfaces;

    // Builds the chain device, device manager, decoder service, surfaces, and stops at the first
    // step that fails. The members made so far stay set, and the destructor releases just those.
    // count must be at least 1, because count - 1 is passed on below.
    bool Make(unsigned width, unsigned height, unsigned count) {
        d3d = Direct3DCreate9(D3D_SDK_VERSION);
        if (!d3d) return false;
        D3DPRESENT_PARAMETERS pp{};
        pp.Windowed = TRUE;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        if (d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                              D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED, &pp, &device) != S_OK)
            return false;
        UINT token = 0;
        // The token comes from creating the manager and has to be given back with ResetDevice.
        // Only a manager that has its device can open a device handle, and the video service is
        // asked for with that handle.
        if (DXVA2CreateDirect3DDeviceManager9(&token, &manager) != S_OK || manager->ResetDevice(device, token) != S_OK ||
            manager->OpenDeviceHandle(&handle) != S_OK ||
            manager->GetVideoService(handle, IID_IDirectXVideoDecoderService, reinterpret_cast<void**>(&service)) !=
                S_OK)
            return false;
        // The vector gets its full size first, because CreateSurface writes count pointers
        // straight into it. The null entries let the destructor skip surfaces that were never
        // made.
        surfaces.assign(count, nullptr);
        // The third argument is the number of surfaces beyond the first, so count - 1 yields count
        // surfaces. For 10 surfaces it is 9.
        return service->CreateSurface(width, height, count - 1, static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2')),
                                      D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, surfaces.data(),
                                      nullptr) == S_OK;
    }
    // Releases in the reverse order of creation. The device handle belongs to the manager, so it
    // must be closed while the manager still exists.
    ~D3D9Surfaces() {
        for (auto* s : surfaces)
            if (s) s->Release();
        if (service) service->Release();
        if (manager && handle) manager->CloseDeviceHandle(handle);
        if (manager) manager->Release();
        if (device) device->Release();
        if (d3d) d3d->Release();
    }
};

// A host-shaped decode: header, surfaces from the test's allocator, one
// access unit per call, pictures taken after SyncOperation, then the drain.
struct DecodeOutcome {
    // One checksum per picture, in the order the runtime put them out, so that a whole-vector
    // comparison finds missing, extra and swapped pictures alike. After a failure it holds the
    // pictures that came out before it.
    std::vector<std::string> md5;
    mfxStatus failure = MFX_ERR_NONE;
    std::string where;
    // Both flags are worked out only after the decoder has been closed. On an early failure they
    // keep their initial true, so failure has to be looked at first.
    bool lockedOnCallerThread = true;
    bool locksBackToZero = true;
};

// How a host cuts the stream: the size of the piece that begins at `fed`.
using Cutter = std::function<std::size_t(std::size_t fed)>;

// Runs a whole host-side decode and reports the result as data instead of asserting, so that
// callers can add their own trace. The order is fixed: session, HEVC plug-in, header, surface
// count, surfaces and allocator, Init. After that the loop decodes, feeds more bytes on
// MFX_ERR_MORE_DATA, and drains once the stream has run out.
DecodeOutcome DecodeInPieces(const std::vector<std::uint8_t>& stream, mfxU32 codec, const Cutter& cut,
                             bool videoMemory = false) {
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
    // The buffer can hold the whole stream, and unread bytes plus new ones never exceed what has
    // been fed, so appending a piece cannot run past its end even if nothing is consumed.
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    std::size_t fed = 0;
    // Moves the unread bytes to the front and appends the next piece behind them. With DataOffset
    // 10, DataLength 4 and a piece of 6, bytes 10 to 13 go to 0 to 3, the piece lands at 4 to 9
    // and DataLength becomes 10. The old and new places can overlap, hence memmove. Returns false
    // once the whole stream has been fed.
    auto feed = [&] {
        if (fed >= stream.size()) return false;
        std::memmove(buffer.data(), buffer.data() + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        // A cutter may ask for more than is left, since the size is clamped here, but it must not
        // return 0. feed would then report success without adding a byte, and the header loop
        // below would repeat without end.
        std::size_t n = std::min(cut(fed), stream.size() - fed);
        std::memcpy(buffer.data() + bs.DataLength, stream.data() + fed, n);
        bs.DataLength += static_cast<mfxU32>(n);
        fed += n;
        return true;
    };
    feed();

    mfxVideoParam par{};
    par.mfx.CodecId = codec;
    mfxStatus st;
    // While the header is incomplete the runtime leaves its bytes in the bitstream, so adding a
    // piece and asking again is enough. If the stream ends first, st is still MFX_ERR_MORE_DATA
    // and is reported as the failure.
    while ((st = MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par)) == MFX_ERR_MORE_DATA)
        if (!feed()) break;
    if (st != MFX_ERR_NONE) return fail(st, "DecodeHeader");
    // Has to be set between DecodeHeader and QueryIOSurf: the header call describes the stream,
    // and QueryIOSurf refuses a parameter set without exactly one output pattern.
    par.IOPattern = videoMemory ? MFX_IOPATTERN_OUT_VIDEO_MEMORY : MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxFrameAllocRequest request{};
    if ((st = MFXVideoDECODE_QueryIOSurf(guard.session, &par, &request)) != MFX_ERR_NONE)
        return fail(st, "QueryIOSurf");
    TestAllocator allocator;
    D3D9Surfaces d3d9;
    if (videoMemory) {
        // Uses the same rounding to 32 and the same count as the test allocator, so frame i there
        // and surface i here describe the same picture.
        if (!d3d9.Make((par.mfx.FrameInfo.Width + 31u) & ~31u, (par.mfx.FrameInfo.Height + 31u) & ~31u,
                       request.NumFrameSuggested))
            return fail(MFX_ERR_DEVICE_FAILED, "Direct3D 9 surfaces");
        allocator.handles.assign(d3d9.surfaces.begin(), d3d9.surfaces.end());
        // The device manager has to be known before Init. For video memory Init answers
        // MFX_ERR_INVALID_HANDLE without it.
        if ((st = MFXVideoCORE_SetHandle(guard.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, d3d9.manager)) !=
            MFX_ERR_NONE)
            return fail(st, "SetHandle");
    }
    mfxFrameAllocResponse response{};
    // The application allocates first, by calling its own allocator directly. When Init later asks
    // the same allocator for video memory, it gets these ids back, and the work surfaces below are
    // recognised as its own.
    allocator.Alloc(allocator.pthis, &request, &response);
    std::vector<mfxFrameSurface1> surfaces(response.NumFrameActual);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        surfaces[i].Info = par.mfx.FrameInfo;
        // Only the memory id is set, never a plane pointer. The runtime therefore has to go
        // through Lock for system memory or GetHDL for Direct3D surfaces to reach the pixels.
        surfaces[i].Data.MemId = response.mids[i];
    }
    if ((st = MFXVideoCORE_SetFrameAllocator(guard.session, &allocator)) != MFX_ERR_NONE)
        return fail(st, "SetFrameAllocator");
    if ((st = MFXVideoDECODE_Init(guard.session, &par)) != MFX_ERR_NONE) return fail(st, "Init");

    // Polls for a surface that nobody holds, for about five seconds at most. A decoder that never
    // gives its surfaces back then ends in a null result, which the caller reports, and not in a
    // hang.
    auto freeSurface = [&]() -> mfxFrameSurface1* {
        // The worker lowers Data.Locked shortly after the picture is done.
        for (int round = 0; round < 5000; ++round) {
            for (auto& s : surfaces)
                if (LockedOf(s) == 0) return &s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    };
    // The pixels are valid only after SyncOperation has succeeded, so it comes before either way
    // of reading them. A false result makes the caller report the picture as failed.
    auto take = [&](mfxFrameSurface1* out, mfxSyncPoint sync) {
        if (MFXVideoCORE_SyncOperation(guard.session, sync, MFX_INFINITE) != MFX_ERR_NONE) return false;
        if (videoMemory) {
            IDirect3DSurface9* surface = d3d9.surfaces[reinterpret_cast<std::uintptr_t>(out->Data.MemId) - 1];
            // The description supplies the allocated height. Chroma follows that many rows, for
            // example 160 for a coded height of 144, so neither the crop height nor the coded
            // height would find it.
            D3DSURFACE_DESC desc{};
            D3DLOCKED_RECT rect{};
            if (surface->GetDesc(&desc) != S_OK || surface->LockRect(&rect, nullptr, D3DLOCK_READONLY) != S_OK)
                return false;
            const auto* y = static_cast<const std::uint8_t*>(rect.pBits);
            outcome.md5.push_back(Md5Of(y, y + std::size_t(rect.Pitch) * desc.Height, rect.Pitch, out->Info));
            surface->UnlockRect();
            return true;
        }
        mfxFrameData data{};
        allocator.Lock(allocator.pthis, out->Data.MemId, &data);
        outcome.md5.push_back(Md5Of(data.Y, data.UV, data.Pitch, out->Info));
        allocator.Unlock(allocator.pthis, out->Data.MemId, &data);
        return true;
    };

    // A null bitstream asks for the pictures the decoder still holds back for reordering. Without
    // this phase the last pictures would be missing from the checksum list.
    bool draining = false;
    // The bound ends a decode that makes no progress. One-byte pieces need roughly a call for each
    // byte of the stream, so a much longer test stream would need a larger bound.
    for (int calls = 0; calls < 100000; ++calls) {
        mfxFrameSurface1* work = freeSurface();
        if (!work) return fail(MFX_ERR_MORE_SURFACE, "no free surface");
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        st = MFXVideoDECODE_DecodeFrameAsync(guard.session, draining ? nullptr : &bs, work, &out, &sync);
        // Each status decides what the next round does. A picture is checked and taken at once.
        // MFX_ERR_MORE_DATA feeds a piece, starts the drain, or ends the loop if it is already
        // draining. MFX_ERR_MORE_SURFACE and the parameter warning just go round again with a free
        // surface, since unread data remains.
        if (st == MFX_ERR_NONE) {
            if (!out || !take(out, sync)) return fail(MFX_ERR_UNKNOWN, "SyncOperation");
        } else if (st == MFX_ERR_MORE_DATA) {
            if (draining) break;
            if (!feed()) draining = true;
        } else if (st != MFX_ERR_MORE_SURFACE && st != MFX_WRN_VIDEO_PARAM_CHANGED) {
            return fail(st, "DecodeFrameAsync");
        }
    }
    // Reference pictures stay locked until the decoder is closed, so the counters can be expected
    // to be zero only after this call. It also ends the decoder's use of the surfaces and the
    // allocator before they go out of scope.
    MFXVideoDECODE_Close(guard.session);
    for (auto& s : surfaces) outcome.locksBackToZero = outcome.locksBackToZero && LockedOf(s) == 0;
    // The list also holds the Locks that take made on this thread. Those always match, so a
    // mismatch can only come from the runtime calling Lock on a thread of its own.
    for (auto id : allocator.lockThreads)
        outcome.lockedOnCallerThread = outcome.lockedOnCallerThread && id == std::this_thread::get_id();
    return outcome;
}

// Pieces of `piece` bytes; 0: the whole stream at once.
DecodeOutcome DecodeStream(const std::vector<std::uint8_t>& stream, mfxU32 codec, std::size_t piece,
                           bool videoMemory = false) {
    // For a piece of 0 the cutter asks for the full stream size, which feed clamps to what is
    // left, so the first call takes everything.
    return DecodeInPieces(
        stream, codec, [&](std::size_t) { return piece ? piece : stream.size(); }, videoMemory);
}

// ---------------------------------------------------------------------------
struct DecodeCase {
    const char* name;
    bool hevc;
    std::size_t piece;  // 0: the whole stream at once
    // Given to the emulator's decoder before the session is opened. Values above 1 are skipped in
    // a ThreadSanitizer build.
    int threads;
    bool videoMemory = false;  // Direct3D 9 surfaces written by the worker
    // Work on the calling thread, the stream decoded twice: the second
    // session takes the first one's codec context after its drain.
    bool synchronous = false;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name where
// it would otherwise dump the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeMatchesFfmpeg : public EmulatorTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeMatchesFfmpeg, EveryPictureInOrder) {
    const DecodeCase& c = GetParam();
    const Stream& stream = c.hevc ? Hevc() : Avc();
    ASSERT_FALSE(stream.bytes.empty()) << "ffmpeg could not make the test stream";
    // Guards the comparison below: an empty or shortened checksum list could otherwise agree with
    // a decode that put out just as few pictures.
    ASSERT_EQ(stream.md5.size(), 64u);
#if defined(QS_TSAN_BUILD)
    // libavcodec's frame threads synchronise inside the uninstrumented
    // library, which ThreadSanitizer cannot see.
    if (c.threads > 1) GTEST_SKIP() << "frame threads of an uninstrumented libavcodec";
#endif
    // Both settings come before DecodeStream, which opens the session. They need no undoing,
    // because the fixture resets the emulator around each test.
    qsemu::SetDecoderThreads(c.threads);
    qsemu::SetSynchronousWork(c.synchronous);
    for (int run = 0; run < (c.synchronous ? 2 : 1); ++run) {
        DecodeOutcome outcome =
            DecodeStream(stream.bytes, c.hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC, c.piece, c.videoMemory);
        ASSERT_EQ(outcome.failure, MFX_ERR_NONE) << outcome.where << ", run " << run;
        EXPECT_EQ(outcome.md5, stream.md5) << "run " << run;
        EXPECT_TRUE(outcome.lockedOnCallerThread) << "allocator Lock must run on the application's thread";
        EXPECT_TRUE(outcome.locksBackToZero);
        // Checked inside the loop, when the session and the Direct3D objects of this run are
        // already gone, so a leak is attributed to the run that caused it.
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
}

// The values are positional: name, hevc, piece, threads, videoMemory, synchronous.
// HevcSynchronousTwice, for example, is HEVC, fed whole, with one thread, on Direct3D 9 surfaces,
// with the work on the calling thread and therefore decoded twice.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeMatchesFfmpeg,
                         ::testing::Values(DecodeCase{"AvcWhole", false, 0, 1},
                                           DecodeCase{"AvcPieces", false, 997, 1},
                                           DecodeCase{"AvcFrameThreads", false, 0, 2},
                                           DecodeCase{"HevcWhole", true, 0, 1},
                                           DecodeCase{"HevcPieces", true, 1499, 1},
                                           DecodeCase{"HevcFrameThreadsPieces", true, 1499, 2},
                                           DecodeCase{"AvcD3D9", false, 0, 1, true},
                                           DecodeCase{"HevcD3D9Pieces", true, 1499, 1, true},
                                           DecodeCase{"AvcSynchronousTwice", false, 997, 1, false, true},
                                           DecodeCase{"HevcSynchronousTwice", true, 0, 1, true, true}),
                         qstest::ByName);

// ---------------------------------------------------------------------------
// Sessions: implementation by adapter and route, configured implementations,
// API versions.

winsim::AdapterConfig Adapter(unsigned vendor, bool d3d9 = true) {
    // With d3d9 false the adapter exists but is left out of Direct3D 9's own enumeration, so the
    // same card can have different positions on the two routes.
    winsim::AdapterConfig a;
    a.vendorId = vendor;
    a.listedByD3D9 = d3d9;
    return a;
}

struct SessionCase {
    const char* name;
    std::vector<winsim::AdapterConfig> adapters;
    mfxIMPL requested;
    // 0 lets the emulator choose from the adapters and the requested route. A non-zero value is
    // used as the implementation whatever route was requested, provided that its adapter exists.
    mfxIMPL configured;
    mfxU16 runtimeMajor, runtimeMinor;
    mfxU16 askMajor, askMinor;
    mfxStatus status;
    // The low byte is the adapter, 2 for the first hardware adapter and 5 for the second. The next
    // byte is the route, 2 for Direct3D 9 and 3 for Direct3D 11. 0x0305 is therefore the second
    // adapter through Direct3D 11. In refused cases this is 0 and is not looked at.
    mfxIMPL reported;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionOpens : public EmulatorTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionOpens, ReportsAdapterAndRoute) {
    const SessionCase& c = GetParam();
    // The adapters, implementation and version have to be in place before Open, because the
    // session's implementation is decided when it is opened.
    winsim::SetAdapters(c.adapters);
    qsemu::SetImplementation(c.configured);
    qsemu::SetApiVersion(c.runtimeMajor, c.runtimeMinor);
    SessionGuard guard;
    ASSERT_EQ(Open(guard, c.requested, c.askMajor, c.askMinor), c.status);
    if (c.status != MFX_ERR_NONE) {
        EXPECT_EQ(guard.session, nullptr);
        return;
    }
    mfxIMPL impl = 0;
    EXPECT_EQ(MFXQueryIMPL(guard.session, &impl), MFX_ERR_NONE);
    EXPECT_EQ(impl, c.reported);
    mfxVersion version{};
    EXPECT_EQ(MFXQueryVersion(guard.session, &version), MFX_ERR_NONE);
    // The session reports the runtime's own version, not the one asked for: asking for 1.1 on a
    // 1.35 runtime gives 1.35.
    EXPECT_EQ(version.Major, c.runtimeMajor);
    EXPECT_EQ(version.Minor, c.runtimeMinor);
    // Counted platform calls are the plug-in's own; the runtime's adapter
    // look-up must not add any.
    EXPECT_TRUE(winsim::CalledOperations().empty());
}

const mfxIMPL kD3D9 = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
const mfxIMPL kD3D11 = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11;
const auto kIntel = Adapter(0x8086);
const auto kIntelHidden = Adapter(0x8086, false);
const auto kOther = Adapter(0x10DE);

INSTANTIATE_TEST_SUITE_P(
    Table, SessionOpens,
    ::testing::Values(
        SessionCase{"D3D9FirstAdapter", {kIntel}, kD3D9, 0, 1, 35, 1, 1, MFX_ERR_NONE, 0x0202},
        SessionCase{"D3D11FirstAdapter", {kIntel}, kD3D11, 0, 1, 35, 1, 1, MFX_ERR_NONE, 0x0302},
        SessionCase{"D3D9SecondAdapter", {kOther, kIntel}, kD3D9, 0, 1, 35, 1, 1, MFX_ERR_NONE, 0x0205},
        SessionCase{"LowestIntelWins", {kIntel, kOther, kIntel}, kD3D11, 0, 1, 35, 1, 1, MFX_ERR_NONE, 0x0302},
        // Direct3D 9 does not list the Intel adapter: its own list decides.
        SessionCase{"HiddenFromD3D9", {kOther, kIntelHidden}, kD3D9, 0, 1, 35, 1, 1, MFX_ERR_UNSUPPORTED, 0},
        SessionCase{"HiddenFromD3D9ViaDxgi", {kOther, kIntelHidden}, kD3D11, 0, 1, 35, 1, 1, MFX_ERR_NONE, 0x0305},
        SessionCase{"HiddenShiftsD3D9Index", {kIntelHidden, kOther, kIntel}, kD3D9, 0, 1, 35, 1, 1, MFX_ERR_NONE,
                    0x0205},
        SessionCase{"NoIntel", {kOther}, kD3D11, 0, 1, 35, 1, 1, MFX_ERR_UNSUPPORTED, 0},
        SessionCase{"Software", {kIntel}, kD3D9, MFX_IMPL_SOFTWARE, 1, 35, 1, 1, MFX_ERR_NONE, MFX_IMPL_SOFTWARE},
        SessionCase{"ConfiguredSecondD3D11", {kOther, kIntel}, kD3D9, 0x0305, 1, 35, 1, 1, MFX_ERR_NONE, 0x0305},
        SessionCase{"ConfiguredAdapterMissing", {kIntel}, kD3D9, 0x0305, 1, 35, 1, 1, MFX_ERR_UNSUPPORTED, 0},
        SessionCase{"OlderRuntime", {kIntel}, kD3D9, 0, 1, 7, 1, 1, MFX_ERR_NONE, 0x0202},
        SessionCase{"NewerMinorRefused", {kIntel}, kD3D9, 0, 1, 7, 1, 8, MFX_ERR_UNSUPPORTED, 0},
        SessionCase{"Major2Accepts1x", {kIntel}, kD3D9, 0, 2, 0, 1, 1, MFX_ERR_NONE, 0x0202},
        SessionCase{"NewerMajorRefused", {kIntel}, kD3D9, 0, 1, 35, 2, 0, MFX_ERR_UNSUPPORTED, 0}),
    qstest::ByName);

// Shows two ways of making MFXInit fail. The init status is put back by hand, whereas the armed
// fault covers a single call, so the third Open succeeds with nothing to undo.
TEST_F(EmulatorTest, InitFailureAndForcedStatusesAreReturned) {
    SessionGuard guard;
    qsemu::SetInitStatus(MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(Open(guard), MFX_ERR_DEVICE_FAILED);
    qsemu::SetInitStatus(MFX_ERR_NONE);
    qsemu::ArmFault(qsemu::Entry::Init, 1, MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(Open(guard), MFX_ERR_UNSUPPORTED);
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    qsemu::ArmFault(qsemu::Entry::QueryIMPL, 1, MFX_ERR_UNKNOWN);
    mfxIMPL impl = 0;
    EXPECT_EQ(MFXQueryIMPL(guard.session, &impl), MFX_ERR_UNKNOWN);
    // Calls that failed are counted and recorded as well. That makes the successful Open the third
    // record, at index 2.
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::Init), 3u);
    auto inits = qsemu::Calls(qsemu::Entry::Init);
    ASSERT_EQ(inits.size(), 3u);
    EXPECT_EQ(inits[2].implementation, kD3D9);
    EXPECT_EQ(inits[2].result, MFX_ERR_NONE);
}

// The k-th next calls of an entry point answer the armed status, an error
// in place of the call's work and a warning after it; the report tells a
// fault that fired from one that was never reached.
TEST_F(EmulatorTest, ArmedFaultsAnswerTheirCallsAndReportWhetherTheyFired) {
    using qsemu::Entry;
    SessionGuard guard;
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    // The arguments are the entry point, which of the next calls is the first to fail, the status,
    // and how many calls in a row fail. Here calls 2 and 3 fail, while 1 and 4 work.
    qsemu::ArmFault(Entry::QueryVersion, 2, MFX_ERR_UNKNOWN, 2);
    qsemu::ArmFault(Entry::QueryIMPL, 1, MFX_ERR_DEVICE_FAILED);
    std::vector<mfxStatus> answers;
    std::vector<mfxU16> majors;
    for (int i = 0; i < 4; ++i) {
        // A fresh zeroed version in each round makes Major show whether the call did its work: 1
        // if it did, 0 if the fault replaced it.
        mfxVersion version{};
        answers.push_back(MFXQueryVersion(guard.session, &version));
        majors.push_back(version.Major);
    }
    EXPECT_EQ(answers, (std::vector<mfxStatus>{MFX_ERR_NONE, MFX_ERR_UNKNOWN, MFX_ERR_UNKNOWN, MFX_ERR_NONE}));
    EXPECT_EQ(majors, (std::vector<mfxU16>{1, 0, 0, 1})) << "a failed call did its work";
    EXPECT_EQ(qsemu::FaultsFired(Entry::QueryVersion), 2u);
    EXPECT_EQ(qsemu::FaultsFired(Entry::QueryIMPL), 0u) << "fired without a call";
    // This fault was waiting for a QueryIMPL call that never came. Disarming it reports 0 firings,
    // and the real call below then works normally.
    EXPECT_EQ(qsemu::DisarmFault(Entry::QueryIMPL), 0u);
    mfxIMPL impl = 0;
    EXPECT_EQ(MFXQueryIMPL(guard.session, &impl), MFX_ERR_NONE) << "a disarmed fault fired";

    qsemu::ArmFault(Entry::QueryVersion, 1, MFX_WRN_PARTIAL_ACCELERATION);
    mfxVersion version{};
    EXPECT_EQ(MFXQueryVersion(guard.session, &version), MFX_WRN_PARTIAL_ACCELERATION);
    EXPECT_EQ(version.Major, 1) << "a warning comes after the call's work";
    // The count runs on over several arms of one entry point: two errors from the first arm plus
    // this warning make 3. ClearFaults below sets it back to 0 as well as removing what is armed.
    EXPECT_EQ(qsemu::FaultsFired(Entry::QueryVersion), 3u);

    qsemu::ArmFault(Entry::QueryVersion, 1, MFX_ERR_UNKNOWN);
    qsemu::ClearFaults();
    EXPECT_EQ(MFXQueryVersion(guard.session, &version), MFX_ERR_NONE) << "a cleared fault fired";
    EXPECT_EQ(qsemu::FaultsFired(Entry::QueryVersion), 0u);
}

// ---------------------------------------------------------------------------
// HEVC plug-in and device handles.

TEST_F(EmulatorTest, HevcNeedsItsPluginFirst) {
    const Stream& hevc = Hevc();
    ASSERT_FALSE(hevc.bytes.empty());
    SessionGuard guard;
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    // A copy, because mfxBitstream needs a non-const pointer and the loaded stream is shared
    // between tests.
    std::vector<std::uint8_t> data = hevc.bytes;
    mfxBitstream bs = BitstreamOver(data);
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_HEVC;
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(MFXVideoUSER_Load(guard.session, &kHevcSw, 1), MFX_ERR_NOT_FOUND) << "software plug-in on hardware";
    // A forced load status must not leave the plug-in loaded. The real load after it has to
    // succeed, and only a further one counts as a repeated load.
    qsemu::SetPluginLoadStatus(MFX_ERR_UNKNOWN);
    EXPECT_EQ(MFXVideoUSER_Load(guard.session, &kHevcHw, 1), MFX_ERR_UNKNOWN);
    qsemu::SetPluginLoadStatus(MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoUSER_Load(guard.session, &kHevcHw, 1), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoUSER_Load(guard.session, &kHevcHw, 1), MFX_ERR_UNDEFINED_BEHAVIOR);
    // The same bitstream goes in again, so the refused call above must not have skipped the
    // header. The rejected second load must not have disturbed the loaded plug-in either.
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par), MFX_ERR_NONE);
    EXPECT_EQ(par.mfx.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(par.mfx.CodecProfile, MFX_PROFILE_HEVC_MAIN);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 232);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, 136);
    EXPECT_EQ(MFXVideoUSER_UnLoad(guard.session, &kHevcHw), MFX_ERR_NONE);
}

// Works with differences from the count taken before the session opened. A reference too many
// would keep the device manager alive after the session, and one too few would let it be destroyed
// while the session still uses it.
TEST_F(EmulatorTest, SetHandleChecksTypeAndHoldsOneReferenceUntilClose) {
    UINT token = 0;
    IDirect3DDeviceManager9* manager = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    const ULONG before = winsim::RefCount(manager);
    {
        // The inner scope closes the session before the final counts are taken, which is what
        // gives its reference back.
        SessionGuard guard;
        ASSERT_EQ(Open(guard), MFX_ERR_NONE);
        EXPECT_EQ(MFXVideoCORE_SetHandle(guard.session, MFX_HANDLE_D3D11_DEVICE, manager), MFX_ERR_INVALID_HANDLE);
        EXPECT_EQ(MFXVideoCORE_SetHandle(guard.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, nullptr), MFX_ERR_NULL_PTR);
        ASSERT_EQ(MFXVideoCORE_SetHandle(guard.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, manager), MFX_ERR_NONE);
        EXPECT_EQ(winsim::RefCount(manager), before + 1);
        EXPECT_EQ(MFXVideoCORE_SetHandle(guard.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, manager),
                  MFX_ERR_UNDEFINED_BEHAVIOR);
        mfxHDL got = nullptr;
        EXPECT_EQ(MFXVideoCORE_GetHandle(guard.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, &got), MFX_ERR_NONE);
        EXPECT_EQ(got, manager);
        // Still one above the start: neither the refused second SetHandle nor GetHandle added a
        // reference, so the caller must not release the pointer it got from GetHandle.
        EXPECT_EQ(winsim::RefCount(manager), before + 1);
    }
    EXPECT_EQ(winsim::RefCount(manager), before);
    manager->Release();
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
}

// ---------------------------------------------------------------------------
// DecodeHeader: where the pointer stays, and what it reports.

// Where the first SPS, the first PPS and the NAL unit after that PPS begin
// (start codes included) in an AVC stream.
struct AvcLayout {
    std::size_t sps = 0, pps = 0, afterPps = 0, slice = 0;
};
// Looks for 00 00 01 and notes where the units begin, up to the first IDR slice, where it stops.
// What is not found stays 0, which the caller's order checks on the offsets are there to catch.
AvcLayout LayoutOf(const std::vector<std::uint8_t>& s) {
    AvcLayout l;
    bool sawPps = false;
    for (std::size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        // A 4-byte start code matches at its second byte, so the zero before it is taken in. For
        // 00 00 00 01 at offset 0 the match is at i = 1 and begin is 0.
        std::size_t begin = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        // The low five bits of the NAL header hold the unit type: 0x67 & 0x1F is 7, an SPS. Types
        // 8 and 5 are a PPS and an IDR slice.
        int type = s[i + 3] & 0x1F;
        // This test has to come before the PPS test below. In the other order the PPS would be
        // recorded as the unit after itself. If the slice follows the PPS directly, afterPps and
        // slice are equal, which is why the caller checks them with LE.
        if (sawPps && !l.afterPps) l.afterPps = begin;
        if (type == 7 && !l.sps) l.sps = begin;
        if (type == 8 && !sawPps) {
            l.pps = begin;
            sawPps = true;
        }
        if (type == 5) {
            l.slice = begin;
            break;
        }
    }
    return l;
}

struct HeaderCase {
    const char* name;
    enum { Garbage, HeadersCut, HeadersEndAtData, HeadersAndSlice } shape;
    // MFX_BITSTREAM_COMPLETE_FRAME tells the runtime that the last unit ends where the data ends.
    // Without it a PPS at the very end could still continue in the next piece.
    mfxU16 dataFlag;
    mfxStatus status;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderPointer : public EmulatorTest, public ::testing::WithParamInterface<HeaderCase> {};

// The host appends new data to whatever the call left. The pointer may therefore move past junk
// but never past the first byte of a header that is still needed, whether the call succeeded or
// asked for more.
TEST_P(HeaderPointer, StaysWhereTheNextAttemptNeedsIt) {
    const HeaderCase& c = GetParam();
    const Stream& avc = Avc();
    ASSERT_FALSE(avc.bytes.empty());
    const AvcLayout l = LayoutOf(avc.bytes);
    ASSERT_LT(l.sps, l.pps);
    ASSERT_LT(l.pps, l.afterPps);
    ASSERT_LE(l.afterPps, l.slice);
    // 40 bytes of junk without a start code, then a piece of the stream.
    std::vector<std::uint8_t> data(40, 0x55);
    const std::size_t headerAt = data.size();
    switch (c.shape) {
        case HeaderCase::Garbage: break;
        case HeaderCase::HeadersCut:  // the SPS ends half-way
            data.insert(data.end(), avc.bytes.begin() + l.sps, avc.bytes.begin() + (l.sps + l.pps) / 2);
            break;
        case HeaderCase::HeadersEndAtData:  // SPS and PPS, nothing after the PPS
            data.insert(data.end(), avc.bytes.begin() + l.sps, avc.bytes.begin() + l.afterPps);
            break;
        case HeaderCase::HeadersAndSlice:
            // 200 bytes of the slice are enough: what matters is that another unit begins after
            // the PPS, which proves the PPS complete.
            data.insert(data.end(), avc.bytes.begin() + l.sps, avc.bytes.begin() + l.slice + 200);
            break;
    }
    SessionGuard guard;
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    mfxBitstream bs = BitstreamOver(data);
    bs.DataFlag = c.dataFlag;
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par), c.status);
    if (c.shape == HeaderCase::Garbage) {
        // The last three bytes are kept because a start code may begin in them. Of the 40 junk
        // bytes 37 are skipped, which leaves DataOffset 37 and DataLength 3.
        EXPECT_EQ(bs.DataLength, 3u);
        EXPECT_EQ(bs.DataOffset, data.size() - 3);
        return;
    }
    // Applies to MFX_ERR_MORE_DATA and to success alike: the 40 junk bytes are gone and the SPS
    // start code is the next byte to be read. A successful call does not consume the headers
    // either.
    EXPECT_EQ(bs.DataOffset, headerAt);
    EXPECT_EQ(bs.DataLength, data.size() - headerAt);
    if (c.status != MFX_ERR_NONE) return;
    const mfxFrameInfo& fi = par.mfx.FrameInfo;
    EXPECT_EQ(fi.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(fi.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
    // Width and Height are the coded size in whole 16x16 macroblocks: 232 becomes 240 and 136
    // becomes 144. The visible size is in the crop fields.
    EXPECT_EQ(fi.Width, 240);
    EXPECT_EQ(fi.Height, 144);
    EXPECT_EQ(fi.CropX, 0);
    EXPECT_EQ(fi.CropY, 0);
    EXPECT_EQ(fi.CropW, 232);
    EXPECT_EQ(fi.CropH, 136);
    EXPECT_EQ(fi.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
    // Compared as a quotient, since 25/1 and 50/2 are the same rate and the runtime may report
    // either form.
    EXPECT_EQ(static_cast<double>(fi.FrameRateExtN) / fi.FrameRateExtD, 25.0);
    // The bits above the low byte can carry the constraint-set flags, so only the low byte is
    // compared with the profile.
    EXPECT_EQ(par.mfx.CodecProfile & 0xFF, MFX_PROFILE_AVC_HIGH);
    EXPECT_GT(par.mfx.CodecLevel, 0);
}

// The two PpsEndsTheData cases differ only in the flag and so pin down what it does. For the SPS
// cut in half the flag changes nothing: the header still cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HeaderPointer,
    ::testing::Values(HeaderCase{"NoHeader", HeaderCase::Garbage, 0, MFX_ERR_MORE_DATA},
                      HeaderCase{"CutInsideSps", HeaderCase::HeadersCut, 0, MFX_ERR_MORE_DATA},
                      HeaderCase{"CutInsideSpsCompleteFrame", HeaderCase::HeadersCut, MFX_BITSTREAM_COMPLETE_FRAME,
                                 MFX_ERR_MORE_DATA},
                      HeaderCase{"PpsEndsTheData", HeaderCase::HeadersEndAtData, 0, MFX_ERR_MORE_DATA},
                      HeaderCase{"PpsEndsTheDataCompleteFrame", HeaderCase::HeadersEndAtData,
                                 MFX_BITSTREAM_COMPLETE_FRAME, MFX_ERR_NONE},
                      HeaderCase{"HeadersThenSlice", HeaderCase::HeadersAndSlice, 0, MFX_ERR_NONE}),
    qstest::ByName);

// One session reads each header it is given, also when the one before it was
// read many times over (a header that arrives in pieces): the last
// sequence header's parse is remembered, and a header of another size, or
// of the same size with other bytes, is read anew.
TEST_F(EmulatorTest, EachHeaderIsReadAfterTheLastWasReadAgainAndAgain) {
    struct Case {
        const Stream* stream;
        int levelChange;  // added to level_idc, in place: the same length, other bytes
        mfxU16 width, height;
    };
    // The order matters. The fourth entry is the third one with its level raised by one, and is
    // compared with the level that the third one left behind. The last entry returns to the first
    // stream after others were read in between.
    const Case cases[] = {{&Avc(), 0, 240, 144},     {&AvcSmall(), 0, 160, 96}, {&AvcLarge(), 0, 320, 240},
                          {&AvcLarge(), 1, 320, 240}, {&Avc(), 0, 240, 144}};
    SessionGuard guard;
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    mfxU16 lastLevel = 0;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.stream->bytes.empty());
        const AvcLayout l = LayoutOf(c.stream->bytes);
        std::vector<std::uint8_t> data(c.stream->bytes.begin(), c.stream->bytes.begin() + l.slice + 16);
        // level_idc is the fourth byte after the start code, behind the NAL header, the profile
        // and the constraint flags. For an SPS at offset 0 with a 4-byte start code that is 0 + 4
        // + 3 = 7. The third byte tells the start code's length: it is 1 in a 3-byte code.
        const std::size_t levelAt = l.sps + (c.stream->bytes[l.sps + 2] == 1 ? 3 : 4) + 3;
        data[levelAt] = static_cast<std::uint8_t>(data[levelAt] + c.levelChange);
        // Each attempt starts with a new bitstream and new parameters. Nothing can be left over
        // from the attempt before except what the session itself remembers.
        for (int attempt = 0; attempt < 3; ++attempt) {
            mfxBitstream bs = BitstreamOver(data);
            mfxVideoParam par{};
            par.mfx.CodecId = MFX_CODEC_AVC;
            ASSERT_EQ(MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par), MFX_ERR_NONE);
            EXPECT_EQ(par.mfx.FrameInfo.Width, c.width);
            EXPECT_EQ(par.mfx.FrameInfo.Height, c.height);
            if (c.levelChange) {
                EXPECT_EQ(par.mfx.CodecLevel, lastLevel + c.levelChange);
            }
            // Updated only on the last attempt, so all three attempts of the changed header are
            // compared with the previous header's level and not with their own.
            if (attempt == 2) lastLevel = par.mfx.CodecLevel;
        }
    }
}

// ---------------------------------------------------------------------------
// QueryIOSurf, and Init's request to the application's allocator.

class Prepared : public EmulatorTest {
protected:
    // The base reset comes first, because it clears what earlier tests left. data_ is a private
    // copy that bs_ points into, so a test must not resize it while bs_ is in use.
    void SetUp() override {
        EmulatorTest::SetUp();
        ASSERT_FALSE(Avc().bytes.empty());
        data_ = Avc().bytes;
        bs_.Data = data_.data();
        bs_.DataLength = bs_.MaxLength = static_cast<mfxU32>(data_.size());
    }
    void OpenAndParse(mfxIMPL impl = kD3D9) {
        ASSERT_EQ(Open(guard_, impl), MFX_ERR_NONE);
        par_.mfx.CodecId = MFX_CODEC_AVC;
        ASSERT_EQ(MFXVideoDECODE_DecodeHeader(guard_.session, &bs_, &par_), MFX_ERR_NONE);
    }
    // System-memory surfaces from the test allocator, decoder initialised.
    void InitSystemMemory() {
        // The same order as a host: the header fills par_, the pattern is added, the surface count
        // is asked, the surfaces are made, and only then are the allocator and the decoder set up.
        // A test that needs an emulator setting in force from Init on has to make it before
        // calling this.
        OpenAndParse();
        par_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        mfxFrameAllocRequest request{};
        ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
        mfxFrameAllocResponse response{};
        allocator_.Alloc(allocator_.pthis, &request, &response);
        surfaces_.resize(response.NumFrameActual);
        for (std::size_t i = 0; i < surfaces_.size(); ++i) {
            surfaces_[i].Info = par_.mfx.FrameInfo;
            surfaces_[i].Data.MemId = response.mids[i];
        }
        ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(guard_.session, &allocator_), MFX_ERR_NONE);
        ASSERT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_NONE);
    }
    mfxStatus Decode(mfxFrameSurface1* work, mfxFrameSurface1** out, mfxSyncPoint* sync, bool drain = false) {
        // A null bitstream means drain. bs_ is advanced by the runtime itself, so consecutive
        // calls go on where the last one stopped.
        return MFXVideoDECODE_DecodeFrameAsync(guard_.session, drain ? nullptr : &bs_, work, out, sync);
    }
    void TearDown() override {
        // guard_ is a member and would be destroyed only after TearDown. The session is closed
        // here so that the base class finds no live session and no held surface. Setting it to
        // null keeps the guard from closing it a second time.
        if (guard_.session) MFXClose(guard_.session);
        guard_.session = nullptr;
        EmulatorTest::TearDown();
    }
    // A surface with Data.Locked 0; the worker lowers the counters a moment
    // after their pictures are done.
    mfxFrameSurface1* Free(int rounds = 5000) {
        // With rounds = 1 this is a single look, for tests that expect a surface to be free, or
        // none to be, without waiting for the worker.
        for (int round = 0; round < rounds; ++round) {
            for (auto& s : surfaces_)
                if (LockedOf(s) == 0) return &s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    // Decodes until a picture comes out.
    mfxStatus NextPicture(mfxFrameSurface1** out, mfxSyncPoint* sync) {
        // Only MFX_ERR_MORE_SURFACE goes round again; every other status is handed to the caller.
        // MFX_ERR_NOT_ENOUGH_BUFFER stands for no free surface, and MFX_ERR_UNKNOWN for a hundred
        // calls without a result.
        for (int i = 0; i < 100; ++i) {
            mfxFrameSurface1* work = Free();
            if (!work) return MFX_ERR_NOT_ENOUGH_BUFFER;
            mfxStatus st = Decode(work, out, sync);
            if (st != MFX_ERR_MORE_SURFACE) return st;
        }
        return MFX_ERR_UNKNOWN;
    }

    std::vector<std::uint8_t> data_;
    mfxBitstream bs_{};
    mfxVideoParam par_{};
    SessionGuard guard_;
    TestAllocator allocator_;
    std::vector<mfxFrameSurface1> surfaces_;
};

TEST_F(Prepared, QueryIOSurfCountsFromTheStream) {
    OpenAndParse();
    // x264's VUI: max_dec_frame_buffering of this stream.
    mfxFrameAllocRequest request{};
    par_.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
    // External frame, from decode and DXVA2 decoder target together, the same three flags that the
    // Init test below spells out. For system memory, further down, 0x0242 has the system-memory
    // flag in place of the decoder target.
    EXPECT_EQ(request.Type, 0x0212);
    // With AsyncDepth 0 the runtime counts a depth of 4. Taking it off leaves the part that
    // depends on the stream, and the later expectations build on that. If the minimum were 9, this
    // part would be 5, AsyncDepth 1 would give 6, and three decoder threads at the default depth
    // 11.
    const int dpbPlusOne = request.NumFrameMin - 4;
    EXPECT_GE(dpbPlusOne, 2);
    EXPECT_EQ(request.NumFrameSuggested, request.NumFrameMin);
    EXPECT_EQ(request.Info.Width, par_.mfx.FrameInfo.Width);

    par_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par_.AsyncDepth = 1;
    ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
    EXPECT_EQ(request.Type, 0x0242);
    EXPECT_EQ(request.NumFrameMin, dpbPlusOne + 1);

    par_.AsyncDepth = 0;
    qsemu::SetDecoderThreads(3);
    ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
    // 4 for the default depth and 2 for the decoder threads beyond the first: frame threads hold
    // pictures back and so need more surfaces.
    EXPECT_EQ(request.NumFrameMin, dpbPlusOne + 4 + 2);

    qsemu::SetSuggestedSurfaces(0);
    ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
    EXPECT_EQ(request.NumFrameSuggested, 0);
    EXPECT_EQ(request.NumFrameMin, 0);

    // No pattern at all, both output patterns at once, and an input pattern. A decoder needs
    // exactly one output pattern, so each of them is refused.
    for (mfxU16 pattern : {0, 0x30, 0x02}) {
        par_.IOPattern = pattern;
        EXPECT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_INVALID_VIDEO_PARAM)
            << pattern;
    }
    qsemu::ArmFault(qsemu::Entry::QueryIOSurf, 1, MFX_WRN_PARTIAL_ACCELERATION);
    par_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    EXPECT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_WRN_PARTIAL_ACCELERATION);
    EXPECT_EQ(request.NumFrameSuggested, 0) << "the warning comes after the work";
}

// Beyond the hardware decoder's largest picture (H.264 4096x4096, HEVC
// 8192x8192) no surface is asked for and the decoder does not start.
TEST_F(EmulatorTest, PicturesBeyondTheDecodersLimitsAreUnsupported) {
    SessionGuard guard;
    ASSERT_EQ(Open(guard), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoUSER_Load(guard.session, &kHevcHw, 1), MFX_ERR_NONE);
    // Each refused case is one 16-pixel step beyond a limit: 4112 is 4096 + 16 and 8208 is 8192 +
    // 16. Width and height are limited separately, as 1920x4112 has far fewer pixels than
    // 4096x4096 and is still refused.
    struct {
        mfxU32 codec;
        mfxU16 width, height;
        mfxStatus expected;
    } const cases[] = {
        {MFX_CODEC_AVC, 4096, 4096, MFX_ERR_NONE},         {MFX_CODEC_AVC, 4112, 2160, MFX_ERR_UNSUPPORTED},
        {MFX_CODEC_AVC, 1920, 4112, MFX_ERR_UNSUPPORTED},  {MFX_CODEC_HEVC, 8192, 8192, MFX_ERR_NONE},
        {MFX_CODEC_HEVC, 8208, 4320, MFX_ERR_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        mfxVideoParam par{};
        par.mfx.CodecId = c.codec;
        par.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
        par.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        par.mfx.FrameInfo.Width = c.width;
        par.mfx.FrameInfo.Height = c.height;
        par.mfx.FrameInfo.CropW = c.width;
        par.mfx.FrameInfo.CropH = c.height;
        par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        mfxFrameAllocRequest request{};
        EXPECT_EQ(MFXVideoDECODE_QueryIOSurf(guard.session, &par, &request), c.expected) << c.width << "x" << c.height;
        // Init is tried only for the refused sizes. The accepted ones end at QueryIOSurf, since no
        // surfaces are set up here.
        if (c.expected != MFX_ERR_NONE) {
            EXPECT_EQ(MFXVideoDECODE_Init(guard.session, &par), c.expected) << c.width << "x" << c.height;
        }
    }
    EXPECT_EQ(qsemu::AllocatorCalls().size(), 0u);
}

// Walks through what Init needs in video memory: first the allocator, then the device manager.
// Each refused Init must leave the session usable, because the next attempt runs in the same
// session.
TEST_F(Prepared, VideoMemoryInitAsksForTheSharedResponseAndCloseFreesIt) {
    UINT token = 0;
    IDirect3DDeviceManager9* manager = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    OpenAndParse();
    par_.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    mfxFrameAllocRequest request{};
    ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard_.session, &par_, &request), MFX_ERR_NONE);
    // Fake native surfaces: the runtime keeps GetHDL's answers without using them here.
    allocator_.handles.resize(request.NumFrameSuggested);
    for (std::size_t i = 0; i < allocator_.handles.size(); ++i)
        allocator_.handles[i] = reinterpret_cast<mfxHDL>(0x1000 + 16 * i);
    mfxFrameAllocResponse response{};
    allocator_.Alloc(allocator_.pthis, &request, &response);  // the application's own surfaces

    EXPECT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_INVALID_VIDEO_PARAM) << "no allocator";
    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(guard_.session, &allocator_), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_INVALID_HANDLE) << "no device manager";
    ASSERT_EQ(MFXVideoCORE_SetHandle(guard_.session, MFX_HANDLE_D3D9_DEVICE_MANAGER, manager), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_NONE);

    auto calls = qsemu::AllocatorCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].kind, qsemu::AllocatorCall::Alloc);
    EXPECT_EQ(calls[0].request.Type, MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
                                         MFX_MEMTYPE_DXVA2_DECODER_TARGET);
    EXPECT_EQ(calls[0].request.NumFrameMin, request.NumFrameMin);
    EXPECT_EQ(calls[0].request.Info.CropW, par_.mfx.FrameInfo.CropW);
    EXPECT_EQ(calls[0].request.Info.CropH, par_.mfx.FrameInfo.CropH);
    // One call by the test itself and one by the successful Init. The two refused Inits must not
    // have asked for surfaces.
    EXPECT_EQ(allocator_.allocs, 2);
    std::vector<mfxMemId> asked;
    for (const auto& c : calls)
        if (c.kind == qsemu::AllocatorCall::GetHDL) {
            // Collected in call order and compared with the ids below, so a surface that is asked
            // for twice, left out or taken out of order is noticed.
            asked.push_back(c.mid);
            EXPECT_EQ(c.thread, std::this_thread::get_id());
        }
    EXPECT_EQ(asked, allocator_.mids) << "GetHDL once per surface, at Init";

    // A work surface that is not one of the response's is refused.
    mfxFrameSurface1 foreign{};
    foreign.Info = par_.mfx.FrameInfo;
    // The allocator's ids run from 1 up to the number of frames, so this one cannot belong to the
    // response.
    foreign.Data.MemId = reinterpret_cast<mfxMemId>(0x999);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    EXPECT_EQ(Decode(&foreign, &out, &sync), MFX_ERR_INVALID_HANDLE);

    EXPECT_EQ(allocator_.frees, 0);
    ASSERT_EQ(MFXVideoDECODE_Close(guard_.session), MFX_ERR_NONE);
    EXPECT_EQ(allocator_.frees, 1);
    EXPECT_EQ(allocator_.lastFreed.mids, response.mids);
    EXPECT_EQ(allocator_.lastFreed.NumFrameActual, response.NumFrameActual);
    // The session holds a reference to the device manager. It has to be closed here, before the
    // live objects are counted, and not in TearDown.
    MFXClose(guard_.session);
    guard_.session = nullptr;
    manager->Release();
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
}

// ---------------------------------------------------------------------------
// DecodeFrameAsync: statuses, locks, scripting.

TEST_F(Prepared, OutputComesFromTheWorkerAndLocksAreLoweredByIt) {
    // The worker is paused after Init and before the first picture, so that the state between the
    // output of a picture and its completion holds still and can be checked.
    InitSystemMemory();
    qsemu::SetWorkerPaused(true);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(LockedOf(*out), 1);
    // A timeout of 0 only asks. It must not consume the sync point, since the same one is waited
    // on again below.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_WRN_IN_EXECUTION);
    // A waiting sync may do an unstarted job itself, but not past a stalled GPU.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 5), MFX_WRN_IN_EXECUTION);
    EXPECT_EQ(LockedOf(*out), 1);
    EXPECT_EQ(allocator_.lockThreads.size(), 0u) << "nothing written before the sync";
    qsemu::SetWorkerPaused(false);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
    // One Lock for one finished picture, made during the successful sync. This is why
    // DecodeMatchesFfmpeg can expect all Locks on the application's thread.
    EXPECT_EQ(allocator_.lockThreads.size(), 1u);
    // A sync point is spent once it has reported completion. A second wait finds nothing.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_ERR_NOT_FOUND);
    EXPECT_EQ(out->Info.CropW, 232);
    EXPECT_EQ(out->Info.CropH, 136);
    // Reference and reordered pictures stay locked after the output.
    int locked = 0;
    for (auto& s : surfaces_) locked += LockedOf(s) != 0;
    // At least one reference picture must still be held, and at least one surface must be free, or
    // a host could not go on decoding.
    EXPECT_GE(locked, 1);
    EXPECT_LE(locked, static_cast<int>(surfaces_.size()) - 1);
}

// Synchronous work: the worker's part is done before DecodeFrameAsync
// returns, by no thread of the runtime's own; paused, it waits until the
// resume runs it.
TEST_F(Prepared, SynchronousWorkIsDoneOnTheCallingThread) {
    // Linux lists each thread of the process as a directory under /proc/self/task, so the number
    // of entries is the number of threads.
    auto threads = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    // Set before InitSystemMemory opens the session. The first thread count is likewise taken
    // before it, so that a thread started by the session or by Init would show.
    qsemu::SetSynchronousWork(true);
    const int before = threads();
    InitSystemMemory();
    EXPECT_EQ(threads(), before) << "a synchronous session started a thread";
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_ERR_NONE);

    qsemu::SetWorkerPaused(true);
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_WRN_IN_EXECUTION);
    qsemu::SetWorkerPaused(false);
    // The resume itself runs the waiting job on this thread, so a sync that does not wait already
    // finds it done.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_ERR_NONE);
}

// Once drained, a decoder takes data again only after Close and Init, as a
// hardware runtime does: a plug-in that forgets to start again fails here.
TEST_F(Prepared, DrainedDecoderTakesDataOnlyAfterCloseAndInit) {
    InitSystemMemory();
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
    mfxStatus st = MFX_ERR_NONE;
    int drained = 0;
    // Drains until MFX_ERR_MORE_DATA, syncing each picture on the way. The bound keeps a drain
    // that never ends from hanging the test.
    for (int i = 0; i < 100 && st != MFX_ERR_MORE_DATA; ++i) {
        st = Decode(Free(), &out, &sync, true);
        if (st == MFX_ERR_NONE) {
            ASSERT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
            ++drained;
        }
    }
    ASSERT_EQ(st, MFX_ERR_MORE_DATA);
    EXPECT_GE(drained, 1);
    // The refused call must leave the offset alone, so that a host can pass the same data again
    // after restarting the decoder.
    const mfxU32 offset = bs_.DataOffset;
    EXPECT_EQ(Decode(Free(), &out, &sync), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(bs_.DataOffset, offset) << "nothing taken";

    ASSERT_EQ(MFXVideoDECODE_Close(guard_.session), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_NONE);
    // Rewinds to the stream's beginning. Only the offset and the length have changed while
    // decoding; the data itself is untouched. The new Init starts without references and so needs
    // the first key picture.
    bs_.DataOffset = 0;
    bs_.DataLength = bs_.MaxLength;
    EXPECT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
}

// The order of the calls matters to the end of the test, which finds their records by position:
// two busy calls, one with a locked surface, one held call per surface, then the scripted one.
TEST_F(Prepared, ScriptedCallsAndLockedSurfaces) {
    InitSystemMemory();
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    const mfxU32 offset = bs_.DataOffset;

    // The next two calls answer busy. As errors and busy answers come in place of the work,
    // neither the data nor the surface may be touched.
    qsemu::ArmFault(qsemu::Entry::DecodeFrameAsync, 1, MFX_WRN_DEVICE_BUSY, 2);
    EXPECT_EQ(Decode(&surfaces_[0], &out, &sync), MFX_WRN_DEVICE_BUSY);
    EXPECT_EQ(Decode(&surfaces_[0], &out, &sync), MFX_WRN_DEVICE_BUSY);
    EXPECT_EQ(bs_.DataOffset, offset);

    // A locked work surface: MORE_SURFACE, nothing consumed.
    std::atomic_ref<mfxU16>(surfaces_[0].Data.Locked).store(1);
    EXPECT_EQ(Decode(&surfaces_[0], &out, &sync), MFX_ERR_MORE_SURFACE);
    EXPECT_EQ(bs_.DataOffset, offset);
    std::atomic_ref<mfxU16>(surfaces_[0].Data.Locked).store(0);

    // While this is on, each work surface counts as still in use and each call asks for another
    // one. This imitates a runtime that is slow to give surfaces back.
    qsemu::SetHoldSurfacesLocked(true);
    for (auto& s : surfaces_) EXPECT_EQ(Decode(&s, &out, &sync), MFX_ERR_MORE_SURFACE);
    EXPECT_EQ(Free(1), nullptr);
    EXPECT_EQ(bs_.DataOffset, offset);
    qsemu::SetHoldSurfacesLocked(false);

    qsemu::ScriptConsume(7);
    // A copy with its own counter at 0, so that the scripted call does not depend on when the held
    // locks of the real surfaces are lowered.
    mfxFrameSurface1 any = surfaces_[0];
    any.Data.Locked = 0;
    EXPECT_EQ(Decode(&any, &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(bs_.DataOffset, offset + 7);
    // Undoes the scripted 7 bytes, which moved the offset forward and shortened the length, so
    // that the decode below sees the stream from its header on.
    bs_.DataOffset = offset;
    bs_.DataLength += 7;

    // The call succeeds and returns a sync point but no surface. A host must check the surface
    // pointer even after MFX_ERR_NONE. The sync point is still valid and is waited on.
    qsemu::ScriptNullOutput();
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE) << "the held locks were given back";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
    ASSERT_EQ(NextPicture(&out, &sync), MFX_ERR_NONE);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);

    auto records = qsemu::Calls(qsemu::Entry::DecodeFrameAsync);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].result, MFX_WRN_DEVICE_BUSY);
    EXPECT_EQ(records[0].dataOffset, offset);
    EXPECT_EQ(records[0].surfaceWork, &surfaces_[0]);
    // The busy, locked and held calls took nothing; the scripted one took 7 bytes.
    const std::size_t scripted = 3 + surfaces_.size();
    ASSERT_GT(records.size(), scripted);
    for (std::size_t i = 0; i < scripted; ++i) EXPECT_EQ(records[i].consumed, 0u) << i;
    EXPECT_EQ(records[scripted].consumed, 7u);
    EXPECT_EQ(records[scripted].result, MFX_ERR_MORE_DATA);
}

// Pattern-fill mode: every call with data is one finished picture of the
// known pattern, synchronised at once, with the last DPB-size work surfaces
// kept locked and given back by Close (TearDown checks HeldSurfaces).
TEST_F(Prepared, PatternFillHandsOutThePatternWithoutDecoding) {
    // Set before Init, so the decoder starts in this mode. The header is still parsed from the
    // real stream, which is where the 232x136 picture size below comes from.
    qsemu::SetPatternFill(true);
    InitSystemMemory();
    const std::size_t before = qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size();
    // A start code, the NAL header of an IDR slice and two more bytes. It could not be decoded as
    // a picture; it only has to be data, because each call with data yields one picture.
    const std::uint8_t slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::set<mfxFrameSurface1*> used;
    // Three times as many pictures as there are surfaces, so the test can go on only if surfaces
    // are given back along the way.
    for (int picture = 0; picture < 3 * static_cast<int>(surfaces_.size()); ++picture) {
        mfxBitstream bs{};
        bs.Data = const_cast<std::uint8_t*>(slice);
        bs.DataLength = bs.MaxLength = sizeof slice;
        // A single look is enough, because no worker is involved and the locks have already been
        // lowered when the call returns.
        mfxFrameSurface1* work = Free(1);
        ASSERT_NE(work, nullptr) << "the pattern keeps no more than the references locked";
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        ASSERT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, work, &out, &sync), MFX_ERR_NONE);
        EXPECT_EQ(out, work);
        EXPECT_EQ(bs.DataLength, 0u);
        EXPECT_EQ(bs.DataOffset, sizeof slice);
        EXPECT_EQ(out->Info.CropW, 232);
        EXPECT_EQ(out->Info.CropH, 136);
        ASSERT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_ERR_NONE);
        EXPECT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, 0), MFX_ERR_NOT_FOUND);
        used.insert(out);

        mfxFrameData data{};
        ASSERT_EQ(allocator_.Lock(allocator_.pthis, out->Data.MemId, &data), MFX_ERR_NONE);
        for (unsigned row : {0u, 1u, 135u})
            for (unsigned x : {0u, 1u, 231u}) {
                // Luma grows by one per column and per row from a base value that is read from the
                // picture's first pixel. The sum wraps at 256: column 231 in row 135 is 366, so
                // 110 above the base. The casts on both sides make the wrap agree.
                EXPECT_EQ(std::uint8_t(data.Y[row * data.Pitch + x] - data.Y[0]), std::uint8_t(x + row));
                // The chroma plane has 136 / 2 = 68 rows, so row 135 exists only in luma.
                if (row < 68) {
                    // Chroma stays between 96 and 159. Byte 231 in row 1 gives 232 & 63 = 40, so
                    // 136.
                    EXPECT_EQ(data.UV[row * data.Pitch + x], std::uint8_t(96 + ((x + row) & 63)));
                }
            }
        allocator_.Unlock(allocator_.pthis, out->Data.MemId, &data);
    }
    int locked = 0;
    for (auto& s : surfaces_) locked += LockedOf(s) != 0;
    EXPECT_GE(locked, 1);
    // The locked pictures stand for references. They must leave at least half of the surfaces
    // free, or the single looks above would come back empty.
    EXPECT_LE(locked, static_cast<int>(surfaces_.size()) / 2);
    EXPECT_GT(used.size(), 1u);

    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    // In this mode no picture is held back for reordering, so the drain ends at its first call.
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, nullptr, Free(1), &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(qsemu::Calls(qsemu::Entry::DecodeFrameAsync).size(), before) << "per-picture calls are not recorded";
    // Drained: data again only after Close and Init.
    mfxBitstream bs{};
    bs.Data = const_cast<std::uint8_t*>(slice);
    bs.DataLength = bs.MaxLength = sizeof slice;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, Free(1), &out, &sync), MFX_ERR_UNDEFINED_BEHAVIOR);
    ASSERT_EQ(MFXVideoDECODE_Close(guard_.session), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(guard_.session, &par_), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, Free(1), &out, &sync), MFX_ERR_NONE);
}

// A call may take an unfinished access unit into the decoder, but not bytes at the end that could
// be the beginning of a start code. Once absorbed, these could no longer be offered again at their
// start code.
TEST_F(Prepared, TrailingPartialAccessUnitIsAbsorbedButNotAStartCode) {
    InitSystemMemory();
    const AvcLayout l = LayoutOf(data_);
    // Headers and the first slice, cut so that the data ends inside the slice
    // with two zero bytes that may begin the next start code.
    std::vector<std::uint8_t> piece(data_.begin(), data_.begin() + l.slice + 300);
    piece.push_back(0);
    piece.push_back(0);
    mfxBitstream bs = BitstreamOver(piece);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    // The slice's 300 bytes are taken in although nothing comes out. The two zeros stay, since 00
    // 00 may go on as 00 00 01 in the next piece.
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, &surfaces_[0], &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(bs.DataLength, 2u);
    EXPECT_EQ(bs.DataOffset, piece.size() - 2);
    // Only such bytes left: nothing consumed, MORE_DATA again.
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, &surfaces_[0], &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(bs.DataLength, 2u);
    // Switches to a runtime that also swallows those last bytes, which the refused-header test
    // below uses to get a start code split between two calls.
    qsemu::SetAbsorbEverything(true);
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(guard_.session, &bs, &surfaces_[0], &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(bs.DataLength, 0u);
    EXPECT_EQ(LockedOf(surfaces_[0]), 0) << "nothing decoded yet";
}

// A sequence header later in an access unit than the first one, with the
// same id but a picture larger than the surfaces (or one that cannot be
// read), is not given to the decoder core: the stream's pictures go on as
// they were. Given to it, the core switches to the larger picture, which the
// surfaces cannot take, and the rest of the stream is lost.
TEST_F(EmulatorTest, UnfitSequenceHeaderAfterTheFirstOfAnAccessUnitIsIgnored) {
    const Stream &stream = Avc(), &larger = AvcLarge();
    ASSERT_FALSE(stream.bytes.empty() || larger.bytes.empty());
    // Returns offset and length of the first SPS at or after from; the unit ends where the next
    // one starts or with the data. If there is none the length is 0, which the assertions below
    // check.
    auto spsOf = [](const std::vector<std::uint8_t>& bytes, std::size_t from) {
        const std::vector<std::size_t> starts = qstest::NalStarts(bytes);
        for (std::size_t i = 0; i < starts.size(); ++i)
            if (starts[i] >= from && qstest::NalType(bytes, starts[i], false) == 7)
                return qstest::Span{starts[i], (i + 1 < starts.size() ? starts[i + 1] : bytes.size()) - starts[i]};
        return qstest::Span{bytes.size(), 0};
    };
    const qstest::Span repeated = spsOf(stream.bytes, qstest::FirstSlice(stream.bytes, false));
    const qstest::Span large = spsOf(larger.bytes, 0);
    ASSERT_GT(repeated.second, 0u) << "the stream repeats its sequence header";
    ASSERT_GT(large.second, 2u);
    // The foreign header goes directly behind the stream's own repeated one, so the access unit
    // has a valid sequence header first and the unfit one second.
    const std::size_t after = repeated.first + repeated.second;
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "larger picture" : "cut short");
        // Cut inside its VUI: the core reads it as far as it goes, the emulator not.
        const auto header = larger.bytes.begin() + static_cast<std::ptrdiff_t>(large.first);
        // Leaving out the last two bytes makes the header unreadable. It must be ignored in the
        // same way as the readable one that is too large.
        const auto headerEnd = header + static_cast<std::ptrdiff_t>(readable ? large.second : large.second - 2);
        std::vector<std::uint8_t> data(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(after));
        data.insert(data.end(), header, headerEnd);
        data.insert(data.end(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(after), stream.bytes.end());
        const DecodeOutcome outcome = DecodeStream(data, MFX_CODEC_AVC, 0);
        ASSERT_EQ(outcome.failure, MFX_ERR_NONE) << outcome.where;
        EXPECT_EQ(outcome.md5, stream.md5);
    }
}

// Two streams back to back: a smaller one after the first fits its surfaces
// (one warning), a larger one does not (the pointer stays at its header).
// Also when the data ends two bytes into the larger one's start code and the
// runtime absorbs them: the next data, its first access unit without what
// follows, is refused with the pointer at its first byte.
TEST_F(EmulatorTest, NewSequenceHeaderWarnsOnceOrIsRefused) {
    const Stream &first = Avc(), &smaller = AvcSmall(), &larger = AvcLarge();
    ASSERT_FALSE(first.bytes.empty() || smaller.bytes.empty() || larger.bytes.empty());
    // 0 appends the smaller stream, 1 the larger one, and 2 the larger one with the first data
    // ending two bytes into its start code.
    for (int shape : {0, 1, 2}) {
        const bool fits = shape == 0, split = shape == 2;
        SCOPED_TRACE(fits ? "smaller" : split ? "larger, its start code absorbed" : "larger");
        std::vector<std::uint8_t> data = first.bytes;
        const std::size_t joint = data.size();
        const auto& second = fits ? smaller.bytes : larger.bytes;
        data.insert(data.end(), second.begin(), second.end());
        DecodeOutcome outcome;
        SessionGuard guard;
        ASSERT_EQ(Open(guard), MFX_ERR_NONE);
        qsemu::SetAbsorbEverything(split);
        // In the split case the data ends after 00 00 of the larger stream's start code. In the
        // other two it holds both streams whole.
        std::vector<std::uint8_t> head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split ? joint + 2 : data.size()));
        mfxBitstream bs = BitstreamOver(head);
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        ASSERT_EQ(MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par), MFX_ERR_NONE);
        par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        mfxFrameAllocRequest request{};
        ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(guard.session, &par, &request), MFX_ERR_NONE);
        TestAllocator allocator;
        mfxFrameAllocResponse response{};
        allocator.Alloc(allocator.pthis, &request, &response);
        std::vector<mfxFrameSurface1> surfaces(response.NumFrameActual);
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            surfaces[i].Info = par.mfx.FrameInfo;
            surfaces[i].Data.MemId = response.mids[i];
        }
        ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(guard.session, &allocator), MFX_ERR_NONE);
        ASSERT_EQ(MFXVideoDECODE_Init(guard.session, &par), MFX_ERR_NONE);
        int warnings = 0, pictures = 0;
        mfxStatus st = MFX_ERR_NONE;
        // The offset is never rewound here, so after a refusal bs.DataOffset can be compared with
        // the joint directly.
        for (int i = 0; i < 1000 && bs.DataLength > 0; ++i) {
            mfxFrameSurface1* work = nullptr;
            for (int round = 0; !work && round < 5000; ++round) {
                for (auto& s : surfaces)
                    if (!work && LockedOf(s) == 0) work = &s;
                if (!work) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_NE(work, nullptr);
            mfxFrameSurface1* out = nullptr;
            mfxSyncPoint sync = nullptr;
            st = MFXVideoDECODE_DecodeFrameAsync(guard.session, &bs, work, &out, &sync);
            if (st == MFX_WRN_VIDEO_PARAM_CHANGED) ++warnings;
            if (st == MFX_ERR_NONE) {
                ASSERT_EQ(MFXVideoCORE_SyncOperation(guard.session, sync, MFX_INFINITE), MFX_ERR_NONE);
                ++pictures;
            }
            if (st == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM || st == MFX_ERR_MORE_DATA) break;
        }
        if (split) {
            EXPECT_EQ(st, MFX_ERR_MORE_DATA);
            EXPECT_EQ(bs.DataLength, 0u) << "everything absorbed";
            const std::vector<qstest::Span> units = qstest::AccessUnits(larger.bytes, false);
            ASSERT_GT(units.size(), 1u);
            // What a host would send next: the larger stream's first access unit without the two
            // bytes that are already absorbed. It begins in the middle of a start code, and the
            // runtime has to put the code together from both calls.
            std::vector<std::uint8_t> rest(larger.bytes.begin() + 2,
                                           larger.bytes.begin() + static_cast<std::ptrdiff_t>(units[1].first));
            mfxBitstream tail = BitstreamOver(rest);
            // The first stream's last access unit ends only when the next header is seen, so
            // delayed pictures or requests for a surface may come before the refusal.
            for (int i = 0; i < 8; ++i) {
                mfxFrameSurface1* work = nullptr;
                for (auto& s : surfaces)
                    if (!work && LockedOf(s) == 0) work = &s;
                ASSERT_NE(work, nullptr);
                mfxFrameSurface1* out = nullptr;
                mfxSyncPoint sync = nullptr;
                st = MFXVideoDECODE_DecodeFrameAsync(guard.session, &tail, work, &out, &sync);
                if (st == MFX_ERR_NONE) {
                    ASSERT_EQ(MFXVideoCORE_SyncOperation(guard.session, sync, MFX_INFINITE), MFX_ERR_NONE);
                    continue;  // the first stream's last picture
                }
                if (st != MFX_ERR_MORE_SURFACE) break;
            }
            EXPECT_EQ(st, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
            // The refused header's first bytes came with the earlier data, so the pointer can go
            // back no further than the beginning of this piece.
            EXPECT_EQ(tail.DataOffset, 0u);
        } else if (fits) {
            EXPECT_EQ(warnings, 1) << "the repeated headers of the first stream give none";
            // At least 64, because the loop ends without a drain: the first stream's pictures must
            // all be there, while some of the smaller stream's may still be inside the decoder.
            EXPECT_GE(pictures, 64);
        } else {
            EXPECT_EQ(warnings, 0);
            EXPECT_EQ(st, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
            EXPECT_EQ(bs.DataOffset, joint);
        }
        qsemu::SetAbsorbEverything(false);
        // Closed here while the surfaces and the allocator still exist. They are declared after
        // the guard and so are destroyed before it closes the session.
        MFXVideoDECODE_Close(guard.session);
    }
}

// ---------------------------------------------------------------------------
// Pieces cut anywhere: whatever the runtime consumes it decodes or absorbs,
// and what it leaves holds every start code whose unit it has not taken.

mfxU32 CodecOf(bool hevc) { return hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC; }

// DecodeHeader over junk and the headers, the data cut at every point up to
// a little past the first slice: the host sends what the first search left
// together with the rest, and the second search finds the header with the
// pointer at its first start code (a 4-byte code's leading zero included).
TEST_F(EmulatorTest, HeaderSearchKeepsAStartCodeWhateverTheCut) {
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "AVC");
        const Stream& stream = hevc ? Hevc() : Avc();
        ASSERT_GT(stream.bytes.size(), 4u);
        // In a 3-byte start code the third byte would be 1. The test needs the longer form,
        // because its leading zero is the byte that is most easily lost.
        ASSERT_EQ(stream.bytes[2], 0) << "the stream begins with a 4-byte start code";
        const std::size_t slice = qstest::FirstSlice(stream.bytes, hevc);
        ASSERT_LT(slice + 16, stream.bytes.size());
        std::vector<std::uint8_t> data(40, 0x55);
        const std::size_t headerAt = data.size();
        data.insert(data.end(), stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(slice + 16));
        SessionGuard guard;
        ASSERT_EQ(Open(guard), MFX_ERR_NONE);
        if (hevc) {
            ASSERT_EQ(MFXVideoUSER_Load(guard.session, &kHevcHw, 1), MFX_ERR_NONE);
        }
        std::vector<std::size_t> lost;
        // Each cut gets its own pair of pieces in one session, from a single byte of junk up to
        // all but the last byte.
        for (std::size_t cut = 1; cut < data.size(); ++cut) {
            std::vector<std::uint8_t> first(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
            mfxBitstream bs = BitstreamOver(first);
            mfxVideoParam par{};
            par.mfx.CodecId = CodecOf(hevc);
            mfxStatus st = MFXVideoDECODE_DecodeHeader(guard.session, &bs, &par);
            // Adds up what both searches skipped, which must come to the 40 junk bytes. If a cut
            // at 42 leaves the last three bytes, the first search skips 39, the second starts with
            // one junk byte and 00 00 and skips 1 more, and the sum is 40.
            std::size_t skipped = bs.DataOffset;
            if (st == MFX_ERR_MORE_DATA) {
                std::vector<std::uint8_t> second(first.begin() + bs.DataOffset, first.end());
                second.insert(second.end(), data.begin() + static_cast<std::ptrdiff_t>(cut), data.end());
                mfxBitstream rest = BitstreamOver(second);
                st = MFXVideoDECODE_DecodeHeader(guard.session, &rest, &par);
                skipped += rest.DataOffset;
            }
            // Failing cuts are collected and not asserted one by one, so the message can say how
            // many there are and where the first one lies.
            if (st != MFX_ERR_NONE || skipped != headerAt || par.mfx.FrameInfo.CropW != 232) lost.push_back(cut);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " cut points lose the header's start, the first after "
                                  << (lost.empty() ? 0 : lost[0] - headerAt) << " bytes of it";
    }
}

// A piece that ends at every point from the start code to just past the NAL
// header of each sequence header after the first (x264 and x265 repeat
// theirs at every key picture): the access unit before the header is
// absorbed whole and the header waits in the bitstream until it can be read.
TEST_F(EmulatorTest, PiecesEndingInsideASequenceHeadersStartLoseNoByte) {
    for (const bool hevc : {false, true}) {
        const Stream& stream = hevc ? Hevc() : Avc();
        ASSERT_FALSE(stream.bytes.empty());
        std::vector<std::size_t> headers;  // HEVC: the VPS and the SPS
        // The header at the very start is left out, since no access unit precedes it. HEVC types
        // 32 and 33 are the VPS and the SPS, and the AVC SPS is type 7.
        for (std::size_t start : qstest::NalStarts(stream.bytes)) {
            const unsigned type = qstest::NalType(stream.bytes, start, hevc);
            if (start > 0 && (hevc ? type == 32 || type == 33 : type == 7)) headers.push_back(start);
        }
        ASSERT_GE(headers.size(), 2u) << "the stream repeats its sequence header";
        // 0 ends a piece just before the start code. 8 is past a 4-byte start code and the NAL
        // header, which is two bytes long in HEVC and one in AVC.
        for (std::size_t offset = 0; offset <= 8; ++offset) {
            SCOPED_TRACE(std::string(hevc ? "HEVC" : "AVC") + ", pieces ending " + std::to_string(offset) +
                         " bytes into a sequence header");
            // Each piece runs to the next header's start plus the offset. With headers at 500 and
            // 900 and an offset of 5 the pieces are 505 and 400 bytes, and then the rest of the
            // stream. The rest is never 0, because feed stops before asking once everything has
            // been fed.
            const Cutter cut = [&](std::size_t fed) {
                for (std::size_t header : headers)
                    if (header + offset > fed) return header + offset - fed;
                return stream.bytes.size() - fed;
            };
            const DecodeOutcome outcome = DecodeInPieces(stream.bytes, CodecOf(hevc), cut);
            ASSERT_EQ(outcome.failure, MFX_ERR_NONE) << outcome.where;
            EXPECT_EQ(outcome.md5, stream.md5);
        }
    }
}

// Pieces of 1 byte and of random sizes from 1 to 16 bytes, as a host that
// forwards a byte stream as it arrives: they cut every start code, NAL
// header and access unit somewhere.
TEST_F(EmulatorTest, SmallPiecesGiveEveryPicture) {
    for (const bool hevc : {false, true}) {
        const Stream& stream = hevc ? Hevc() : Avc();
        ASSERT_FALSE(stream.bytes.empty());
        for (std::uint32_t seed = 0; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(hevc ? "HEVC" : "AVC") +
                         (seed == 0 ? ", 1-byte pieces" : ", random pieces, seed " + std::to_string(seed)));
            // Made anew from the seed in each round, so the seed in the trace is enough to
            // identify the run that failed.
            qstest::RandomPieces random(seed, 1, 16);
            const Cutter cut = [&](std::size_t) { return seed == 0 ? 1 : random.Next(16); };
            const DecodeOutcome outcome = DecodeInPieces(stream.bytes, CodecOf(hevc), cut);
            ASSERT_EQ(outcome.failure, MFX_ERR_NONE) << outcome.where;
            EXPECT_EQ(outcome.md5, stream.md5);
        }
    }
}

// A piece that holds a whole access unit with its headers and ends right
// after the NAL header of the next stream's larger sequence header: that
// header is not absorbed with the access unit before it, the picture is
// decoded, and the pointer stops at the larger header's start code.
TEST_F(Prepared, LargerSequenceHeaderCutAfterItsNalHeaderStaysInTheBitstream) {
    InitSystemMemory();
    const Stream& larger = AvcLarge();
    ASSERT_FALSE(larger.bytes.empty());
    ASSERT_EQ(larger.bytes[2], 0) << "the stream begins with a 4-byte start code";
    const std::vector<qstest::Span> units = qstest::AccessUnits(data_, false);
    ASSERT_GE(units.size(), 2u);
    // Takes only the first access unit, which includes the headers. The larger stream follows it
    // directly at joint.
    std::vector<std::uint8_t> stream(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(units[0].second));
    const std::size_t joint = stream.size();
    stream.insert(stream.end(), larger.bytes.begin(), larger.bytes.end());
    // The decoder was initialised from data_, and only now is the bitstream pointed at the spliced
    // data. The local vector must therefore stay unchanged while the calls below run.
    bs_ = BitstreamOver(stream);
    // MaxLength still covers all of the data, while DataLength ends after the four bytes of the
    // start code and the NAL header byte of the larger SPS.
    bs_.DataLength = static_cast<mfxU32>(joint + 5);  // ... 00 00 00 01 67
    mfxStatus st = MFX_ERR_NONE;
    int pictures = 0;
    for (int call = 0; call < 10; ++call) {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        st = Decode(Free(), &out, &sync);
        if (st == MFX_ERR_NONE) {
            ASSERT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
            ++pictures;
        } else if (st == MFX_ERR_MORE_DATA && bs_.DataOffset + bs_.DataLength < stream.size()) {
            // The condition is true only while part of the data is still held back. At that moment
            // everything before the joint has been taken and nothing after it.
            EXPECT_EQ(bs_.DataOffset, joint) << "the larger header was absorbed";
            // Makes the rest visible by lengthening the data in place, without moving the offset.
            // A later MFX_ERR_MORE_DATA then falls through to the break.
            bs_.DataLength = static_cast<mfxU32>(stream.size() - bs_.DataOffset);  // the rest arrives
        } else if (st != MFX_ERR_MORE_SURFACE) {
            break;
        }
    }
    EXPECT_EQ(st, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(bs_.DataOffset, joint);
    // The refusal does not discard what was decoded before it. A picture that has not come out yet
    // is fetched by draining, so the total below holds whichever loop delivered it.
    for (mfxStatus drained = MFX_ERR_NONE; drained == MFX_ERR_NONE && pictures < 10;) {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        drained = Decode(Free(), &out, &sync, true);
        if (drained == MFX_ERR_NONE) {
            ASSERT_EQ(MFXVideoCORE_SyncOperation(guard_.session, sync, MFX_INFINITE), MFX_ERR_NONE);
            ++pictures;
        }
    }
    EXPECT_EQ(pictures, 1) << "the access unit before the larger header";
}

}  // namespace
