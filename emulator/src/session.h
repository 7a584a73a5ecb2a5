// One Media SDK session of the emulated runtime and its decoder.
//
// Threads: every entry point runs on the application's thread. Each
// initialised decoder owns one worker thread, which plays the GPU: it writes
// finished pictures into video memory and lowers the Data.Locked counters
// that the application's thread raised. The worker is joined by Close, so no
// surface is touched after Close returns.
#pragma once

#include "bitstream.h"
#include "reuse.h"
#include "state.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qsemu::detail {

// Runs queued jobs in order on its own thread; honours SetWorkerPaused
// except while stopping. A synchronous worker has no thread: Post runs the
// job (and any held back while paused) on the caller's thread.
class Worker {
public:
    explicit Worker(bool synchronous = false);
    ~Worker();  // finishes every queued job, then joins
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void Post(std::function<void()> job);
    void Wake();

private:
    void Run();
    void RunHeldJobs();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    const bool synchronous_;
    std::thread thread_;
};

// A decoded picture on its way into a surface; the sync point handed out is
// the address of one of these.
struct Task {
    mfxFrameSurface1* surface = nullptr;
    AVFrame* frame = nullptr;  // owned until written
    bool videoMemory = false;
    mfxHDLPair target{};       // GetHDL's answer for the surface's MemId
    bool d3d11 = false;
    std::uint64_t serial = 0;  // how the worker's job finds it, if it is still there
    // Guarded by Session::taskMutex_.
    bool started = false;      // the worker, or a waiting SyncOperation, has taken it
    bool ready = false;        // its part is done
    mfxStatus status = MFX_ERR_NONE;
};

class Session {
public:
    explicit Session(mfxIMPL implementation, mfxVersion version);
    ~Session();

    mfxIMPL implementation() const { return implementation_; }
    mfxVersion version() const { return version_; }

    mfxStatus SetHandle(mfxHandleType type, mfxHDL handle);
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle);
    mfxStatus SetFrameAllocator(mfxFrameAllocator* allocator);
    mfxStatus LoadPlugin(const mfxPluginUID* uid);
    mfxStatus UnloadPlugin(const mfxPluginUID* uid);

    mfxStatus DecodeHeader(mfxBitstream* bs, mfxVideoParam* par, mfxU32* consumed);
    mfxStatus QueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request);
    mfxStatus Init(mfxVideoParam* par);
    mfxStatus Close();
    mfxStatus GetVideoParam(mfxVideoParam* par);
    mfxStatus DecodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                               mfxSyncPoint* syncp, mfxU32* consumed);
    mfxStatus SyncOperation(mfxSyncPoint syncp, mfxU32 wait);

    // Pattern-fill mode (pattern_fill.cpp), chosen at Init: pictures without
    // decoding, so that a benchmark sees only the application's own work.
    void StartPattern(bool on);
    bool PatternActive() const { return pattern_.active; }
    bool OwnsPatternSync(mfxSyncPoint syncp) const;
    mfxStatus PatternFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                mfxSyncPoint* syncp, mfxU32* consumed);
    mfxStatus PatternSync(mfxSyncPoint syncp);

