#pragma once

#include "base_allocator.h"
#include "hw_device.h"

#include <mfxvideo++.h>

// Media SDK codec identifiers, the FourCCs "AVC " and "HEVC".
constexpr mfxU32 kCodecAvc = MFX_CODEC_AVC;
constexpr mfxU32 kCodecHevc = MFX_CODEC_HEVC;

// The Quick Sync core: the Media SDK session and decoder, the hardware device,
// the frame allocator and the pool of decode surfaces of one decoder object.
// Owned by that object (its `core`) and used only on the thread that calls
// it; the Media SDK alone changes the surfaces' Data.Locked from its own
// threads. Everything the core makes lives until its destructor, in the order
// given there. Tests look inside through QuickSyncDecoderTestPeer.
class QuickSyncDecoder {
public:
    // Probes the display adapters, chooses the implementation and opens the
    // session; *status receives the result (MFX_ERR_UNSUPPORTED when no path
    // fits). Whatever was built stays for the destructor.
    QuickSyncDecoder(mfxU32 codec, bool allowDirect3D11, mfxStatus* status);
    // The only teardown: decoder, HEVC plug-in, session, surfaces, allocator,
    // device. The session goes before the allocator because closing it gives
    // the runtime's surfaces back through the allocator; the device goes last
    // because the allocator's surfaces and textures were made on it.
    ~QuickSyncDecoder();

    QuickSyncDecoder(const QuickSyncDecoder&) = delete;
    QuickSyncDecoder& operator=(const QuickSyncDecoder&) = delete;

    // Writes the memory path's IOPattern into params, builds the allocator
    // once, and keeps the decode surfaces when they fit the stream or builds
    // them anew (the decoder must then be closed). Each piece is kept only
    // once it is whole. videoParams must point at params.
    mfxStatus InitSurfaces(mfxVideoParam* params, mfxI32 roundedWidth);
    // Closes the decoder, which gives back every surface it holds; the
    // session, allocator and surfaces stay for the next stream.
    void CloseDecoder();
    // The first surface the runtime does not hold, polling with Sleep(1) for
    // at most 1000 rounds; null when none frees up.
    mfxFrameSurface1* GetFreeSurface();

    // Null until the constructor made them (and for good if it failed).
    MFXVideoSession* Session() const { return session; }
    MFXVideoDECODE* Decoder() const { return decoder; }
    // Null until the first InitSurfaces built it.
    BaseFrameAllocator* Allocator() const { return allocator; }
    bool Hardware() const { return hardware; }
    // The decoder runs partly in software, so the object no longer counts
    // as hardware.
    void NotePartialAcceleration() { hardware = false; }
    bool VideoMemory() const { return videoMemory; }
    void SetVideoParams(mfxVideoParam* params) { videoParams = params; }

private:
    friend class QuickSyncDecoderTestPeer;

    // Opens the session for the requested implementation and creates what it
    // needs before any data is seen. Returns at once when a session exists.
    mfxStatus InitSession(mfxU32 codec, mfxIMPL requested);
    mfxStatus CreateAllocator();
    void FreeSurfaces();

    MFXVideoSession* session;
    mfxVersion version;  // asked for at Init, then what the session reports
    mfxIMPL implementation;
    bool hardware;  // the factory's success test
    bool hevcPluginLoaded;
    MFXVideoDECODE* decoder;
    mfxVideoParam* videoParams;  // not owned; set by Decode while the pool is built
    BaseFrameAllocator* allocator;
    mfxFrameSurface1* surfaces;
    mfxFrameAllocResponse allocResponse;
    mfxFrameInfo surfaceInfo;  // what the surfaces were made for
    mfxU16 surfaceCount;
    bool videoMemory;
    bool direct3D11;
    // On the Direct3D 9 path made with the allocator, and kept only once
    // the session took its device manager: the session accepts a handle of
    // each type once, so a device is never made twice.
    CHWDevice* hwDevice;
};

// The display adapter on which the session's implementation runs;
// 0xFFFFFFFF for the software implementation or an unknown value.
mfxU32 GetAdapterNumber(mfxSession session);
