// A stand-in for the hardware runtime's DLL (libmfxhw64.dll), placed beside
// the probe host so that the plug-in's verification build loads it. It opens
// no real session: it writes every call that matters to the probe on the
// standard output, in the order the calls arrive, and answers as the
// QSTEST_RUNTIME environment variable says:
//   refuse  MFXInit fails with MFX_ERR_UNSUPPORTED
//   accept  sessions open on the hardware implementation through the
//           Direct3D the plug-in asked for; no stream header is ever found
//   header  as accept, and DecodeHeader finds a 176x144 NV12 stream
//   decode  as accept, and the decoder decodes the Wine check's own stream
//           format (fake_stream.h): see "Decode mode" below
// Every other function of the runtime's list answers MFX_ERR_UNSUPPORTED and
// is logged as unexpected. Sessions are numbered from 1 in the order they
// open; "session 0" in a line is a null mfxSession (the session wrapper
// closes its handle even when MFXInit failed).
#include "fake_stream.h"

#include <mfxplugin.h>
#include <mfxvideo.h>

#include <windows.h>
#include <d3d9.h>
#include <dxva2api.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum class Mode { Refuse, Accept, Header, Decode };

Mode ModeFromEnvironment() {
    const char* mode = std::getenv("QSTEST_RUNTIME");
    if (mode && std::strcmp(mode, "accept") == 0) return Mode::Accept;
    if (mode && std::strcmp(mode, "header") == 0) return Mode::Header;
    if (mode && std::strcmp(mode, "decode") == 0) return Mode::Decode;
    return Mode::Refuse;
}

bool Decoding() {
    return ModeFromEnvironment() == Mode::Decode;
}

// A decoded picture waiting for its turn in display order.
struct Waiting {
    unsigned display;
    mfxFrameSurface1* surface;
};

// Data.Locked changes on the plug-in's calls and on the unlocker's thread.
void ChangeLocked(mfxFrameSurface1* surface, int delta) {
    __atomic_add_fetch(&surface->Data.Locked, static_cast<mfxU16>(delta), __ATOMIC_SEQ_CST);
}

// Lowers Data.Locked of shown pictures from a thread of its own, a little
// after they were shown, as a hardware runtime does once a task completes:
// until then the application must pass another surface.
class Unlocker {
public:
    Unlocker() : thread_([this] { Run(); }) {}
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;
    ~Unlocker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        thread_.join();
        for (const Due& due : due_) ChangeLocked(due.surface, -1);
    }

    void Later(mfxFrameSurface1* surface) {
        std::lock_guard<std::mutex> lock(mutex_);
        due_.push_back(Due{surface, GetTickCount64() + kDelayMs});
    }

private:
    static constexpr ULONGLONG kDelayMs = 2;
    struct Due {
        mfxFrameSurface1* surface;
        ULONGLONG at;
    };

    void Run() {
        for (;;) {
            Sleep(1);
            std::lock_guard<std::mutex> lock(mutex_);
            const ULONGLONG now = GetTickCount64();
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                ChangeLocked(it->surface, -1);
                it = due_.erase(it);
            }
            if (stopping_) return;
        }
    }

    std::mutex mutex_;
    std::vector<Due> due_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest exists
};

// The decoder of one session in decode mode.
struct Decoder {
    bool initialized = false;
    fake::Codec codec = fake::Codec::Avc;
    bool seedKnown = false;           // the first header after Init was read
    fake::Sequence active{};          // the sequence being decoded
    mfxFrameInfo info{};              // Init's frame description
    mfxFrameAllocResponse response{}; // Init's surfaces, from the allocator
    std::vector<Waiting> waiting;
    std::uintptr_t lastSync = 0;
    std::unique_ptr<Unlocker> unlocker;  // while initialized
};

// A session is the number it was opened under and the implementation the
// plug-in asked for; its address is the mfxSession handed out.
struct Session {
    int number;
    mfxIMPL requested;
    bool hevcLoaded = false;
    IDirect3DDeviceManager9* deviceManager = nullptr;  // one reference, until MFXClose
    mfxFrameAllocator allocator{};
    bool allocatorSet = false;
    Decoder decoder;
};

