// The Quick Sync core: the Media SDK session and decoder, the hardware device,
// the frame allocator and the pool of decode surfaces of one decoder object.
//
// Everything here runs on the thread that calls the decoder object, except
// that the Media SDK changes the surfaces' Data.Locked from its own threads.
#pragma once

#include "base_allocator.h"
#include "hw_device.h"

#include <mfxvideo++.h>

// Media SDK codec identifiers, the FourCCs "AVC " and "HEVC".
constexpr mfxU32 kCodecAvc = MFX_CODEC_AVC;
constexpr mfxU32 kCodecHevc = MFX_CODEC_HEVC;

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

    // Opens the session for the requested implementation and creates what it
    // needs before any data is seen. Returns at once when a session exists.
    mfxStatus InitSession(mfxU32 codec, mfxIMPL requested);

    // Writes the memory path's IOPattern into params, builds the allocator
    // once, and keeps the decode surfaces when they fit the stream or builds
    // them anew (the decoder must then be closed). Each piece is kept only
    // once it is whole. videoParams must point at params.
    mfxStatus InitSurfaces(mfxVideoParam* params, mfxI32 roundedWidth);
    mfxStatus CreateAllocator();
    // Closes the decoder, which gives back every surface it holds; the
    // session, allocator and surfaces stay for the next stream.
    void CloseDecoder();
    void FreeSurfaces();
    // The first surface the runtime does not hold, polling with Sleep(1) for
    // at most 1000 rounds; null when none frees up.
    mfxFrameSurface1* GetFreeSurface();

    MFXVideoSession* session;
    mfxVersion version;  // asked for at Init, then what the session reports
    mfxIMPL implementation;
    bool hardware;  // the factory's success test; cleared on partial acceleration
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
