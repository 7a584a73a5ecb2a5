// Test and scripting interface of the emulated Quick Sync runtime
// (libmfx.so.1 built from emulator/). The plug-in never includes this
// header: tests and the host tool use it to choose what the runtime reports,
// to make its calls fail, to script what its next calls do, and to read back
// what it was called with.
//
// Every entry point is a fault site named by its Entry: ArmFault,
// FaultsFired, DisarmFault and ClearFaults follow the rule of
// winsim/fault_site.h, the same as the simulated platform's operations and
// the tests' allocations. Scripts (ScriptConsume, ScriptNullOutput) are not
// failures: they choose what a DecodeFrameAsync call does, queue up in the
// order given and are used up by the calls they apply to.
//
// Settings hold until Reset(), which also clears faults and scripts.
// Everything here is safe to call from any thread, also while a session is
// decoding.
#pragma once

#include <mfxplugin.h>
#include <mfxvideo.h>
#include <winsim/fault_site.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qsemu {

// The entry points that are fault sites and whose calls are recorded.
enum class Entry {
    Init,              // MFXInit, MFXInitEx
    Close,             // MFXClose
    QueryIMPL,         // MFXQueryIMPL
    QueryVersion,      // MFXQueryVersion
    SetFrameAllocator, // MFXVideoCORE_SetFrameAllocator
    SetHandle,         // MFXVideoCORE_SetHandle
    GetHandle,         // MFXVideoCORE_GetHandle
    SyncOperation,     // MFXVideoCORE_SyncOperation
    UserLoad,          // MFXVideoUSER_Load
    UserUnLoad,        // MFXVideoUSER_UnLoad
    DecodeHeader,      // MFXVideoDECODE_DecodeHeader
    QueryIOSurf,       // MFXVideoDECODE_QueryIOSurf
    DecodeInit,        // MFXVideoDECODE_Init
    DecodeClose,       // MFXVideoDECODE_Close
    DecodeFrameAsync,  // MFXVideoDECODE_DecodeFrameAsync
    GetVideoParam,     // MFXVideoDECODE_GetVideoParam
    Count
};
const char* EntryName(Entry entry);

// ---------------------------------------------------------------------------
// Configuration. Reset() returns to the defaults below and then applies the
// environment settings (see emulator/README.md): QSEMU_IMPL,
// QSEMU_API_VERSION, QSEMU_INIT_STATUS, QSEMU_PLUGIN_STATUS,
// QSEMU_HEVC_NATIVE, QSEMU_THREADS, QSEMU_ABSORB_ALL,
// QSEMU_PATTERN_FILL. The library applies
// them once when it is loaded, too, together with the simulated machine's
// QSEMU_ADAPTERS and QSEMU_HIDE_D3D9 (load time only).
void Reset();

// The implementation that sessions report. 0 (the default) picks it from the
// simulated adapters and the requested route, as a hardware runtime does.
// Any other value decides the route and the adapter everywhere, e.g.
// MFX_IMPL_SOFTWARE, or MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11 (0x0305).
void SetImplementation(mfxIMPL implementation);
// The runtime's own API version; default 1.35.
void SetApiVersion(mfxU16 major, mfxU16 minor);
// MFXInit fails with this status when it is not MFX_ERR_NONE (the default).
void SetInitStatus(mfxStatus status);
// MFXVideoUSER_Load of a known plug-in fails with this status when it is not
// MFX_ERR_NONE (the default).
void SetPluginLoadStatus(mfxStatus status);
// false (default): HEVC needs MFXVideoUSER_Load of the HEVC decoder plug-in
// first. true: HEVC is native and loading the plug-in is a formality.
void SetHevcNative(bool native);
// libavcodec threads; 1 (default) decodes on one thread, more use frame
// threads. Takes effect at the next MFXVideoDECODE_Init.
void SetDecoderThreads(int threads);
// false (default): a trailing partial access unit is absorbed except its
// last bytes that may begin a start code. true: everything is absorbed.
void SetAbsorbEverything(bool absorb);
// QueryIOSurf (and Init's allocator request) report this many surfaces as
// both the minimum and the suggestion. Negative (default): from the stream.
void SetSuggestedSurfaces(int surfaces);
// true: every work surface handed to DecodeFrameAsync is locked and stays
// locked, and the call answers MFX_ERR_MORE_SURFACE, so a caller never finds
// a free surface. After switching off, the next DecodeFrameAsync call (or
// Close) gives them back through the worker.
void SetHoldSurfacesLocked(bool hold);
// Pattern-fill mode, for benchmarks of the application's own work; takes
// effect at the next MFXVideoDECODE_Init. Nothing is decoded: the first
// DecodeFrameAsync writes every video-memory surface once (system-memory
// surfaces: each the first time it is a work surface) with a known pattern,
// the k-th surface luma (x + y + 16 k) mod 256 and chroma bytes
// 96 + (x + y) mod 64; then every call with data consumes all of it and
// returns MFX_ERR_NONE with its work surface as the output surface and a sync
// point that SyncOperation completes at once. The last DPB-size work surfaces
// stay locked, as references do. A call without data gives
// MFX_ERR_MORE_DATA (no drain). These two entry points are then neither
// recorded nor allocating. DecodeHeader, QueryIOSurf and Init are unchanged.
void SetPatternFill(bool on);
// true: the runtime's deferred work (writing a picture into its surface,
// lowering a lock) runs at once on the thread of the call that queues it,
// and a session starts no worker thread: a short-lived session costs no
// thread start, which the fuzz targets need. Takes effect at the next
// MFXVideoDECODE_Init; SetWorkerPaused holds the work back, and resuming
// runs it on the resuming thread.
void SetSynchronousWork(bool on);
// true: the worker thread starts no task until switched off again, so
// pictures stay unwritten and surfaces locked; SyncOperation runs into its
// timeout. Close and MFXClose still finish the pending work.
void SetWorkerPaused(bool paused);