int sessionsOpened = 0;

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("runtime: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

int NumberOf(mfxSession session) {
    return session ? reinterpret_cast<Session*>(session)->number : 0;
}

const char* CodecName(mfxU32 codec) {
    switch (codec) {
    case MFX_CODEC_AVC: return "AVC";
    case MFX_CODEC_HEVC: return "HEVC";
    default: return "other";
    }
}

void FormatUid(const mfxPluginUID* uid, char (&text)[33]) {
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", uid->Data[i]);
}

mfxStatus Unexpected(const char* name) {
    Log("unexpected %s", name);
    return MFX_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Decode mode: a hardware decoder of the fake stream format, as the Media SDK
// reference describes one towards an application with an external
// Direct3D 9 allocator. DecodeHeader finds the sequence header and leaves
// the bitstream at it; QueryIOSurf asks for kSuggestedSurfaces surfaces; Init
// asks the allocator for them (the application answers with those it
// made) and checks each through GetHDL; DecodeFrameAsync takes one access
// unit per call, writes its picture into the work surface through the
// surface's own lock, as the hardware writes video memory, keeps it locked
// (Data.Locked) until a little after it is shown, when a thread of its own
// lowers the count (Unlocker), and shows pictures in display order
// kReorderDepth pictures late; a null bitstream drains them; a sequence that
// needs larger surfaces gives MFX_ERR_INCOMPATIBLE_VIDEO_PARAM with the
// bitstream at its header. Anything the plug-in does wrong is refused with
// a "runtime: problem" line and counted (QsRuntimeProblems).

constexpr mfxU16 kMinSurfaces = 4;
constexpr mfxU16 kSuggestedSurfaces = 6;
constexpr std::size_t kReorderDepth = 2;
constexpr mfxU16 kDecodeTargetType =
    MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;

long problems = 0;
long openSessions = 0;

__attribute__((format(printf, 2, 3))) mfxStatus Problem(mfxStatus status, const char* format, ...) {
    ++problems;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log("problem: %s -> %d", text, static_cast<int>(status));
    return status;
}

Session* SessionOf(mfxSession session) {
    return reinterpret_cast<Session*>(session);
}

bool CodecOf(mfxU32 codecId, fake::Codec* codec) {
    if (codecId == MFX_CODEC_AVC) *codec = fake::Codec::Avc;
    else if (codecId == MFX_CODEC_HEVC) *codec = fake::Codec::Hevc;
    else return false;
    return true;
}

bool IsSequenceType(fake::Codec codec, unsigned type) {
    return type == (codec == fake::Codec::Avc ? fake::kAvcSps : fake::kHevcSps);
}

bool IsPictureType(fake::Codec codec, unsigned type) {
    return codec == fake::Codec::Avc ? type == fake::kAvcIdr || type == fake::kAvcSlice
                                     : type == fake::kHevcIdr || type == fake::kHevcSlice;
}

void Consume(mfxBitstream* bs, std::size_t bytes) {
    bs->DataOffset += static_cast<mfxU32>(bytes);
    bs->DataLength -= static_cast<mfxU32>(bytes);
}

// One NAL unit at the front of the bitstream's data.
struct Unit {
    enum { None, Partial, Whole } kind = None;
    std::size_t skip = 0;   // bytes before its start code
    std::size_t end = 0;    // where the next start code (or the data) begins
    unsigned type = 0;
    const mfxU8* payload = nullptr;
    std::size_t payloadLength = 0;
};

Unit FrontUnit(fake::Codec codec, const mfxBitstream* bs) {
    Unit unit;
    const mfxU8* data = bs->Data + bs->DataOffset;
    const std::size_t length = bs->DataLength;
    const std::size_t start = fake::NextStartCode(data, length, 0);
    if (start == length) {
        // A start code may still begin in the last bytes.
        unit.skip = length > 3 ? length - 3 : 0;
        return unit;
    }
    unit.skip = start;
    const std::size_t header = start + 3;
    if (header + fake::HeaderBytes(codec) > length) {
        unit.kind = Unit::Partial;
        return unit;
    }
    unit.type = fake::NalType(codec, data + header);
    std::size_t end = fake::NextStartCode(data, length, header);
    if (end == length && !(bs->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME)) {
        unit.kind = Unit::Partial;
        return unit;
    }
    unit.kind = Unit::Whole;
    unit.end = end;
    // A four-byte start code's first zero ends the unit before it.
    while (end > header && data[end - 1] == 0) --end;
    unit.payload = data + header + fake::HeaderBytes(codec);
    unit.payloadLength = end > header + fake::HeaderBytes(codec) ? end - header - fake::HeaderBytes(codec) : 0;
    return unit;
}

void FillInfo(const fake::Sequence& s, mfxFrameInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->FourCC = MFX_FOURCC_NV12;
    info->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    info->Width = static_cast<mfxU16>(s.width);
    info->Height = static_cast<mfxU16>(s.height);
    info->CropX = static_cast<mfxU16>(s.cropX);
    info->CropY = static_cast<mfxU16>(s.cropY);
    info->CropW = static_cast<mfxU16>(s.cropW);
    info->CropH = static_cast<mfxU16>(s.cropH);
    info->FrameRateExtN = 25;
    info->FrameRateExtD = 1;
    info->AspectRatioW = 1;
    info->AspectRatioH = 1;
}

// The device behind a manager, as a hardware runtime takes it: through a
// handle of its own and the device lock. The runtime uses it from its own
// threads, so the device must have been made multithreaded.
mfxStatus CheckDevice(IDirect3DDeviceManager9* manager) {
    HANDLE handle = nullptr;
    if (FAILED(manager->OpenDeviceHandle(&handle)))
        return Problem(MFX_ERR_DEVICE_FAILED, "no device handle on the manager (no ResetDevice?)");
    IDirect3DDevice9* device = nullptr;
    mfxStatus status = MFX_ERR_NONE;
    if (FAILED(manager->LockDevice(handle, &device, TRUE)) || !device) {
        status = Problem(MFX_ERR_DEVICE_FAILED, "the manager's device cannot be locked");
    } else {
        D3DDEVICE_CREATION_PARAMETERS creation;
        if (FAILED(device->GetCreationParameters(&creation)) || creation.DeviceType != D3DDEVTYPE_HAL ||
            !(creation.BehaviorFlags & D3DCREATE_MULTITHREADED))
            status = Problem(MFX_ERR_DEVICE_FAILED, "the device is not a multithreaded hardware one");
        device->Release();
        manager->UnlockDevice(handle, FALSE);
    }
    manager->CloseDeviceHandle(handle);
    return status;
}

mfxStatus DecodeHeaderOf(Session* session, mfxBitstream* bs, mfxVideoParam* par) {
    fake::Codec codec;
    if (!CodecOf(par->mfx.CodecId, &codec)) return Problem(MFX_ERR_UNSUPPORTED, "DecodeHeader for another codec");
    if (codec == fake::Codec::Hevc && !session->hevcLoaded)
        return Problem(MFX_ERR_UNSUPPORTED, "HEVC DecodeHeader without the HEVC decoder plug-in");
    for (;;) {
        const Unit unit = FrontUnit(codec, bs);
        Consume(bs, unit.skip);
        if (unit.kind != Unit::Whole) return MFX_ERR_MORE_DATA;
        if (!IsSequenceType(codec, unit.type)) {
            Consume(bs, unit.end - unit.skip);
            continue;
        }
        fake::Sequence s;
        // A header cut short reads as one that does not parse: taken as ended
        // by the end of the data, or by the start code that the plug-in's
        // last H.264 attempt appends.
        if (!fake::ParseSequence(unit.payload, unit.payloadLength, &s)) return MFX_ERR_MORE_DATA;
        FillInfo(s, &par->mfx.FrameInfo);
        return MFX_ERR_NONE;
    }
}

mfxStatus QueryIOSurfOf(mfxVideoParam* par, mfxFrameAllocRequest* request) {
    if (!(par->IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY))
        return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "QueryIOSurf with io pattern 0x%x", unsigned{par->IOPattern});
    std::memset(request, 0, sizeof *request);
    request->Info = par->mfx.FrameInfo;
    request->NumFrameMin = kMinSurfaces;
    request->NumFrameSuggested = kSuggestedSurfaces;
    request->Type = kDecodeTargetType;
    return MFX_ERR_NONE;
}

// The native surface of an allocator's frame, with a reference of ours.
IDirect3DSurface9* NativeSurface(Session* session, mfxMemId mid) {
    mfxHDL handle = nullptr;
    if (session->allocator.GetHDL(session->allocator.pthis, mid, &handle) != MFX_ERR_NONE || !handle) return nullptr;
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(static_cast<IUnknown*>(handle)->QueryInterface(__uuidof(IDirect3DSurface9),
                                                              reinterpret_cast<void**>(&surface))))
        return nullptr;
    return surface;
}

