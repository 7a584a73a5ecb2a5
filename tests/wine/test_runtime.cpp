// A stand-in for the hardware runtime's DLL (libmfxhw64.dll), placed beside
// the probe host so that the plug-in's verification build loads it. It opens
// no real session: it writes every call that matters to the probe on the
// standard output, in the order the calls arrive, and answers as the
// QSTEST_RUNTIME environment variable says:
//   refuse  MFXInit fails with MFX_ERR_UNSUPPORTED
//   accept  sessions open on the hardware implementation through the
//           Direct3D the plug-in asked for; no stream header is ever found
//   header  as accept, and DecodeHeader finds a 176x144 NV12 stream
// Every other function of the runtime's list answers MFX_ERR_UNSUPPORTED and
// is logged as unexpected. Sessions are numbered from 1 in the order they
// open; "session 0" in a line is a null mfxSession (the session wrapper
// closes its handle even when MFXInit failed).
#include <mfxplugin.h>
#include <mfxvideo.h>

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { Refuse, Accept, Header };

Mode ModeFromEnvironment() {
    const char* mode = std::getenv("QSTEST_RUNTIME");
    if (mode && std::strcmp(mode, "accept") == 0) return Mode::Accept;
    if (mode && std::strcmp(mode, "header") == 0) return Mode::Header;
    return Mode::Refuse;
}

// A session is the number it was opened under and the implementation the
// plug-in asked for; its address is the mfxSession handed out.
struct Session {
    int number;
    mfxIMPL requested;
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

}  // namespace

extern "C" {

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    const mfxStatus status = ModeFromEnvironment() == Mode::Refuse ? MFX_ERR_UNSUPPORTED : MFX_ERR_NONE;
    Log("MFXInit implementation 0x%04x version %u.%u -> %d", static_cast<unsigned>(impl),
        ver ? ver->Major : 0u, ver ? ver->Minor : 0u, static_cast<int>(status));
    if (!session) return MFX_ERR_NULL_PTR;
    *session = nullptr;
    if (status != MFX_ERR_NONE) return status;
    *session = reinterpret_cast<mfxSession>(new Session{++sessionsOpened, impl});
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXClose(mfxSession session) {
    Log("MFXClose session %d", NumberOf(session));
    if (!session) return MFX_ERR_INVALID_HANDLE;
    delete reinterpret_cast<Session*>(session);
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
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID* uid) {
    char text[33] = "";
    if (uid) FormatUid(uid, text);
    Log("MFXVideoUSER_UnLoad session %d plug-in %s", NumberOf(session), text);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    Log("MFXVideoCORE_SetHandle session %d type %d handle %s", NumberOf(session), static_cast<int>(type),
        hdl ? "set" : "null");
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    Log("MFXVideoCORE_SetFrameAllocator session %d allocator %s", NumberOf(session),
        allocator ? "set" : "null");
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
    if (!bs || !par) return MFX_ERR_NULL_PTR;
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
    std::memset(request, 0, sizeof *request);
    request->Info = par->mfx.FrameInfo;
    request->NumFrameMin = 4;
    request->NumFrameSuggested = 4;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    Log("MFXVideoDECODE_QueryIOSurf session %d io pattern 0x%x width %u -> 4 surfaces", NumberOf(session),
        static_cast<unsigned>(par->IOPattern), static_cast<unsigned>(par->mfx.FrameInfo.Width));
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession session, mfxVideoParam*) {
    Log("MFXVideoDECODE_Init session %d", NumberOf(session));
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream*, mfxFrameSurface1*,
                                                    mfxFrameSurface1**, mfxSyncPoint*) {
    Log("MFXVideoDECODE_DecodeFrameAsync session %d", NumberOf(session));
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession session) {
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
mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
    return Unexpected("MFXVideoCORE_SyncOperation");
}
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