// ---------------------------------------------------------------------------
// Faults.

// The k-th next call (k >= 1) of the entry point and the times - 1 after it
// answer `status` (winsim/fault_site.h). An error status (< 0),
// MFX_WRN_DEVICE_BUSY, MFX_WRN_IN_EXECUTION and MFX_WRN_VIDEO_PARAM_CHANGED
// are returned at once, without doing the call's work (DecodeFrameAsync then
// consumes nothing). Other warnings, such as MFX_WRN_PARTIAL_ACCELERATION and
// MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, are returned in place of MFX_ERR_NONE
// after the work was done; a failure of the work itself is returned as it is.
void ArmFault(Entry entry, unsigned k, mfxStatus status, unsigned times = 1);
// Calls of the entry point that an armed fault answered since it was cleared.
std::uint64_t FaultsFired(Entry entry);
// Drops the entry point's waiting faults and clears it; what FaultsFired said.
std::uint64_t DisarmFault(Entry entry);
// DisarmFault on every entry point.
void ClearFaults();

// ---------------------------------------------------------------------------
// Scripts of the next DecodeFrameAsync calls.

// The next DecodeFrameAsync call consumes `bytes` bytes (at most what the
// bitstream holds), decodes nothing and returns `status`.
void ScriptConsume(mfxU32 bytes, mfxStatus status = MFX_ERR_MORE_DATA);
// The next `times` DecodeFrameAsync calls that output a picture return
// MFX_ERR_NONE with a null output surface (and a valid sync point); the
// picture is still written into its surface.
void ScriptNullOutput(unsigned times = 1);

// ---------------------------------------------------------------------------
// Records, since the last Reset(). Recording is always on.

struct CallRecord {
    Entry entry = Entry::Count;
    mfxStatus result = MFX_ERR_NONE;
    mfxSession session = nullptr;
    std::thread::id thread;
    // Bitstream, as the caller passed it (DecodeHeader, DecodeFrameAsync).
    bool hasBitstream = false;
    const mfxU8* data = nullptr;
    mfxU32 dataOffset = 0;
    mfxU32 dataLength = 0;
    mfxU32 maxLength = 0;
    mfxU16 dataFlag = 0;
    mfxU32 consumed = 0;  // bytes the call took from the bitstream
    // DecodeFrameAsync
    mfxFrameSurface1* surfaceWork = nullptr;
    mfxFrameSurface1* surfaceOut = nullptr;
    mfxSyncPoint syncPoint = nullptr;
    // SetHandle / GetHandle
    mfxHandleType handleType = static_cast<mfxHandleType>(0);
    mfxHDL handle = nullptr;
    // SetFrameAllocator
    const mfxFrameAllocator* allocator = nullptr;
    // MFXInit (requested implementation and version), QueryIOSurf / Init
    // (IOPattern, AsyncDepth)
    mfxIMPL implementation = 0;
    mfxVersion version{};
    mfxU16 ioPattern = 0;
    mfxU16 asyncDepth = 0;
    mfxU32 codecId = 0;
    // SyncOperation
    mfxU32 wait = 0;
    // UserLoad / UserUnLoad
    mfxPluginUID uid{};
    // QueryIOSurf
    mfxFrameAllocRequest request{};
};
std::uint64_t CallCount(Entry entry);
std::vector<CallRecord> Calls(Entry entry);

// Calls the runtime made into the application's frame allocator.
struct AllocatorCall {
    enum Kind { Alloc, Lock, Unlock, GetHDL, Free } kind = Alloc;
    mfxStatus result = MFX_ERR_NONE;
    std::thread::id thread;
    mfxFrameAllocRequest request{};    // Alloc
    mfxFrameAllocResponse response{};  // Alloc (as answered), Free (as passed)
    mfxMemId mid = nullptr;            // Lock, Unlock, GetHDL
    mfxHDL handle = nullptr;           // GetHDL's answer (for Direct3D 11 the texture)
    mfxHDL subresource = nullptr;      // GetHDL on the Direct3D 11 route: the pair's second
};
std::vector<AllocatorCall> AllocatorCalls();

// Sessions opened by MFXInit and not yet closed.
int LiveSessions();
// Surfaces whose Data.Locked the runtime raised and has not lowered yet.
int HeldSurfaces();

}  // namespace qsemu