bool SurfaceFits(Session* session, mfxMemId mid, const mfxFrameInfo& info) {
    IDirect3DSurface9* surface = NativeSurface(session, mid);
    if (!surface) return false;
    D3DSURFACE_DESC desc;
    const bool fits = SUCCEEDED(surface->GetDesc(&desc)) && desc.Format == D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2')) &&
                      desc.Width >= info.Width && desc.Height >= info.Height;
    surface->Release();
    return fits;
}

mfxStatus InitOf(Session* session, mfxVideoParam* par) {
    Decoder& decoder = session->decoder;
    if (decoder.initialized) return Problem(MFX_ERR_UNDEFINED_BEHAVIOR, "Init twice");
    fake::Codec codec;
    if (!CodecOf(par->mfx.CodecId, &codec)) return Problem(MFX_ERR_UNSUPPORTED, "Init for another codec");
    if (!session->deviceManager) return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "Init without a device manager");
    if (!session->allocatorSet) return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "Init without a frame allocator");
    if (!(par->IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY))
        return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "Init with io pattern 0x%x", unsigned{par->IOPattern});
    const mfxFrameInfo& info = par->mfx.FrameInfo;
    if (info.FourCC != MFX_FOURCC_NV12 || info.Width == 0 || info.Height == 0 || info.CropW == 0 || info.CropH == 0)
        return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "Init with frame info %ux%u", unsigned{info.Width},
                       unsigned{info.Height});

    mfxFrameAllocRequest request;
    std::memset(&request, 0, sizeof request);
    request.Info = info;
    request.Type = kDecodeTargetType;
    request.NumFrameMin = kMinSurfaces;
    request.NumFrameSuggested = kSuggestedSurfaces;
    mfxFrameAllocResponse response;
    std::memset(&response, 0, sizeof response);
    const mfxStatus status = session->allocator.Alloc(session->allocator.pthis, &request, &response);
    if (status != MFX_ERR_NONE) {
        Log("Init session %d: the allocator answered %d", session->number, static_cast<int>(status));
        return MFX_ERR_MEMORY_ALLOC;
    }
    bool usable = response.mids && response.NumFrameActual >= kMinSurfaces;
    for (mfxU16 i = 0; usable && i < response.NumFrameActual; ++i) usable = SurfaceFits(session, response.mids[i], info);
    if (!usable) {
        session->allocator.Free(session->allocator.pthis, &response);
        return Problem(MFX_ERR_MEMORY_ALLOC, "Init: %u surfaces, not all NV12 of %ux%u", unsigned{response.NumFrameActual},
                       unsigned{info.Width}, unsigned{info.Height});
    }
    decoder.info = info;
    decoder.active = fake::Sequence{info.Width, info.Height, info.CropX, info.CropY, info.CropW, info.CropH, 0};
    decoder.response = response;
    decoder.codec = codec;
    decoder.unlocker = std::make_unique<Unlocker>();
    decoder.initialized = true;
    Log("Init session %d: %ux%u, %u surfaces", session->number, unsigned{info.Width}, unsigned{info.Height},
        unsigned{response.NumFrameActual});
    return MFX_ERR_NONE;
}