private:
    struct PatternState {
        static constexpr unsigned kTokens = 64;
        bool active = false;
        bool filled = false;           // every video-memory surface written once
        bool drained = false;          // a null bitstream was given
        unsigned referenceLocks = 0;   // work surfaces kept locked, as references are
        mfxU32 frameOrder = 0;
        std::vector<mfxMemId> filledSystemSurfaces;  // system memory: written on first sight
        bool pendingSync[kTokens] = {};
        std::uint8_t tokens[kTokens] = {};  // sync points are their addresses
    };
    void FillPattern(mfxFrameSurface1* work);

    struct Pending {
        mfxFrameSurface1* surface;
        mfxU64 timeStamp;
    };

    bool VideoRoute() const;
    bool D3D11Route() const;
    mfxStatus CheckCodec(mfxU32 codecId, Codec* codec) const;
    unsigned DpbSize(const mfxVideoParam& par) const;
    unsigned StreamSurfaceCount(unsigned dpb, mfxU16 asyncDepth) const;
    void SurfaceNumbers(const mfxVideoParam& par, mfxU16* min, mfxU16* suggested) const;
    // A sequence header that needs larger or more surfaces than Init made.
    bool NeedsOtherSurfaces(const StreamInfo& info) const;
    // The access unit as the decoder core gets it: without a sequence
    // parameter set that cannot be read or that needs other surfaces.
    // Points into data when nothing is dropped, else into fitted_.
    const std::uint8_t* FitSequenceHeaders(const std::uint8_t* data, std::size_t* size);
    struct Absorption {
        std::size_t bytes;  // of the call's new bytes
        mfxStatus status;
    };
    Absorption AbsorbablePart(const std::uint8_t* data, std::size_t size, std::size_t before,
                              bool absorbEverything) const;
    mfxStatus CheckWorkSurface(mfxFrameSurface1* work) const;
    void Lock(mfxFrameSurface1* surface);
    void UnlockLater(mfxFrameSurface1* surface);
    void ReleaseHeldLocks();
    mfxStatus SendAccessUnit(const std::uint8_t* data, std::size_t size, mfxFrameSurface1* work, mfxU64 ts);
    void ReceiveFrames();
    void EnforcePendingBound();
    mfxStatus Output(mfxFrameSurface1** out, mfxSyncPoint* syncp);
    void StartTask(std::uint64_t serial);
    void RunTask(Task* task);
    mfxStatus WriteSystemMemory(Task* task);
    mfxStatus AllocatorLock(mfxMemId mid, mfxFrameData* data);
    void AllocatorUnlock(mfxMemId mid, mfxFrameData* data);
    void DropFrames();

    const mfxIMPL implementation_;
    const mfxVersion version_;
    mfxHDL deviceManager9_ = nullptr;  // one reference held, dropped by the destructor
    mfxHDL device11_ = nullptr;        // the same
    mfxFrameAllocator* allocator_ = nullptr;
    bool hevcPluginLoaded_ = false;

    // Last header that DecodeHeader parsed.
    std::optional<StreamInfo> headerInfo_;
    std::vector<std::uint8_t> headerSps_;
    SpsMemo spsMemo_;

    // Decoder state, between Init and Close.
    bool initialized_ = false;
    Codec codec_ = Codec::AVC;
    mfxVideoParam initParams_{};
    mfxU16 numFrameMin_ = 0;
    unsigned pendingBound_ = 17;
    unsigned streamSurfaces_ = 0;  // NumFrameMin from the stream, whatever a test scripted
    mfxFrameAllocResponse response_{};
    bool haveResponse_ = false;
    std::map<mfxMemId, mfxHDLPair> handles_;
    AVCodecContext* avctx_ = nullptr;
    bool reuseContext_ = false;  // avctx_ goes back to the cache at Close
    AVPacket* packet_ = nullptr;
    std::vector<std::uint8_t> absorbed_;  // start of an access unit not yet complete
    std::vector<std::uint8_t> joined_;    // absorbed_ and a call's bytes, during that call
    std::vector<std::uint8_t> fitted_;    // an access unit without its unfit parameter sets
    bool sawSequenceHeader_ = false;
    std::vector<std::uint8_t> activeSps_;
    bool eofSent_ = false;
    std::int64_t nextAu_ = 0;
    std::map<std::int64_t, Pending> pending_;  // by decode order
    std::deque<AVFrame*> ready_;               // decoded, display order
    std::vector<mfxFrameSurface1*> held_;      // SetHoldSurfacesLocked
    std::mutex taskMutex_;
    std::condition_variable taskCv_;
    std::map<Task*, std::unique_ptr<Task>> tasks_;  // handed out, not yet synchronised
    std::uint64_t nextTaskSerial_ = 0;
    FrameRecycler frames_;
    PacketBuffers packets_;
    std::unique_ptr<Worker> worker_;
    PatternState pattern_;
};

// Every live session, so that a stale or foreign handle is refused instead
// of followed.
Session* FindSession(mfxSession session);
mfxSession Register(std::unique_ptr<Session> session);
std::unique_ptr<Session> Unregister(mfxSession session);

}  // namespace qsemu::detail
