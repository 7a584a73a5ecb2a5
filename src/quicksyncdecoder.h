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

    // Builds the allocator and the decode surfaces once; later calls return
    // 0 at once. videoParams must point at params.
    mfxStatus InitSurfaces(mfxVideoParam* params, mfxI32 roundedWidth);
    mfxStatus CreateAllocator();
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
    mfxU16 surfaceCount;
    bool videoMemory;
    bool direct3D11;
    CHWDevice* hwDevice;

    // The IOPattern of the allocator's memory path, written into the
    // parameters of every later attempt, and whether SetFrameAllocator
    // accepted the allocator: a retried initialisation after a failure past
    // the allocator's creation must still pass Init the right IOPattern and
    // register the allocator it did not register.
    mfxU16 allocatorIOPattern;
    bool allocatorRegistered;
    // The session took the Direct3D 9 device manager; it accepts a handle of
    // each type only once, so a retry must not offer it again.
    bool deviceManagerSet;
};

// The display adapter on which the session's implementation runs;
// 0xFFFFFFFF for the software implementation or an unknown value.
mfxU32 GetAdapterNumber(mfxSession session);