bool Registered(const Decoder& decoder, const mfxFrameSurface1* surface) {
    for (mfxU16 i = 0; i < decoder.response.NumFrameActual; ++i)
        if (decoder.response.mids[i] == surface->Data.MemId) return true;
    return false;
}

unsigned FlipPicture() {
    const char* flip = std::getenv("QSTEST_FLIP");
    return flip ? static_cast<unsigned>(std::strtoul(flip, nullptr, 10)) : ~0u;
}

// Writes picture `display` of the active sequence into the surface, as the
// hardware would: the visible window from the pattern, the rest of each
// plane's rows a filler.
bool WritePicture(Session* session, mfxFrameSurface1* work, unsigned display) {
    const fake::Sequence& s = session->decoder.active;
    IDirect3DSurface9* surface = NativeSurface(session, work->Data.MemId);
    if (!surface) return false;
    D3DSURFACE_DESC desc;
    D3DLOCKED_RECT locked;
    if (FAILED(surface->GetDesc(&desc)) || FAILED(surface->LockRect(&locked, nullptr, 0))) {
        surface->Release();
        return false;
    }
    const std::size_t pitch = static_cast<std::size_t>(locked.Pitch);
    mfxU8* luma = static_cast<mfxU8*>(locked.pBits);
    mfxU8* chroma = luma + pitch * desc.Height;
    for (unsigned y = 0; y < desc.Height; ++y) {
        mfxU8* row = luma + pitch * y;
        std::memset(row, 0xEE, pitch);
        if (y < s.cropY || y >= s.cropY + s.cropH) continue;
        for (unsigned x = 0; x < s.cropW; ++x) row[s.cropX + x] = fake::Sample(s.seed, display, 0, x, y - s.cropY);
    }
    for (unsigned y = 0; y < desc.Height / 2; ++y) {
        mfxU8* row = chroma + pitch * y;
        std::memset(row, 0x11, pitch);
        if (y < s.cropY / 2 || y >= (s.cropY + s.cropH) / 2) continue;
        for (unsigned x = 0; x < s.cropW; ++x) row[s.cropX + x] = fake::Sample(s.seed, display, 1, x, y - s.cropY / 2);
    }
    if (display == FlipPicture()) luma[pitch * (s.cropY + s.cropH / 2) + s.cropX + s.cropW / 2] ^= 0x01;
    surface->UnlockRect();
    surface->Release();
    return true;
}

