// Entry points of the Media SDK that decoding does not need.
#include <mfxvideo.h>
#include <mfxenc.h>
#include <mfxpak.h>
#include <mfxplugin.h>

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" {

// Each function here returns the same status without reading an argument, so a null session or
// pointer gets MFX_ERR_UNSUPPORTED too, not a handle or pointer error. Output parameters keep what
// the caller had in them. None goes through EnterCall or Record, so these calls are neither
// counted nor recorded, and no armed status can replace the answer. The signatures must match the
// SDK headers' C declarations, or a host that calls by the unmangled name will not link to them.
mfxStatus MFX_CDECL MFXJoinSession(mfxSession session, mfxSession child) {
    return MFX_ERR_UNSUPPORTED;
}
// Answers as MFXJoinSession does: no join can succeed, so there is never one to undo.
mfxStatus MFX_CDECL MFXDisjoinSession(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
// Leaves *clone unwritten and does not call SessionOpened, so a refused clone adds nothing to the
// open sessions and gives the caller nothing to close.
mfxStatus MFX_CDECL MFXCloneSession(mfxSession session, mfxSession *clone) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXSetPriority(mfxSession session, mfxPriority priority) {
    return MFX_ERR_UNSUPPORTED;
}
// *priority is not written; a caller that ignores the status reads its own earlier value.
mfxStatus MFX_CDECL MFXGetPriority(mfxSession session, mfxPriority *priority) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXDoWork(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
// The allocator is neither stored nor called, so the caller may free it as soon as this returns.
mfxStatus MFX_CDECL MFXVideoCORE_SetBufferAllocator(mfxSession session, mfxBufferAllocator *allocator) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform* platform) {
    return MFX_ERR_UNSUPPORTED;
}
// out is not filled in, so it can't serve as a corrected copy of in.
mfxStatus MFX_CDECL MFXVideoENCODE_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest *request) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENCODE_Init(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
// Closing fails just as Init does, so teardown code that checks this status sees an error even
// though no encoder was ever started.
mfxStatus MFX_CDECL MFXVideoENCODE_Close(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat *stat) {
    return MFX_ERR_UNSUPPORTED;
}
// No work is queued: the surface's lock count is not raised, bs gets no bytes and *syncp is not
// set, so there is nothing to wait for.
mfxStatus MFX_CDECL MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl *ctrl, mfxFrameSurface1 *surface, mfxBitstream *bs, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoDECODE_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
    return MFX_ERR_UNSUPPORTED;
}
// With Reset refused, new stream parameters can only be taken up by closing and initialising the
// decoder again; the refusal itself changes nothing in a running decoder.
mfxStatus MFX_CDECL MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoDECODE_GetDecodeStat(mfxSession session, mfxDecodeStat *stat) {
    return MFX_ERR_UNSUPPORTED;
}
// The mode is dropped, so decoding goes on as before the call.
mfxStatus MFX_CDECL MFXVideoDECODE_SetSkipMode(mfxSession session, mfxSkipMode mode) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoDECODE_GetPayload(mfxSession session, mfxU64 *ts, mfxPayload *payload) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
    return MFX_ERR_UNSUPPORTED;
}
// request stands for two entries, but as a parameter it is a plain pointer; neither entry is
// written, so no surface count may be taken from them.
mfxStatus MFX_CDECL MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest request[2]) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_Init(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_Reset(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_Close(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_GetVPPStat(mfxSession session, mfxVPPStat *stat) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1 *in, mfxFrameSurface1 *out, mfxExtVppAuxData *aux, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
// *surface_out stays as the caller left it, so it must not be followed after this status.
mfxStatus MFX_CDECL MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession session, mfxFrameSurface1 *in, mfxFrameSurface1 *surface_work, mfxFrameSurface1 **surface_out, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest *request) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_Init(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_Reset(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_Close(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_ProcessFrameAsync(mfxSession session, mfxENCInput *in, mfxENCOutput *out, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoENC_GetVideoParam(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest request[2]) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_Init(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_Reset(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_Close(mfxSession session) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_ProcessFrameAsync(mfxSession session, mfxPAKInput *in, mfxPAKOutput *out, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoPAK_GetVideoParam(mfxSession session, mfxVideoParam *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoUSER_Register(mfxSession session, mfxU32 type, const mfxPlugin *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoUSER_Unregister(mfxSession session, mfxU32 type) {
    return MFX_ERR_UNSUPPORTED;
}
// par is not filled in, so its callbacks must not be called on the strength of this call.
mfxStatus MFX_CDECL MFXVideoUSER_GetPlugin(mfxSession session, mfxU32 type, mfxPlugin *par) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXVideoUSER_ProcessFrameAsync(mfxSession session, const mfxHDL *in, mfxU32 in_num, const mfxHDL *out, mfxU32 out_num, mfxSyncPoint *syncp) {
    return MFX_ERR_UNSUPPORTED;
}
// path is never opened and len never checked, so a missing file and an existing one give the same
// answer; the pluginLoadStatus setting is not consulted either.
mfxStatus MFX_CDECL MFXVideoUSER_LoadByPath(mfxSession session, const mfxPluginUID *uid, mfxU32 version, const mfxChar *path, mfxU32 len) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL MFXAudioUSER_Load(mfxSession session, const mfxPluginUID *uid, mfxU32 version) {
    return MFX_ERR_UNSUPPORTED;
}
// Matches the refused load above: no audio plugin is ever loaded, so there is nothing to release.
mfxStatus MFX_CDECL MFXAudioUSER_UnLoad(mfxSession session, const mfxPluginUID *uid) {
    return MFX_ERR_UNSUPPORTED;
}
}
