#include "session.h"

#include "formats.h"

#include <qsemu/convert.h>
#include <winsim/control.h>
#include <winsim/d3d11.h>
#include <winsim/dxva2api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

namespace qsemu::detail {
namespace {

// With synchronous work (the fuzz targets' setting) a closed session's codec
// context is flushed and kept for the next Init of the same codec: opening
// one zeroes over a megabyte, most of what a short fuzz input costs. The
// flush empties its pictures and its end of stream; the parameter sets it
// has seen stay, and a stream's own sets replace them.
class ContextCache {
public:
    ~ContextCache() {
        for (AVCodecContext*& context : kept_) avcodec_free_context(&context);
    }
    // A kept, flushed context of this codec opened for single-threaded
    // decoding, or null.
    AVCodecContext* Take(Codec codec) {
        std::lock_guard lock(mutex_);
        AVCodecContext* context = kept_[Slot(codec)];
        kept_[Slot(codec)] = nullptr;
        return context;
    }
    // Keeps *context when its slot is free (and nulls the pointer), else
    // leaves it for the caller to free. A context that has decoded larger
    // pictures is not kept: its frame and table pools stay allocated at
    // their size through a flush, and a fuzz job would carry them from
    // input to input.
    void Give(Codec codec, AVCodecContext** context) {
        constexpr long long kKeptPixels = 1280LL * 720;
        if ((*context)->thread_count != 1) return;
        if (static_cast<long long>((*context)->coded_width) * (*context)->coded_height > kKeptPixels) return;
        avcodec_flush_buffers(*context);
        std::lock_guard lock(mutex_);
        if (kept_[Slot(codec)]) return;
        kept_[Slot(codec)] = *context;
        *context = nullptr;
    }

private:
    static std::size_t Slot(Codec codec) { return codec == Codec::AVC ? 0 : 1; }
    std::mutex mutex_;
    AVCodecContext* kept_[2] = {};
};

ContextCache& KeptContexts() {
    static ContextCache cache;
    return cache;
}


constexpr mfxU32 kAvc = MFX_CODEC_AVC;
constexpr mfxU32 kHevc = MFX_CODEC_HEVC;

bool SameUid(const mfxPluginUID& a, const mfxPluginUID& b) { return std::memcmp(a.Data, b.Data, 16) == 0; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const mfxPluginUID kHevcHw = MFX_PLUGINID_HEVCD_HW;
const mfxPluginUID kHevcSw = MFX_PLUGINID_HEVCD_SW;
#pragma GCC diagnostic pop

std::atomic_ref<mfxU16> LockedOf(mfxFrameSurface1* surface) {
    return std::atomic_ref<mfxU16>(surface->Data.Locked);
}

// Every worker, so that resuming a paused runtime wakes them.
std::mutex workersMutex;
std::set<Worker*> workers;

void WakeAllWorkers() {
    std::lock_guard lock(workersMutex);
    for (Worker* w : workers) w->Wake();
}

// The Nv12Writer of a video-memory picture (context: the AVFrame): 8-bit
// pictures that fit the surface go straight into it.
bool WriteFrameInto(void* frame, const winsim::Nv12Memory& memory) {
    const auto* f = static_cast<const AVFrame*>(frame);
    qsemu::PictureLayout layout;
    if (!qsemu::LayoutOf(f, &layout) || layout.bytesPerSample != 1 || layout.width > memory.width ||
        layout.height > memory.height)
        return false;
    return qsemu::ConvertPicture(f, {memory.y, memory.uv, memory.pitch, layout.rowBytes, layout.height});
}

mfxU16 AlignUp(unsigned value, unsigned to) { return static_cast<mfxU16>((value + to - 1) / to * to); }

void FillFrameInfo(const StreamInfo& info, mfxVideoParam* par) {
    mfxFrameInfo& fi = par->mfx.FrameInfo;
    const bool wide = info.bitDepthLuma > 8 || info.bitDepthChroma > 8;
    fi.FourCC = wide ? MFX_FOURCC_P010 : MFX_FOURCC_NV12;
    fi.BitDepthLuma = static_cast<mfxU16>(wide ? 10 : 8);
    fi.BitDepthChroma = static_cast<mfxU16>(wide ? 10 : 8);
    fi.Shift = wide ? 1 : 0;
    fi.ChromaFormat = info.chromaFormat == 0 ? MFX_CHROMAFORMAT_YUV400 : MFX_CHROMAFORMAT_YUV420;
    fi.Width = AlignUp(info.codedWidth, 16);
    fi.Height = AlignUp(info.codedHeight, info.frameMbsOnly ? 16 : 32);
    fi.CropX = static_cast<mfxU16>(info.cropLeft);
    fi.CropY = static_cast<mfxU16>(info.cropTop);
    fi.CropW = static_cast<mfxU16>(info.codedWidth - info.cropLeft - info.cropRight);
    fi.CropH = static_cast<mfxU16>(info.codedHeight - info.cropTop - info.cropBottom);
    fi.FrameRateExtN = info.frameRateN;
    fi.FrameRateExtD = info.frameRateD;
    fi.AspectRatioW = static_cast<mfxU16>(info.sarW);
    fi.AspectRatioH = static_cast<mfxU16>(info.sarH);
    fi.PicStruct = info.frameMbsOnly ? MFX_PICSTRUCT_PROGRESSIVE : MFX_PICSTRUCT_UNKNOWN;
    par->mfx.CodecProfile = static_cast<mfxU16>(info.profile);
    par->mfx.CodecLevel = static_cast<mfxU16>(info.level);
}

}  // namespace

// ---------------------------------------------------------------------------
Worker::Worker(bool synchronous) : synchronous_(synchronous) {
    {
        std::lock_guard lock(workersMutex);
        workers.insert(this);
    }
    if (!synchronous_) thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
    if (synchronous_) {
        RunHeldJobs();
        std::lock_guard lock(workersMutex);
        workers.erase(this);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard lock(workersMutex);
    workers.erase(this);
}

void Worker::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    if (synchronous_) {
        if (!WorkerPaused()) RunHeldJobs();
        return;
    }
    cv_.notify_all();
}

void Worker::RunHeldJobs() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void Worker::Wake() {
    if (synchronous_) {
        // Resumed: what was held back runs on the resuming thread.
        if (!WorkerPaused()) RunHeldJobs();
        return;
    }
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

void Worker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || (!jobs_.empty() && !WorkerPaused()); });
        if (jobs_.empty()) return;  // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// ---------------------------------------------------------------------------
Session::Session(mfxIMPL implementation, mfxVersion version)
    : implementation_(implementation), version_(version) {
    SetPauseListener(&WakeAllWorkers);
}

Session::~Session() {
    Close();
    if (deviceManager9_) static_cast<IDirect3DDeviceManager9*>(deviceManager9_)->Release();
    deviceManager9_ = nullptr;
    if (device11_) static_cast<ID3D11Device*>(device11_)->Release();
    device11_ = nullptr;
}

bool Session::VideoRoute() const { return (implementation_ & 0xFF) != MFX_IMPL_SOFTWARE; }

bool Session::D3D11Route() const { return VideoRoute() && (implementation_ & 0x0F00) == MFX_IMPL_VIA_D3D11; }

mfxStatus Session::SetHandle(mfxHandleType type, mfxHDL handle) {
    if (!handle) return MFX_ERR_NULL_PTR;
    if (initialized_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (type == MFX_HANDLE_D3D9_DEVICE_MANAGER) {
        if (!VideoRoute() || D3D11Route()) return MFX_ERR_INVALID_HANDLE;
        if (deviceManager9_) return MFX_ERR_UNDEFINED_BEHAVIOR;
        static_cast<IDirect3DDeviceManager9*>(handle)->AddRef();
        deviceManager9_ = handle;
        return MFX_ERR_NONE;
    }
    if (type == MFX_HANDLE_D3D11_DEVICE) {
        if (!D3D11Route()) return MFX_ERR_INVALID_HANDLE;
        if (device11_) return MFX_ERR_UNDEFINED_BEHAVIOR;
        static_cast<ID3D11Device*>(handle)->AddRef();
        device11_ = handle;
        return MFX_ERR_NONE;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus Session::GetHandle(mfxHandleType type, mfxHDL* handle) {
    if (!handle) return MFX_ERR_NULL_PTR;
    mfxHDL h = type == MFX_HANDLE_D3D9_DEVICE_MANAGER ? deviceManager9_
               : type == MFX_HANDLE_D3D11_DEVICE    ? device11_
                                                    : nullptr;
    if (!h) return MFX_ERR_NOT_FOUND;
    *handle = h;
    return MFX_ERR_NONE;
}

mfxStatus Session::SetFrameAllocator(mfxFrameAllocator* allocator) {
    if (initialized_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    allocator_ = allocator;
    return MFX_ERR_NONE;
}

mfxStatus Session::LoadPlugin(const mfxPluginUID* uid) {
    if (!uid) return MFX_ERR_NULL_PTR;
    const bool hw = SameUid(*uid, kHevcHw), sw = SameUid(*uid, kHevcSw);
    if (!hw && !sw) return MFX_ERR_NOT_FOUND;
    const Settings settings = CurrentSettings();
    if (!settings.hevcNative && hw != VideoRoute()) return MFX_ERR_NOT_FOUND;
    if (hevcPluginLoaded_ || (initialized_ && codec_ == Codec::HEVC)) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (settings.pluginLoadStatus != MFX_ERR_NONE) return settings.pluginLoadStatus;
    hevcPluginLoaded_ = true;
    return MFX_ERR_NONE;
}

mfxStatus Session::UnloadPlugin(const mfxPluginUID* uid) {
    if (!uid) return MFX_ERR_NULL_PTR;
    if (!hevcPluginLoaded_ || !(SameUid(*uid, kHevcHw) || SameUid(*uid, kHevcSw))) return MFX_ERR_NOT_FOUND;
    hevcPluginLoaded_ = false;
    return MFX_ERR_NONE;
}

mfxStatus Session::CheckCodec(mfxU32 codecId, Codec* codec) const {
    if (codecId == kAvc) {
        *codec = Codec::AVC;
        return MFX_ERR_NONE;
    }
    if (codecId == kHevc) {
        if (!hevcPluginLoaded_ && !CurrentSettings().hevcNative) return MFX_ERR_UNSUPPORTED;
        *codec = Codec::HEVC;
        return MFX_ERR_NONE;
    }
    return MFX_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
mfxStatus Session::DecodeHeader(mfxBitstream* bs, mfxVideoParam* par, mfxU32* consumed) {
    if (!bs || !par) return MFX_ERR_NULL_PTR;
    Codec codec;
    if (mfxStatus st = CheckCodec(par->mfx.CodecId, &codec); st != MFX_ERR_NONE) return st;
    if (bs->DataLength > 0 && !bs->Data) return MFX_ERR_NULL_PTR;
    if (std::uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength) return MFX_ERR_UNDEFINED_BEHAVIOR;
    const std::uint8_t* data = bs->Data + bs->DataOffset;
    const bool endIsBoundary = (bs->DataFlag & (MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS)) != 0;
    HeaderScan scan = FindHeaders(codec, data, bs->DataLength, endIsBoundary, &spsMemo_);
    mfxU32 skip = 0;
    mfxStatus result = MFX_ERR_MORE_DATA;
    if (scan.result == HeaderScan::NotFound) {
        skip = static_cast<mfxU32>(SkippableWithoutHeader(codec, data, bs->DataLength));
    } else {
        skip = static_cast<mfxU32>(scan.first);
        if (scan.result == HeaderScan::Complete) {
            if (scan.info.chromaFormat > 1) return MFX_ERR_UNSUPPORTED;
            FillFrameInfo(scan.info, par);
            headerInfo_ = scan.info;
            headerSps_.assign(data + scan.spsAt, data + scan.spsAt + scan.spsSize);
            result = MFX_ERR_NONE;
        }
    }
    bs->DataOffset += skip;
    bs->DataLength -= skip;
    *consumed = skip;
    return result;
}

unsigned Session::DpbSize(const mfxVideoParam& par) const {
    const Codec codec = par.mfx.CodecId == kHevc ? Codec::HEVC : Codec::AVC;
    unsigned dpb;
    if (headerInfo_ && headerInfo_->codec == codec &&
        AlignUp(headerInfo_->codedWidth, 16) == par.mfx.FrameInfo.Width)
        dpb = headerInfo_->dpbSize;
    else
        dpb = DpbSizeFromLevel(codec, par.mfx.CodecLevel, par.mfx.FrameInfo.Width, par.mfx.FrameInfo.Height);
    return dpb;
}

unsigned Session::StreamSurfaceCount(unsigned dpb, mfxU16 asyncDepth) const {
    const unsigned async = asyncDepth ? asyncDepth : 4;
    return dpb + 1 + async + static_cast<unsigned>(CurrentSettings().decoderThreads - 1);
}

void Session::SurfaceNumbers(const mfxVideoParam& par, mfxU16* min, mfxU16* suggested) const {
    const Settings settings = CurrentSettings();
    if (settings.suggestedSurfaces >= 0) {
        *min = *suggested = static_cast<mfxU16>(std::min(settings.suggestedSurfaces, 0xFFFF));
        return;
    }
    *min = *suggested = static_cast<mfxU16>(std::min(StreamSurfaceCount(DpbSize(par), par.AsyncDepth), 0xFFFFu));
}

// The one output memory the IOPattern names (video or system), else 0.
static mfxU16 OutputMemory(const mfxVideoParam& par) {
    const mfxU16 out = par.IOPattern & (MFX_IOPATTERN_OUT_VIDEO_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY |
                                        MFX_IOPATTERN_OUT_OPAQUE_MEMORY);
    return out == MFX_IOPATTERN_OUT_VIDEO_MEMORY || out == MFX_IOPATTERN_OUT_SYSTEM_MEMORY ? out : 0;
}

// The largest coded picture the hardware decodes: 4096x4096 for H.264,
// 8192x8192 for HEVC. A stream that claims more is refused before any
// surface is made for it, and libavcodec decodes nothing larger either: a
// later sequence header in the data may claim more than the one parsed.
static unsigned DecoderLimit(Codec codec) { return codec == Codec::AVC ? 4096 : 8192; }

static bool WithinDecoderLimits(Codec codec, const mfxFrameInfo& info) {
    return info.Width <= DecoderLimit(codec) && info.Height <= DecoderLimit(codec);
}

// libavcodec decodes no picture that the surfaces Init was given cannot
// hold, as the hardware would not, also where it reads a larger size from a
// sequence header than the emulator's own parse did. libavcodec compares the
// area of the width rounded up to its stride alignment (at most 64 bytes),
// so the bound is taken the same way and a picture that fits is never
// refused.
static std::int64_t PixelBound(Codec codec, const mfxFrameInfo& info) {
    constexpr std::int64_t kStrideAlign = 64;
    const std::int64_t width = (std::int64_t{info.Width} + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
    return std::min(width * info.Height, std::int64_t{DecoderLimit(codec)} * DecoderLimit(codec));
}

mfxStatus Session::QueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request) {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    Codec codec;
    if (mfxStatus st = CheckCodec(par->mfx.CodecId, &codec); st != MFX_ERR_NONE) return st;
    if (!WithinDecoderLimits(codec, par->mfx.FrameInfo)) return MFX_ERR_UNSUPPORTED;
    const mfxU16 out = OutputMemory(*par);
    if (!out) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (out == MFX_IOPATTERN_OUT_VIDEO_MEMORY && !VideoRoute()) return MFX_ERR_INVALID_VIDEO_PARAM;
    *request = mfxFrameAllocRequest{};
    request->Info = par->mfx.FrameInfo;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
                    (out == MFX_IOPATTERN_OUT_VIDEO_MEMORY ? MFX_MEMTYPE_DXVA2_DECODER_TARGET
                                                           : MFX_MEMTYPE_SYSTEM_MEMORY);
    SurfaceNumbers(*par, &request->NumFrameMin, &request->NumFrameSuggested);
    return MFX_ERR_NONE;
}

// A record of one call into the application's allocator, made on this thread.
static AllocatorCall CallOnThisThread(AllocatorCall::Kind kind, mfxStatus result) {
    AllocatorCall call;
    call.kind = kind;
    call.result = result;
    call.thread = std::this_thread::get_id();
    return call;
}

static void RecordSurfaceCall(AllocatorCall::Kind kind, mfxStatus result, mfxMemId mid) {
    AllocatorCall call = CallOnThisThread(kind, result);
    call.mid = mid;
    RecordAllocatorCall(call);
}

mfxStatus Session::AllocatorLock(mfxMemId mid, mfxFrameData* data) {
    mfxStatus st = allocator_->Lock(allocator_->pthis, mid, data);
    RecordSurfaceCall(AllocatorCall::Lock, st, mid);
    return st;
}

void Session::AllocatorUnlock(mfxMemId mid, mfxFrameData* data) {
    RecordSurfaceCall(AllocatorCall::Unlock, allocator_->Unlock(allocator_->pthis, mid, data), mid);
}

mfxStatus Session::Init(mfxVideoParam* par) {
    if (!par) return MFX_ERR_NULL_PTR;
    if (initialized_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    Codec codec;
    if (mfxStatus st = CheckCodec(par->mfx.CodecId, &codec); st != MFX_ERR_NONE) return st;
    if (!WithinDecoderLimits(codec, par->mfx.FrameInfo)) return MFX_ERR_UNSUPPORTED;
    const mfxU16 out = OutputMemory(*par);
    if (!out) return MFX_ERR_INVALID_VIDEO_PARAM;
    const bool video = out == MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    const mfxFrameInfo& fi = par->mfx.FrameInfo;
    const bool written = DecodedLayout(fi.FourCC) != nullptr;
    if (!written || fi.Width == 0 || fi.Height == 0 ||
        fi.Width % 16 || fi.Height % 16 || fi.CropX + fi.CropW > fi.Width || fi.CropY + fi.CropH > fi.Height)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (video) {
        if (!VideoRoute() || !allocator_) return MFX_ERR_INVALID_VIDEO_PARAM;
        if (!(D3D11Route() ? device11_ : deviceManager9_)) return MFX_ERR_INVALID_HANDLE;
    }
    const Settings settings = CurrentSettings();
    SurfaceNumbers(*par, &numFrameMin_, &numFrameMin_);
    streamSurfaces_ = StreamSurfaceCount(DpbSize(*par), par->AsyncDepth);
    // Pictures a conforming decoder holds, plus libavcodec's frame-thread delay.
    pendingBound_ = DpbSize(*par) + static_cast<unsigned>(settings.decoderThreads) + 1;

    if (video) {
        // The decoder's own surfaces, asked of the application's allocator,
        // which answers them from the surfaces it already made for DECODE.
        mfxFrameAllocRequest request{};
        request.Info = fi;
        request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET;
        request.NumFrameMin = request.NumFrameSuggested = numFrameMin_;
        mfxFrameAllocResponse response{};
        mfxStatus st = allocator_->Alloc(allocator_->pthis, &request, &response);
        AllocatorCall call = CallOnThisThread(AllocatorCall::Alloc, st);
        call.request = request;
        call.response = response;
        RecordAllocatorCall(call);
        if (st != MFX_ERR_NONE) return st;
        auto freeResponse = [&] {
            mfxStatus freed = allocator_->Free(allocator_->pthis, &response);
            AllocatorCall f;
            f.kind = AllocatorCall::Free;
            f.result = freed;
            f.thread = std::this_thread::get_id();
            f.response = response;
            RecordAllocatorCall(f);
        };
        if (response.NumFrameActual < request.NumFrameMin || !response.mids) {
            freeResponse();
            return MFX_ERR_MEMORY_ALLOC;
        }
        for (mfxU16 i = 0; i < response.NumFrameActual; ++i) {
            mfxHDLPair pair{};
            mfxStatus hst = allocator_->GetHDL(allocator_->pthis, response.mids[i], reinterpret_cast<mfxHDL*>(&pair));
            AllocatorCall g = CallOnThisThread(AllocatorCall::GetHDL, hst);
            g.mid = response.mids[i];
            g.handle = pair.first;
            g.subresource = pair.second;
            RecordAllocatorCall(g);
            if (hst != MFX_ERR_NONE || !pair.first) {
                handles_.clear();
                freeResponse();
                return hst != MFX_ERR_NONE ? hst : MFX_ERR_INVALID_HANDLE;
            }
            if (!D3D11Route()) pair.second = nullptr;
            handles_[response.mids[i]] = pair;
        }
        response_ = response;
        haveResponse_ = true;
    }

    const AVCodec* decoder = avcodec_find_decoder(codec == Codec::AVC ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    reuseContext_ = settings.synchronousWork && settings.decoderThreads == 1;
    avctx_ = reuseContext_ ? KeptContexts().Take(codec) : nullptr;
    const bool kept = avctx_ != nullptr;
    if (!kept) avctx_ = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    packet_ = av_packet_alloc();
    bool opened = kept && packet_;
    if (!kept && avctx_ && packet_) {
        avctx_->thread_count = settings.decoderThreads;
        avctx_->thread_type = settings.decoderThreads > 1 ? FF_THREAD_FRAME : 0;
        // Surfaces hold the whole decoded picture; the crop window travels in
        // the surface's Info.
        avctx_->apply_cropping = 0;
        // The conforming output order: without this, libavcodec guesses the
        // reorder depth of streams that carry no VUI limit and drops pictures.
        avctx_->strict_std_compliance = FF_COMPLIANCE_STRICT;
        opened = avcodec_open2(avctx_, decoder, nullptr) == 0;
    }
    if (opened) avctx_->max_pixels = PixelBound(codec, fi);
    if (!opened) {
        avcodec_free_context(&avctx_);
        av_packet_free(&packet_);
        handles_.clear();
        if (haveResponse_) {
            allocator_->Free(allocator_->pthis, &response_);
            haveResponse_ = false;
            response_ = {};
        }
        return MFX_ERR_DEVICE_FAILED;
    }

    codec_ = codec;
    initParams_ = *par;
    initParams_.NumExtParam = 0;
    initParams_.ExtParam = nullptr;
    activeSps_ = headerInfo_ && headerInfo_->codec == codec ? headerSps_ : std::vector<std::uint8_t>{};
    absorbed_.clear();
    sawSequenceHeader_ = false;
    eofSent_ = false;
    nextAu_ = 0;
    worker_ = std::make_unique<Worker>(settings.synchronousWork);
    initialized_ = true;
    return MFX_ERR_NONE;
}

mfxStatus Session::GetVideoParam(mfxVideoParam* par) {
    if (!par) return MFX_ERR_NULL_PTR;
    if (!initialized_) return MFX_ERR_NOT_INITIALIZED;
    par->mfx = initParams_.mfx;
    par->IOPattern = initParams_.IOPattern;
    par->AsyncDepth = initParams_.AsyncDepth;
    return MFX_ERR_NONE;
}

void Session::DropFrames() {
    for (AVFrame* f : ready_) av_frame_free(&f);
    ready_.clear();
}

mfxStatus Session::Close() {
    if (!initialized_) return MFX_ERR_NOT_INITIALIZED;
    // Pictures not yet written are written (the worker finishes its queue);
    // unsynchronised system-memory pictures are dropped. Every lock the
    // runtime still holds is lowered by the worker before it is joined.
    {
        std::lock_guard lock(taskMutex_);
        for (auto& [key, task] : tasks_) {
            if (!task->videoMemory) {
                // Not written: give the surface back without a picture.
                UnlockLater(task->surface);
                av_frame_free(&task->frame);
            }
        }
    }
    for (auto& [au, p] : pending_) UnlockLater(p.surface);
    pending_.clear();
    for (mfxFrameSurface1* s : held_) UnlockLater(s);
    held_.clear();
    worker_.reset();  // runs what is queued, then joins
    {
        std::lock_guard lock(taskMutex_);
        for (auto& [key, task] : tasks_) av_frame_free(&task->frame);
        tasks_.clear();
    }
    DropFrames();
    if (reuseContext_) KeptContexts().Give(codec_, &avctx_);
    avcodec_free_context(&avctx_);
    av_packet_free(&packet_);
    handles_.clear();
    if (haveResponse_) {
        mfxStatus st = allocator_->Free(allocator_->pthis, &response_);
        AllocatorCall call = CallOnThisThread(AllocatorCall::Free, st);
        call.response = response_;
        RecordAllocatorCall(call);
        haveResponse_ = false;
        response_ = {};
    }
    absorbed_.clear();
    initialized_ = false;
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------
void Session::Lock(mfxFrameSurface1* surface) {
    LockedOf(surface).fetch_add(1);
    SurfaceLockChanged(+1);
}

void Session::UnlockLater(mfxFrameSurface1* surface) {
    worker_->Post([surface] {
        LockedOf(surface).fetch_sub(1);
        SurfaceLockChanged(-1);
    });
}

void Session::ReleaseHeldLocks() {
    for (mfxFrameSurface1* s : held_) UnlockLater(s);
    held_.clear();
}

mfxStatus Session::CheckWorkSurface(mfxFrameSurface1* work) const {
    const mfxFrameInfo& fi = initParams_.mfx.FrameInfo;
    if (work->Info.FourCC != fi.FourCC || work->Info.Width < fi.Width || work->Info.Height < fi.Height)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (initParams_.IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY) {
        if (handles_.find(work->Data.MemId) == handles_.end()) return MFX_ERR_INVALID_HANDLE;
    } else if (!work->Data.Y && !(work->Data.MemId && allocator_)) {
        return MFX_ERR_NULL_PTR;
    }
    return MFX_ERR_NONE;
}

mfxStatus Session::SendAccessUnit(const std::uint8_t* data, std::size_t size, mfxFrameSurface1* work,
                                  mfxU64 ts) {
    data = FitSequenceHeaders(data, &size);
    if (!packets_.Fill(packet_, data, size)) return MFX_ERR_MEMORY_ALLOC;
    const std::int64_t au = nextAu_++;
    packet_->pts = au;
    packet_->dts = au;
    Lock(work);
    pending_[au] = Pending{work, ts};
    int rc = avcodec_send_packet(avctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        // A corrupt access unit gives no picture; its surface is free again.
        if (avctx_->thread_count <= 1) {
            pending_.erase(au);
            UnlockLater(work);
        }
    }
    ReceiveFrames();
    EnforcePendingBound();
    return MFX_ERR_NONE;
}

void Session::ReceiveFrames() {
    for (;;) {
        AVFrame* frame = frames_.Take();
        if (!frame) return;
        if (avcodec_receive_frame(avctx_, frame) < 0) {
            frames_.Give(&frame);
            return;
        }
        ready_.push_back(frame);
    }
}

// libavcodec may drop the picture of a damaged access unit; the bound keeps
// such a surface from staying locked for good.
void Session::EnforcePendingBound() {
    const std::size_t waiting = pending_.size() > ready_.size() ? pending_.size() - ready_.size() : 0;
    const std::size_t bound = pendingBound_;
    if (waiting <= bound) return;
    std::set<std::int64_t> readyAus;
    for (AVFrame* f : ready_) readyAus.insert(f->pts);
    for (auto it = pending_.begin(); it != pending_.end() && pending_.size() - ready_.size() > bound;) {
        if (readyAus.count(it->first)) {
            ++it;
            continue;
        }
        UnlockLater(it->second.surface);
        it = pending_.erase(it);
    }
}

mfxStatus Session::Output(mfxFrameSurface1** out, mfxSyncPoint* syncp) {
    while (!ready_.empty()) {
        AVFrame* frame = ready_.front();
        ready_.pop_front();
        auto it = pending_.find(frame->pts);
        if (it == pending_.end()) {  // its surface was given up (EnforcePendingBound)
            av_frame_free(&frame);
            continue;
        }
        mfxFrameSurface1* surface = it->second.surface;
        const mfxU64 ts = it->second.timeStamp;
        pending_.erase(it);

        mfxFrameInfo& info = surface->Info;
        const unsigned w = static_cast<unsigned>(frame->width), h = static_cast<unsigned>(frame->height);
        const unsigned left = static_cast<unsigned>(frame->crop_left), top = static_cast<unsigned>(frame->crop_top);
        const unsigned right = static_cast<unsigned>(frame->crop_right);
        const unsigned bottom = static_cast<unsigned>(frame->crop_bottom);
        info.CropX = static_cast<mfxU16>(left);
        info.CropY = static_cast<mfxU16>(top);
        info.CropW = static_cast<mfxU16>(left + right < w ? w - left - right : w);
        info.CropH = static_cast<mfxU16>(top + bottom < h ? h - top - bottom : h);
        info.PicStruct = !frame->interlaced_frame ? MFX_PICSTRUCT_PROGRESSIVE
                         : frame->top_field_first ? MFX_PICSTRUCT_FIELD_TFF
                                                  : MFX_PICSTRUCT_FIELD_BFF;
        surface->Data.TimeStamp = ts;
        surface->Data.FrameOrder = static_cast<mfxU32>(frame->pts);

        auto task = std::make_unique<Task>();
        Task* raw = task.get();
        task->surface = surface;
        task->frame = frame;
        task->serial = ++nextTaskSerial_;
        task->videoMemory = (initParams_.IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY) != 0;
        if (task->videoMemory) {
            task->target = handles_[surface->Data.MemId];
            task->d3d11 = D3D11Route();
        }
        {
            std::lock_guard lock(taskMutex_);
            tasks_[raw] = std::move(task);
        }
        // Two words, so that std::function keeps the job without allocating.
        worker_->Post([this, serial = raw->serial] { StartTask(serial); });
        *out = TakeNullOutput() ? nullptr : surface;
        *syncp = reinterpret_cast<mfxSyncPoint>(raw);
        return MFX_ERR_NONE;
    }
    return MFX_ERR_MORE_DATA;
}

// The worker's job for a task, unless a waiting SyncOperation took it first
// (and perhaps synchronised it already). Few tasks are ever unsynchronised.
void Session::StartTask(std::uint64_t serial) {
    Task* task = nullptr;
    {
        std::lock_guard lock(taskMutex_);
        for (auto& [key, t] : tasks_)
            if (t->serial == serial) task = t.get();
        if (!task || task->started) return;
        task->started = true;
    }
    RunTask(task);
}

// On the worker thread, or on the application's thread in SyncOperation when
// the worker had not started it. Video memory: the picture goes into the
// surface or texture slice, as the GPU writes it, and the surface's lock is
// lowered. System memory: only the decode counts as done here; SyncOperation
// writes through the application's allocator on its own thread.
void Session::RunTask(Task* task) {
    mfxStatus status = MFX_ERR_NONE;
    if (task->videoMemory) {
        const bool written =
            task->d3d11
                ? winsim::WriteTextureNV12(static_cast<ID3D11Texture2D*>(task->target.first),
                                           static_cast<UINT>(reinterpret_cast<std::uintptr_t>(task->target.second)),
                                           &WriteFrameInto, task->frame)
                : winsim::WriteSurfaceNV12(static_cast<IDirect3DSurface9*>(task->target.first), &WriteFrameInto,
                                           task->frame);
        if (!written) status = MFX_ERR_DEVICE_FAILED;
        frames_.Give(&task->frame);
        LockedOf(task->surface).fetch_sub(1);
        SurfaceLockChanged(-1);
    }
    {
        std::lock_guard lock(taskMutex_);
        task->ready = true;
        task->status = status;
    }
    taskCv_.notify_all();
}

mfxStatus Session::WriteSystemMemory(Task* task) {
    qsemu::PictureLayout layout;
    if (!qsemu::LayoutOf(task->frame, &layout)) return MFX_ERR_DEVICE_FAILED;
    mfxFrameSurface1* s = task->surface;
    mfxFrameData data = s->Data;
    const bool viaAllocator = !data.Y && !data.UV;
    if (viaAllocator) {
        if (!allocator_) return MFX_ERR_NULL_PTR;
        data = mfxFrameData{};
        if (mfxStatus st = AllocatorLock(s->Data.MemId, &data); st != MFX_ERR_NONE) return MFX_ERR_LOCK_MEMORY;
    }
    mfxStatus status = MFX_ERR_NONE;
    const std::size_t pitch = (std::size_t(data.PitchHigh) << 16) | data.PitchLow;
    const unsigned rows = std::min<unsigned>(layout.height, s->Info.Height);
    const auto bytes = static_cast<unsigned>(std::min<std::size_t>(layout.rowBytes, pitch));
    if (!data.Y || !data.UV || pitch == 0) {
        status = MFX_ERR_LOCK_MEMORY;
    } else if (!qsemu::ConvertPicture(task->frame, {data.Y, data.UV, pitch, bytes, rows})) {
        status = MFX_ERR_DEVICE_FAILED;
    }
    if (viaAllocator) AllocatorUnlock(s->Data.MemId, &data);
    return status;
}

mfxStatus Session::SyncOperation(mfxSyncPoint syncp, mfxU32 wait) {
    if (!syncp) return MFX_ERR_NULL_PTR;
    Task* task = reinterpret_cast<Task*>(syncp);
    std::unique_lock lock(taskMutex_);
    if (tasks_.find(task) == tasks_.end()) return MFX_ERR_NOT_FOUND;
    auto done = [&] { return task->ready; };
    // A job the worker has not started is done here rather than waited for:
    // that saves a wake-up of each thread per picture. A zero timeout only
    // looks, and a paused worker (a stalled GPU) is waited for, so the
    // asynchrony stays as observable as before.
    if (!task->started && wait != 0 && !WorkerPaused()) {
        task->started = true;
        lock.unlock();
        RunTask(task);
        lock.lock();
    }
    if (wait == MFX_INFINITE) taskCv_.wait(lock, done);
    else if (!taskCv_.wait_for(lock, std::chrono::milliseconds(wait), done)) return MFX_WRN_IN_EXECUTION;
    std::unique_ptr<Task> owned = std::move(tasks_[task]);
    tasks_.erase(task);
    lock.unlock();
    mfxStatus status = owned->status;
    if (!owned->videoMemory) {
        status = WriteSystemMemory(owned.get());
        frames_.Give(&owned->frame);
        UnlockLater(owned->surface);
    }
    return status;
}

bool Session::NeedsOtherSurfaces(const StreamInfo& info) const {
    mfxVideoParam np = initParams_;
    FillFrameInfo(info, &np);
    const mfxFrameInfo& fi = initParams_.mfx.FrameInfo;
    return np.mfx.FrameInfo.Width > fi.Width || np.mfx.FrameInfo.Height > fi.Height ||
           StreamSurfaceCount(info.dpbSize, initParams_.AsyncDepth) > streamSurfaces_;
}

// The hardware decodes into the surfaces Init made and ignores a sequence
// parameter set it cannot read or whose pictures those surfaces cannot hold
// (the first one of an access unit is answered with
// MFX_ERR_INCOMPATIBLE_VIDEO_PARAM before this). libavcodec, given one, may
// read a different size from it and allocate its tables for that size, up to
// gigabytes, before it refuses the picture.
const std::uint8_t* Session::FitSequenceHeaders(const std::uint8_t* data, std::size_t* size) {
    bool dropping = false;
    std::size_t from = 0, kept = 0;
    while (auto nal = NextNal(data, *size, from)) {
        from = nal->end;
        if (nal->header >= *size || !IsSps(codec_, NalType(codec_, data + nal->header))) continue;
        auto info = ParseSps(codec_, data + nal->header, nal->end - nal->header);
        if (info && !NeedsOtherSurfaces(*info)) continue;
        if (!dropping) fitted_.clear();
        dropping = true;
        fitted_.insert(fitted_.end(), data + kept, data + nal->begin);
        const std::size_t next = nal->ended ? NextNal(data, *size, nal->header)->begin : *size;
        kept = next;
        from = next;
    }
    if (!dropping) return data;
    fitted_.insert(fitted_.end(), data + kept, data + *size);
    *size = fitted_.size();
    return fitted_.data();
}

// The new bytes of an incomplete access unit that are absorbed (data holds
// the absorbed ones, then from `before` on the new ones). Everything up to
// the stop is absorbed, the tail of the access unit included: nothing is
// consumed that is not kept. A sequence header among the new bytes is
// absorbed only once it is known to fit the surfaces, so that the pointer
// can be left at one that needs others; the stop is at one that cannot be
// read yet, and otherwise before trailing zero bytes that may begin a start
// code and a start code whose NAL header has not arrived.
Session::Absorption Session::AbsorbablePart(const std::uint8_t* data, std::size_t size, std::size_t before,
                                            bool absorbEverything) const {
    // A header whose start code began in absorbed bytes (absorbed whole,
    // when everything is) is checked too; the pointer stops at its first
    // new byte then.
    std::size_t from = before >= 4 ? before - 4 : 0;
    while (auto nal = NextNal(data, size, from)) {
        from = nal->end;
        if (nal->header >= size || nal->header < before) continue;
        if (!IsSequenceHeader(codec_, NalType(codec_, data + nal->header))) continue;
        const std::size_t stop = std::max(nal->begin, before) - before;
        std::optional<Nal> sps = nal;
        while (sps && sps->header < size && !IsSps(codec_, NalType(codec_, data + sps->header)))
            sps = NextNal(data, size, sps->header);
        if (!sps || sps->header >= size || !sps->ended) return {stop, MFX_ERR_MORE_DATA};
        auto info = ParseSps(codec_, data + sps->header, sps->end - sps->header);
        if (info && NeedsOtherSurfaces(*info)) return {stop, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM};
        from = sps->end;  // and the next header, which may follow in the same data
    }
    const std::uint8_t* input = data + before;
    const std::size_t length = size - before;
    std::size_t keep = 0;
    if (!absorbEverything) {
        if (length >= 3 && input[length - 1] == 1 && input[length - 2] == 0 && input[length - 3] == 0)
            keep = length >= 4 && input[length - 4] == 0 ? 4 : 3;
        else
            while (keep < 3 && keep < length && input[length - 1 - keep] == 0) ++keep;
    }
    return {length - keep, MFX_ERR_MORE_DATA};
}

// ---------------------------------------------------------------------------
mfxStatus Session::DecodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                    mfxSyncPoint* syncp, mfxU32* consumed) {
    *consumed = 0;
    if (!initialized_) return MFX_ERR_NOT_INITIALIZED;
    if (!work || !out || !syncp) return MFX_ERR_NULL_PTR;
    if (bs && bs->DataLength > 0 && !bs->Data) return MFX_ERR_NULL_PTR;
    if (bs && std::uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength) return MFX_ERR_UNDEFINED_BEHAVIOR;
    *out = nullptr;
    *syncp = nullptr;
    // Once drained, a decoder takes new data only after Close and Init.
    if (bs && eofSent_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    const Settings settings = CurrentSettings();
    if (!settings.holdSurfacesLocked) ReleaseHeldLocks();
    if (auto script = TakeConsumeScript()) {
        if (bs) {
            mfxU32 n = std::min(script->bytes, bs->DataLength);
            bs->DataOffset += n;
            bs->DataLength -= n;
            *consumed = n;
        }
        return script->status;
    }
    if (settings.holdSurfacesLocked) {
        Lock(work);
        held_.push_back(work);
        return MFX_ERR_MORE_SURFACE;
    }
    if (!ready_.empty()) return Output(out, syncp);
    if (LockedOf(work).load() != 0) return MFX_ERR_MORE_SURFACE;
    if (mfxStatus st = CheckWorkSurface(work); st != MFX_ERR_NONE) return st;

    if (!bs) {
        // Drain: the absorbed last access unit, then whatever libavcodec holds.
        if (!eofSent_) {
            std::vector<std::uint8_t> last;
            last.swap(absorbed_);
            if (!last.empty() && ScanAccessUnit(codec_, last.data(), last.size(), true).complete)
                SendAccessUnit(last.data(), last.size(), work, 0);
            avcodec_send_packet(avctx_, nullptr);
            eofSent_ = true;
            ReceiveFrames();
        }
        return Output(out, syncp);
    }

    const std::uint8_t* input = bs->Data + bs->DataOffset;
    mfxU32 length = bs->DataLength;
    auto consume = [&](mfxU32 n) {
        bs->DataOffset += n;
        bs->DataLength -= n;
        *consumed += n;
        input += n;
        length -= n;
    };

    if (!sawSequenceHeader_) {
        // Bytes before the first sequence header are skipped.
        std::size_t from = 0;
        std::optional<std::size_t> at;
        while (auto nal = NextNal(input, length, from)) {
            if (nal->header >= length) break;
            if (IsSequenceHeader(codec_, NalType(codec_, input + nal->header))) {
                at = nal->begin;
                break;
            }
            from = nal->end;
        }
        if (!at) {
            consume(static_cast<mfxU32>(SkippableWithoutHeader(codec_, input, length)));
            return MFX_ERR_MORE_DATA;
        }
        consume(static_cast<mfxU32>(*at));
        sawSequenceHeader_ = true;
    }

    // The data to split: what was absorbed before, then the new bytes. Only
    // the first call after an absorption needs the copy.
    const bool joined = !absorbed_.empty();
    const std::uint8_t* data = input;
    std::size_t size = length;
    if (joined) {
        // A buffer of the session's, so that a caller that sends an access
        // unit in small pieces costs no allocation per piece.
        joined_.assign(absorbed_.begin(), absorbed_.end());
        joined_.insert(joined_.end(), input, input + length);
        data = joined_.data();
        size = joined_.size();
    }
    const std::size_t before = absorbed_.size();
    const bool endIsBoundary = (bs->DataFlag & (MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS)) != 0;
    AccessUnitScan au = ScanAccessUnit(codec_, data, size, endIsBoundary);
    if (!au.complete) {
        const Absorption taken = AbsorbablePart(data, size, before, settings.absorbEverything);
        absorbed_.insert(absorbed_.end(), input, input + taken.bytes);
        consume(static_cast<mfxU32>(taken.bytes));
        return taken.status;
    }

    // A sequence header in this access unit that differs from the active one.
    std::size_t from = 0;
    std::optional<std::size_t> headerBegin;  // HEVC: its VPS comes first
    while (auto nal = NextNal(data, au.end, from)) {
        from = nal->end;
        if (nal->header >= au.end) continue;
        const int type = NalType(codec_, data + nal->header);
        if (IsSequenceHeader(codec_, type) && !headerBegin) headerBegin = nal->begin;
        if (!IsSps(codec_, type)) continue;
        std::vector<std::uint8_t> sps(data + nal->header, data + nal->end);
        if (sps == activeSps_) break;
        auto info = ParseSps(codec_, sps.data(), sps.size());
        if (!info) break;
        if (NeedsOtherSurfaces(*info)) {
            // The pointer stays at the new header.
            if (*headerBegin >= before) consume(static_cast<mfxU32>(*headerBegin - before));
            return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        }
        const bool first = activeSps_.empty();
        activeSps_ = std::move(sps);
        if (first) break;
        // Consumed up to the end of the header; the rest of the access unit
        // follows it from the absorbed buffer in the next call.
        const std::size_t end = nal->ended ? nal->end : au.end;
        if (end > before) {
            absorbed_.insert(absorbed_.end(), input, input + (end - before));
            consume(static_cast<mfxU32>(end - before));
        }
        return MFX_WRN_VIDEO_PARAM_CHANGED;
    }

    if (mfxStatus st = SendAccessUnit(data, au.end, work, bs->TimeStamp); st != MFX_ERR_NONE) return st;
    if (au.end <= before) {
        // The access unit ended inside the absorbed bytes (its successor's
        // start code was absorbed with it, and only the new bytes told where
        // it ends): keep the successor's bytes, consume nothing new.
        absorbed_.erase(absorbed_.begin(), absorbed_.begin() + static_cast<std::ptrdiff_t>(au.end));
    } else {
        absorbed_.clear();
        consume(static_cast<mfxU32>(au.end - before));
    }
    if (!ready_.empty()) return Output(out, syncp);
    return MFX_ERR_MORE_SURFACE;
}

// ---------------------------------------------------------------------------
namespace {
std::mutex sessionsMutex;
std::map<mfxSession, std::unique_ptr<Session>>& Sessions() {
    static std::map<mfxSession, std::unique_ptr<Session>> sessions;
    return sessions;
}
}  // namespace

Session* FindSession(mfxSession session) {
    std::lock_guard lock(sessionsMutex);
    auto it = Sessions().find(session);
    return it == Sessions().end() ? nullptr : it->second.get();
}

mfxSession Register(std::unique_ptr<Session> session) {
    std::lock_guard lock(sessionsMutex);
    auto handle = reinterpret_cast<mfxSession>(session.get());
    Sessions()[handle] = std::move(session);
    SessionOpened();
    return handle;
}

std::unique_ptr<Session> Unregister(mfxSession session) {
    std::lock_guard lock(sessionsMutex);
    auto it = Sessions().find(session);
    if (it == Sessions().end()) return nullptr;
    auto owned = std::move(it->second);
    Sessions().erase(it);
    SessionClosed();
    return owned;
}

}  // namespace qsemu::detail