mfxStatus ShowNext(Decoder& decoder, mfxFrameSurface1** out, mfxSyncPoint* sync) {
    auto next = std::min_element(decoder.waiting.begin(), decoder.waiting.end(),
                                 [](const Waiting& a, const Waiting& b) { return a.display < b.display; });
    *out = next->surface;
    decoder.unlocker->Later(next->surface);
    decoder.waiting.erase(next);
    decoder.lastSync += 1;
    *sync = reinterpret_cast<mfxSyncPoint>(decoder.lastSync);
    return MFX_ERR_NONE;
}

mfxStatus DecodePicture(Session* session, const Unit& unit, mfxBitstream* bs, mfxFrameSurface1* work,
                        mfxFrameSurface1** out, mfxSyncPoint* sync) {
    Decoder& decoder = session->decoder;
    unsigned display;
    if (!fake::ParsePicture(unit.payload, unit.payloadLength, &display))
        return Problem(MFX_ERR_UNDEFINED_BEHAVIOR, "a picture that does not parse");
    if (!WritePicture(session, work, display))
        return Problem(MFX_ERR_DEVICE_FAILED, "the work surface could not be written");
    Consume(bs, unit.end - unit.skip);
    mfxFrameInfo& info = work->Info;
    info.CropX = static_cast<mfxU16>(decoder.active.cropX);
    info.CropY = static_cast<mfxU16>(decoder.active.cropY);
    info.CropW = static_cast<mfxU16>(decoder.active.cropW);
    info.CropH = static_cast<mfxU16>(decoder.active.cropH);
    work->Data.FrameOrder = display;
    ChangeLocked(work, +1);
    decoder.waiting.push_back(Waiting{display, work});
    if (decoder.waiting.size() > kReorderDepth) return ShowNext(decoder, out, sync);
    return MFX_ERR_MORE_SURFACE;
}

mfxStatus DecodeFrameOf(Session* session, mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                        mfxSyncPoint* sync) {
    Decoder& decoder = session->decoder;
    if (!decoder.initialized) return Problem(MFX_ERR_NOT_INITIALIZED, "DecodeFrameAsync before Init");
    if (!work || !out || !sync) return Problem(MFX_ERR_NULL_PTR, "DecodeFrameAsync without a surface or sync point");
    if (!Registered(decoder, work)) return Problem(MFX_ERR_INVALID_HANDLE, "a work surface not given at Init");
    if (work->Info.FourCC != decoder.info.FourCC || work->Info.Width < decoder.info.Width ||
        work->Info.Height < decoder.info.Height)
        return Problem(MFX_ERR_INVALID_VIDEO_PARAM, "a work surface described as %ux%u", unsigned{work->Info.Width},
                       unsigned{work->Info.Height});
    if (!bs) {
        if (decoder.waiting.empty()) return MFX_ERR_MORE_DATA;
        return ShowNext(decoder, out, sync);
    }
    if (__atomic_load_n(&work->Data.Locked, __ATOMIC_SEQ_CST) > 0) return MFX_ERR_MORE_SURFACE;
    for (;;) {
        const Unit unit = FrontUnit(decoder.codec, bs);
        Consume(bs, unit.skip);
        if (unit.kind != Unit::Whole) return MFX_ERR_MORE_DATA;
        if (IsPictureType(decoder.codec, unit.type)) return DecodePicture(session, unit, bs, work, out, sync);
        if (IsSequenceType(decoder.codec, unit.type)) {
            fake::Sequence s;
            if (!fake::ParseSequence(unit.payload, unit.payloadLength, &s)) {
                if (unit.end == unit.skip + bs->DataLength) return MFX_ERR_MORE_DATA;
                return Problem(MFX_ERR_UNDEFINED_BEHAVIOR, "a sequence header that does not parse");
            }
            if (!decoder.seedKnown) {
                // The header that DecodeHeader found, whose shape Init has.
                s.seed = decoder.active.seed;
                if (!(s == decoder.active)) return Problem(MFX_ERR_UNDEFINED_BEHAVIOR, "a first header unlike Init's");
                fake::ParseSequence(unit.payload, unit.payloadLength, &decoder.active);
                decoder.seedKnown = true;
            } else if (!(s == decoder.active)) {
                if (s.width > decoder.info.Width || s.height > decoder.info.Height)
                    return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
                decoder.active = s;
                Consume(bs, unit.end - unit.skip);
                return MFX_WRN_VIDEO_PARAM_CHANGED;
            }
        }
        Consume(bs, unit.end - unit.skip);
    }
}

mfxStatus CloseOf(Session* session) {
    Decoder& decoder = session->decoder;
    if (!decoder.initialized) return MFX_ERR_NOT_INITIALIZED;
    decoder.unlocker.reset();
    for (Waiting& waiting : decoder.waiting) ChangeLocked(waiting.surface, -1);
    const mfxStatus status = session->allocator.Free(session->allocator.pthis, &decoder.response);
    if (status != MFX_ERR_NONE) Problem(status, "Free of Init's surfaces at Close");
    decoder = Decoder();
    Log("Close session %d", session->number);
    return MFX_ERR_NONE;
}

}  // namespace

extern "C" {

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    const mfxStatus status = ModeFromEnvironment() == Mode::Refuse ? MFX_ERR_UNSUPPORTED : MFX_ERR_NONE;
    Log("MFXInit implementation 0x%04x version %u.%u -> %d", static_cast<unsigned>(impl),
        ver ? ver->Major : 0u, ver ? ver->Minor : 0u, static_cast<int>(status));
    if (!session) return MFX_ERR_NULL_PTR;
    *session = nullptr;
    if (status != MFX_ERR_NONE) return status;
    *session = reinterpret_cast<mfxSession>(new Session{++sessionsOpened, impl, false, nullptr, {}, false, {}});
    ++openSessions;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXClose(mfxSession session) {
    Log("MFXClose session %d", NumberOf(session));
    if (!session) return MFX_ERR_INVALID_HANDLE;
    Session* closing = SessionOf(session);
    if (closing->decoder.initialized) {
        Problem(MFX_ERR_NONE, "MFXClose of session %d with its decoder open", closing->number);
        CloseOf(closing);
    }
    // The device manager's reference, taken at SetHandle, ends with the session.
    if (closing->deviceManager) closing->deviceManager->Release();
    delete closing;
    --openSessions;
    return MFX_ERR_NONE;
}

// A hardware implementation through the Direct3D that was asked for.
mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
    if (!session) return MFX_ERR_INVALID_HANDLE;
    if (!impl) return MFX_ERR_NULL_PTR;
    *impl = MFX_IMPL_HARDWARE | (reinterpret_cast<Session*>(session)->requested & 0x0F00);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version) {
    if (!session) return MFX_ERR_INVALID_HANDLE;
    if (!version) return MFX_ERR_NULL_PTR;
    version->Major = 1;
    version->Minor = 19;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoUSER_Load(mfxSession session, const mfxPluginUID* uid, mfxU32 version) {
    char text[33] = "";
    if (uid) FormatUid(uid, text);
    Log("MFXVideoUSER_Load session %d plug-in %s version %u", NumberOf(session), text,
        static_cast<unsigned>(version));
    if (session) SessionOf(session)->hevcLoaded = true;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID* uid) {
    char text[33] = "";
    if (uid) FormatUid(uid, text);
    Log("MFXVideoUSER_UnLoad session %d plug-in %s", NumberOf(session), text);
    if (session && Decoding() && SessionOf(session)->decoder.initialized)
        Problem(MFX_ERR_NONE, "the HEVC plug-in unloaded while its decoder is open");
    if (session) SessionOf(session)->hevcLoaded = false;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    Log("MFXVideoCORE_SetHandle session %d type %d handle %s", NumberOf(session), static_cast<int>(type),
        hdl ? "set" : "null");
    if (!Decoding()) return MFX_ERR_NONE;
    if (!session) return MFX_ERR_INVALID_HANDLE;
    Session* s = SessionOf(session);
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER || !hdl)
        return Problem(MFX_ERR_INVALID_HANDLE, "SetHandle type %d on a Direct3D 9 session", static_cast<int>(type));
    if (s->deviceManager) return Problem(MFX_ERR_UNDEFINED_BEHAVIOR, "SetHandle twice");
    // A device manager answers for its interface; the session keeps it.
    IDirect3DDeviceManager9* manager = nullptr;
    if (FAILED(static_cast<IUnknown*>(hdl)->QueryInterface(__uuidof(IDirect3DDeviceManager9),
                                                           reinterpret_cast<void**>(&manager))))
        return Problem(MFX_ERR_INVALID_HANDLE, "SetHandle with something other than a device manager");
    // A refused handle is not kept.
    const mfxStatus status = CheckDevice(manager);
    if (status != MFX_ERR_NONE) {
        manager->Release();
        return status;
    }
    s->deviceManager = manager;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    Log("MFXVideoCORE_SetFrameAllocator session %d allocator %s", NumberOf(session),
        allocator ? "set" : "null");
    if (Decoding() && session && allocator) {
        SessionOf(session)->allocator = *allocator;
        SessionOf(session)->allocatorSet = true;
    }
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
    if (!bs || !par) return MFX_ERR_NULL_PTR;
    if (Decoding()) return session ? DecodeHeaderOf(SessionOf(session), bs, par) : MFX_ERR_INVALID_HANDLE;
    mfxStatus status = MFX_ERR_MORE_DATA;
    if (ModeFromEnvironment() == Mode::Header) {
        mfxFrameInfo& info = par->mfx.FrameInfo;
        info.FourCC = MFX_FOURCC_NV12;
        info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        info.Width = 176;
        info.Height = 144;
        info.CropW = 176;
        info.CropH = 144;
        info.FrameRateExtN = 25;
        info.FrameRateExtD = 1;
        status = MFX_ERR_NONE;
    }
    Log("MFXVideoDECODE_DecodeHeader session %d codec %s bytes %u flag %u -> %d", NumberOf(session),
        CodecName(par->mfx.CodecId), static_cast<unsigned>(bs->DataLength), static_cast<unsigned>(bs->DataFlag),
        static_cast<int>(status));
    return status;
}

mfxStatus MFX_CDECL MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                               mfxFrameAllocRequest* request) {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    if (Decoding()) return QueryIOSurfOf(par, request);
    std::memset(request, 0, sizeof *request);
    request->Info = par->mfx.FrameInfo;
    request->NumFrameMin = 4;
    request->NumFrameSuggested = 4;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    Log("MFXVideoDECODE_QueryIOSurf session %d io pattern 0x%x width %u -> 4 surfaces", NumberOf(session),
        static_cast<unsigned>(par->IOPattern), static_cast<unsigned>(par->mfx.FrameInfo.Width));
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
    if (Decoding()) {
        if (!session) return MFX_ERR_INVALID_HANDLE;
        if (!par) return MFX_ERR_NULL_PTR;
        return InitOf(SessionOf(session), par);
    }
    Log("MFXVideoDECODE_Init session %d", NumberOf(session));
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxFrameSurface1* work,
                                                    mfxFrameSurface1** out, mfxSyncPoint* sync) {
    if (Decoding()) return session ? DecodeFrameOf(SessionOf(session), bs, work, out, sync) : MFX_ERR_INVALID_HANDLE;
    Log("MFXVideoDECODE_DecodeFrameAsync session %d", NumberOf(session));
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession session) {
    if (Decoding()) return session ? CloseOf(SessionOf(session)) : MFX_ERR_INVALID_HANDLE;
    Log("MFXVideoDECODE_Close session %d", NumberOf(session));
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXInitEx(mfxInitParam, mfxSession*) { return Unexpected("MFXInitEx"); }
mfxStatus MFX_CDECL MFXJoinSession(mfxSession, mfxSession) { return Unexpected("MFXJoinSession"); }
mfxStatus MFX_CDECL MFXDisjoinSession(mfxSession) { return Unexpected("MFXDisjoinSession"); }
mfxStatus MFX_CDECL MFXCloneSession(mfxSession, mfxSession*) { return Unexpected("MFXCloneSession"); }
mfxStatus MFX_CDECL MFXSetPriority(mfxSession, mfxPriority) { return Unexpected("MFXSetPriority"); }
mfxStatus MFX_CDECL MFXGetPriority(mfxSession, mfxPriority*) { return Unexpected("MFXGetPriority"); }
mfxStatus MFX_CDECL MFXDoWork(mfxSession) { return Unexpected("MFXDoWork"); }
mfxStatus MFX_CDECL MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) {
    return Unexpected("MFXVideoCORE_SetBufferAllocator");
}
mfxStatus MFX_CDECL MFXVideoCORE_GetHandle(mfxSession, mfxHandleType, mfxHDL*) {
    return Unexpected("MFXVideoCORE_GetHandle");
}
mfxStatus MFX_CDECL MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) {
    return Unexpected("MFXVideoCORE_QueryPlatform");
}
mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint sync, mfxU32) {
    if (!Decoding()) return Unexpected("MFXVideoCORE_SyncOperation");
    if (!session) return MFX_ERR_INVALID_HANDLE;
    const Decoder& decoder = SessionOf(session)->decoder;
    if (!sync || reinterpret_cast<std::uintptr_t>(sync) != decoder.lastSync)
        return Problem(MFX_ERR_NOT_FOUND, "SyncOperation on a sync point that is not the last one");
    return MFX_ERR_NONE;
}

// Test-only, beside the runtime's functions: what the host checks after a
// decoder object's end.
__declspec(dllexport) long QsRuntimeProblems() { return problems; }
__declspec(dllexport) long QsRuntimeOpenSessions() { return openSessions; }
mfxStatus MFX_CDECL MFXVideoDECODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) {
    return Unexpected("MFXVideoDECODE_Query");
}
mfxStatus MFX_CDECL MFXVideoDECODE_Reset(mfxSession, mfxVideoParam*) { return Unexpected("MFXVideoDECODE_Reset"); }
mfxStatus MFX_CDECL MFXVideoDECODE_GetVideoParam(mfxSession, mfxVideoParam*) {
    return Unexpected("MFXVideoDECODE_GetVideoParam");
}
mfxStatus MFX_CDECL MFXVideoDECODE_GetDecodeStat(mfxSession, mfxDecodeStat*) {
    return Unexpected("MFXVideoDECODE_GetDecodeStat");
}
mfxStatus MFX_CDECL MFXVideoDECODE_SetSkipMode(mfxSession, mfxSkipMode) {
    return Unexpected("MFXVideoDECODE_SetSkipMode");
}
mfxStatus MFX_CDECL MFXVideoDECODE_GetPayload(mfxSession, mfxU64*, mfxPayload*) {
    return Unexpected("MFXVideoDECODE_GetPayload");
}

}  // extern "C"
