// The plug-in's own cost per picture, apart from decoding: the emulated
// runtime runs in pattern-fill mode (every surface written once up front, each
// DecodeFrameAsync a finished picture), so one Decode call is the plug-in's
// work alone: free-surface search, sync, lock, copy or hand-out, unlock.
//
// For 1920x1080 and 3840x2160, zero-copy and copy-out, on the Direct3D 9 path
// (the default machine) and the Direct3D 11 path (the Intel adapter hidden
// from Direct3D 9). Beside them, in the same run and over the same ring of
// surfaces and the same destination buffer: one plain memcpy of the two
// planes per picture (the anchor of copy-out), and on Direct3D 11 the
// simulated GPU copy from texture to staging texture that every lock makes
// (a CPU copy here), which is not the plug-in's work: subtract it.
//
// Counters per picture: Sleep calls, Map retries (Map calls beyond one per
// lock), heap allocations and _aligned_malloc calls in the timed loop.
// AllocationsSteadyState counts allocations over N and 2N pictures.
#include "bench_common.h"
#include "heap_count.h"
#include "qstest/machine.h"

#include "d3d11_allocator.h"
#include "fast_copy.h"
#include "nal_scan.h"
#include "orvane_quicksync.h"
#include "qstest/peers.h"

#include <orvane_quicksync_host.h>
#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// A stream header written by hand: baseline-profile SPS and PPS, no VUI; the
// pictures that follow are one slice NAL each, which pattern-fill mode takes
// whole without decoding.
class BitWriter {
public:
    void Bit(unsigned b) {
        current_ = static_cast<std::uint8_t>((current_ << 1) | (b & 1));
        if (++bits_ == 8) Flush();
    }
    void Bits(unsigned value, int count) {
        for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
    }
    void Ue(unsigned value) {
        const unsigned v = value + 1;
        int length = 0;
        while ((v >> length) > 1) ++length;
        Bits(0, length);
        Bits(v, length + 1);
    }
    std::vector<std::uint8_t> Finish() {  // rbsp_trailing_bits
        Bit(1);
        while (bits_ != 0) Bit(0);
        return bytes_;
    }

private:
    void Flush() {
        bytes_.push_back(current_);
        current_ = 0;
        bits_ = 0;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint8_t current_ = 0;
    int bits_ = 0;
};

void AppendNal(std::vector<std::uint8_t>* out, std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
    const std::uint8_t startCode[] = {0, 0, 0, 1};
    out->insert(out->end(), startCode, startCode + 4);
    out->push_back(header);
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros == 2 && b <= 3) {
            out->push_back(3);  // emulation prevention
            zeros = 0;
        }
        out->push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

std::vector<std::uint8_t> StreamHeader(unsigned width, unsigned height) {
    const unsigned widthMbs = (width + 15) / 16, heightMbs = (height + 15) / 16;
    BitWriter sps;
    sps.Bits(66, 8);                              // profile_idc: baseline
    sps.Bits(0, 8);                               // constraint flags
    sps.Bits(height > 1088 ? 51 : 40, 8);         // level_idc
    sps.Ue(0);                                    // seq_parameter_set_id
    sps.Ue(0);                                    // log2_max_frame_num_minus4
    sps.Ue(2);                                    // pic_order_cnt_type
    sps.Ue(1);                                    // max_num_ref_frames
    sps.Bit(0);                                   // gaps_in_frame_num_value_allowed_flag
    sps.Ue(widthMbs - 1);
    sps.Ue(heightMbs - 1);
    sps.Bit(1);                                   // frame_mbs_only_flag
    sps.Bit(1);                                   // direct_8x8_inference_flag
    const unsigned cropBottom = (heightMbs * 16 - height) / 2, cropRight = (widthMbs * 16 - width) / 2;
    sps.Bit(cropBottom || cropRight ? 1 : 0);     // frame_cropping_flag
    if (cropBottom || cropRight) {
        sps.Ue(0);
        sps.Ue(cropRight);
        sps.Ue(0);
        sps.Ue(cropBottom);
    }
    sps.Bit(0);                                   // vui_parameters_present_flag
    BitWriter pps;
    pps.Ue(0);                                    // pic_parameter_set_id
    pps.Ue(0);                                    // seq_parameter_set_id
    pps.Bit(0);                                   // entropy_coding_mode_flag
    pps.Bit(0);                                   // bottom_field_pic_order_in_frame_present_flag
    pps.Ue(0);                                    // num_slice_groups_minus1
    pps.Ue(0);                                    // num_ref_idx_l0_default_active_minus1
    pps.Ue(0);                                    // num_ref_idx_l1_default_active_minus1
    pps.Bit(0);                                   // weighted_pred_flag
    pps.Bits(0, 2);                               // weighted_bipred_idc
    pps.Ue(0);                                    // pic_init_qp_minus26 (se 0)
    pps.Ue(0);                                    // pic_init_qs_minus26 (se 0)
    pps.Ue(0);                                    // chroma_qp_index_offset (se 0)
    pps.Bit(1);                                   // deblocking_filter_control_present_flag
    pps.Bit(0);                                   // constrained_intra_pred_flag
    pps.Bit(0);                                   // redundant_pic_cnt_present_flag
    std::vector<std::uint8_t> out;
    AppendNal(&out, 0x67, sps.Finish());
    AppendNal(&out, 0x68, pps.Finish());
    return out;
}

// One "picture" of input: an IDR slice NAL with some payload.
std::vector<std::uint8_t> SliceNal() {
    std::vector<std::uint8_t> payload(60, 0x5A);
    payload[0] = 0x88;
    std::vector<std::uint8_t> out;
    AppendNal(&out, 0x65, payload);
    return out;
}

// ---------------------------------------------------------------------------
struct Case {
    const char* name;
    unsigned width, height;
    bool d3d11;
    bool copyOut;
    // Maps that answer DXGI_ERROR_WAS_STILL_DRAWING after each staging copy.
    unsigned stillDrawing = 0;
};

// A decoder of the case on a fresh simulated machine, past its first picture.
class Fixture {
public:
    explicit Fixture(const Case& c) : case_(c), slice_(SliceNal()) {
        qstest::ResetMachine(c.d3d11 ? qstest::Adapter::D3D11Only : qstest::Adapter::BothApis);
        qsemu::SetPatternFill(true);
        if (c.d3d11) winsim::SetStillDrawingTries(c.stillDrawing);
        context_ = c.copyOut ? GetOrvane_QuickSync1() : GetOrvane_QuickSync();
        if (!context_) {
            error_ = "no decoder object";
            return;
        }
        std::vector<std::uint8_t> first = StreamHeader(c.width, c.height);
        first.insert(first.end(), slice_.begin(), slice_.end());
        if (!DecodeOne(first) || frame_.width != c.width || frame_.height != c.height) {
            error_ = "the first picture did not come out";
            return;
        }
        // Every surface and pool buffer in use once before timing.
        for (int i = 0; i < 32; ++i)
            if (!Next()) return;
    }
    ~Fixture() {
        if (context_) context_->Destroy();
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    const std::string& error() const { return error_; }
    Orvane_QuickSync* decoder() { return static_cast<Orvane_QuickSync*>(context_); }
    const OutputFrame& frame() const { return frame_; }

    bool Next() {
        if (DecodeOne(slice_)) return true;
        error_ = "a call gave no picture";
        return false;
    }

    // The pattern of the emulator's pattern-fill mode in the picture handed
    // out: luma rises by one per column and per row, chroma as documented.
    bool PictureHasPattern() const {
        const std::uint8_t* y = frame_.plane0;
        const std::uint8_t* uv = frame_.plane1;
        for (unsigned row : {0u, 1u, case_.height / 2 - 1}) {
            for (unsigned x : {0u, 1u, 31u, case_.width - 1}) {
                if (std::uint8_t(y[row * frame_.pitch0 + x] - y[0]) != std::uint8_t(x + row)) return false;
                if (uv[row * frame_.pitch1 + x] != std::uint8_t(96 + ((x + row) & 63))) return false;
            }
        }
        return true;
    }

private:
    bool DecodeOne(const std::vector<std::uint8_t>& bytes) {
        InputData input{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
        std::int32_t kind = -1;
        const std::int32_t result = context_->Decode(&frame_, &kind, &input);
        return result == static_cast<std::int32_t>(bytes.size()) &&
               kind == (case_.copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE);
    }

    Case case_;
    std::vector<std::uint8_t> slice_;
    DecoderContext* context_ = nullptr;
    OutputFrame frame_{};
    std::string error_;
};

// Per-picture counts of the platform calls that matter here.
class CallCounter {
public:
    CallCounter() : sleeps_(winsim::CallCount("Sleep")), maps_(winsim::CallCount("Map")) {}
    void Report(benchmark::State& state, bool d3d11) const {
        const double n = state.iterations() ? double(state.iterations()) : 1.0;
        state.counters["sleeps_per_picture"] = double(winsim::CallCount("Sleep") - sleeps_) / n;
        // One Map per lock is the work; any more are retries on a copy still running.
        if (d3d11) state.counters["map_retries_per_picture"] = (double(winsim::CallCount("Map") - maps_) - n) / n;
    }

private:
    std::uint64_t sleeps_, maps_;
};

void BM_PluginDecodeCall(benchmark::State& state, Case c) {
    Fixture fixture(c);
    if (!fixture.error().empty()) {
        state.SkipWithError(fixture.error().c_str());
        return;
    }
    CallCounter calls;
    bench::AllocationCounter allocations;
    for (auto _ : state) {
        if (!fixture.Next()) break;
        benchmark::DoNotOptimize(fixture.frame().plane0);
    }
    calls.Report(state, c.d3d11);
    allocations.Report(state);
    if (!fixture.PictureHasPattern()) state.SkipWithError("the picture handed out is not the pattern");
    state.SetItemsProcessed(state.iterations());
    if (c.copyOut) state.SetBytesProcessed(state.iterations() * std::int64_t(fixture.frame().pitch0) * c.height * 3 / 2);
}

// The decode surfaces' planes as a lock shows them (for Direct3D 11: the
// staging copies), in the order of the decoder's pool.
struct SourcePlanes {
    const std::uint8_t* y;
    const std::uint8_t* uv;
    std::size_t pitch;
};
std::vector<SourcePlanes> LockedPlanes(Orvane_QuickSync* decoder) {
    std::vector<SourcePlanes> planes;
    QuickSyncDecoder& core = Inside(decoder).core();
    BaseFrameAllocator* allocator = core.Allocator();
    for (mfxU16 i = 0; i < Inside(core).surfaceCount(); ++i) {
        mfxFrameData data{};
        const mfxMemId mid = Inside(core).surfaces()[i].Data.MemId;
        if (allocator->Lock(allocator->pthis, mid, &data) != MFX_ERR_NONE) continue;
        planes.push_back({data.Y, data.UV, data.Pitch});
        // The simulated memory stays where it is after the unlock.
        allocator->Unlock(allocator->pthis, mid, &data);
    }
    return planes;
}

// The anchor: one memcpy of the same two planes per picture, over the same
// ring of surfaces, into the buffer that copy-out used last, at its offset.
void BM_MemcpyTwoPlanes(benchmark::State& state, Case c) {
    c.copyOut = true;
    Fixture fixture(c);
    if (!fixture.error().empty()) {
        state.SkipWithError(fixture.error().c_str());
        return;
    }
    const std::vector<SourcePlanes> ring = LockedPlanes(fixture.decoder());
    if (ring.empty()) {
        state.SkipWithError("no surface could be locked");
        return;
    }
    std::uint8_t* dst = fixture.frame().plane0;
    const std::size_t luma = ring[0].pitch * c.height;
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(dst, ring[next].y, luma);
        std::memcpy(dst + luma, ring[next].uv, luma / 2);
        benchmark::ClobberMemory();
        if (++next == ring.size()) next = 0;
    }
    state.counters["ring_surfaces"] = double(ring.size());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(luma) * 3 / 2);
}

// Direct3D 11 only: the texture-to-staging copy of one lock, over the same
// textures, into a staging texture of the same kind.
void BM_SimulatedGpuCopy(benchmark::State& state, Case c) {
    c.copyOut = true;
    Fixture fixture(c);
    if (!fixture.error().empty()) {
        state.SkipWithError(fixture.error().c_str());
        return;
    }
    Orvane_QuickSync* decoder = fixture.decoder();
    QuickSyncDecoder& core = Inside(decoder).core();
    auto* allocator = dynamic_cast<D3D11FrameAllocator*>(core.Allocator());
    if (!allocator) {
        state.SkipWithError("not the Direct3D 11 path");
        return;
    }
    ID3D11Device* device = allocator->GetDevice();
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    std::vector<mfxHDLPair> textures;
    for (mfxU16 i = 0; i < Inside(core).surfaceCount(); ++i) {
        mfxHDLPair pair{};
        if (allocator->GetHDL(allocator->pthis, Inside(core).surfaces()[i].Data.MemId,
                              reinterpret_cast<mfxHDL*>(&pair)) == MFX_ERR_NONE)
            textures.push_back(pair);
    }
    D3D11_TEXTURE2D_DESC desc{};
    static_cast<ID3D11Texture2D*>(textures.at(0).first)->GetDesc(&desc);
    desc.ArraySize = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    // One staging texture per frame, as the allocator keeps them.
    std::vector<ID3D11Texture2D*> staging(textures.size(), nullptr);
    bool made = true;
    for (auto& texture : staging) made = made && SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &texture)) && texture;
    std::size_t next = 0;
    if (made) {
        for (auto _ : state) {
            const mfxHDLPair& t = textures[next];
            context->CopySubresourceRegion(staging[next], 0, 0, 0, 0, static_cast<ID3D11Texture2D*>(t.first),
                                           static_cast<UINT>(reinterpret_cast<std::uintptr_t>(t.second)), nullptr);
            if (++next == textures.size()) next = 0;
        }
    } else {
        state.SkipWithError("no staging texture");
    }
    for (auto* texture : staging)
        if (texture) texture->Release();
    context->Release();
    state.SetItemsProcessed(state.iterations());
}

// Whose allocation it is, from the call stack: the innermost frame in the
// simulated platform (libwinsim) or the emulated runtime (libmfx) decides;
// anything else (the program itself, where the plug-in is linked, or oneTBB
// under its parallel copy) counts as the plug-in's.
std::atomic<std::uint64_t> g_platformAllocations{0}, g_runtimeAllocations{0}, g_pluginAllocations{0};

void ClassifyAllocation() {
    void* frames[48];
    const int depth = backtrace(frames, 48);
    for (int i = 1; i < depth; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info) || !info.dli_fname) continue;
        const std::string_view file(info.dli_fname);
        if (file.find("libwinsim") != std::string_view::npos) {
            ++g_platformAllocations;
            return;
        }
        if (file.find("libmfx") != std::string_view::npos) {
            ++g_runtimeAllocations;
            return;
        }
    }
    ++g_pluginAllocations;
}

// Allocations of copy-out decoding in the steady state, over N and then 2N
// more pictures: the same count for both (0 expected) means nothing is
// allocated per picture. Not timed for speed.
void BM_AllocationsSteadyState(benchmark::State& state, Case c) {
    Fixture fixture(c);
    if (!fixture.error().empty()) {
        state.SkipWithError(fixture.error().c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    std::uint64_t heap[2] = {}, aligned[2] = {}, plugin[2] = {}, platform[2] = {}, runtime[2] = {};
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            const std::uint64_t h = bench::HeapAllocations(), a = winsim::CallCount("_aligned_malloc");
            const std::uint64_t p = g_pluginAllocations, w = g_platformAllocations, r = g_runtimeAllocations;
            bench::SetAllocationObserver(&ClassifyAllocation);
            for (int i = 0; i < n * (round + 1); ++i)
                if (!fixture.Next()) break;
            bench::SetAllocationObserver(nullptr);
            heap[round] += bench::HeapAllocations() - h;
            aligned[round] += winsim::CallCount("_aligned_malloc") - a;
            plugin[round] += g_pluginAllocations - p;
            platform[round] += g_platformAllocations - w;
            runtime[round] += g_runtimeAllocations - r;
        }
    }
    const double it = state.iterations() ? double(state.iterations()) : 1.0;
#if QS_COUNTS_HEAP
    state.counters["heap_allocs_N"] = double(heap[0]) / it;
    state.counters["heap_allocs_2N"] = double(heap[1]) / it;
    state.counters["plugin_allocs_N"] = double(plugin[0]) / it;
    state.counters["plugin_allocs_2N"] = double(plugin[1]) / it;
    state.counters["winsim_allocs_N"] = double(platform[0]) / it;
    state.counters["winsim_allocs_2N"] = double(platform[1]) / it;
    state.counters["emulator_allocs_N"] = double(runtime[0]) / it;
    state.counters["emulator_allocs_2N"] = double(runtime[1]) / it;
#endif
    state.counters["aligned_mallocs_N"] = double(aligned[0]) / it;
    state.counters["aligned_mallocs_2N"] = double(aligned[1]) / it;
    if (!fixture.error().empty()) state.SkipWithError(fixture.error().c_str());
}

void Register() {
    struct Size {
        const char* name;
        unsigned width, height;
    };
    const Size sizes[] = {{"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};
    for (bool d3d11 : {false, true}) {
        const std::string path = d3d11 ? "D3D11" : "D3D9";
        for (const Size& size : sizes) {
            const std::string tail = "/" + path + "/" + size.name;
            for (bool copyOut : {false, true}) {
                const Case c{size.name, size.width, size.height, d3d11, copyOut};
                const std::string name = std::string("PluginDecodeCall/") + (copyOut ? "copy_out" : "zero_copy") + tail;
                bench::Configure(benchmark::RegisterBenchmark(name.c_str(), BM_PluginDecodeCall, c));
            }
            const Case c{size.name, size.width, size.height, d3d11, true};
            bench::Configure(benchmark::RegisterBenchmark(("MemcpyTwoPlanes" + tail).c_str(), BM_MemcpyTwoPlanes, c));
            if (d3d11 && size.height == 1080) {
                // A copy that is still running when the lock maps it: the
                // lock retries Map without sleeping.
                const Case busy{size.name, size.width, size.height, true, true, 2};
                bench::Configure(benchmark::RegisterBenchmark(
                    ("PluginDecodeCall/copy_out_still_drawing_2" + tail).c_str(), BM_PluginDecodeCall, busy));
            }
            if (d3d11)
                bench::Configure(
                    benchmark::RegisterBenchmark(("SimulatedGpuCopy" + tail).c_str(), BM_SimulatedGpuCopy, c));
        }
        const Case c{"1920x1080", 1920, 1080, d3d11, true};
        benchmark::RegisterBenchmark(("AllocationsSteadyState/copy_out/" + path + "/1920x1080").c_str(),
                                     BM_AllocationsSteadyState, c)
            ->Arg(50)
            ->Iterations(1)
            ->Repetitions(1);
    }
}

// The end-marker scan that every admitted input goes through, per byte of
// compressed data: an access unit of `range(0)` bytes of coded-looking data
// (uniform bytes, one start code per slice of 16 KiB), beside a memcpy of
// the same bytes. Per picture it costs bytes / rate.
std::vector<std::uint8_t> CodedBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x12345678;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = 0; i + 5 < size; i += 16384) {
        const std::uint8_t slice[] = {0, 0, 0, 1, 0x41};
        std::memcpy(bytes.data() + i, slice, sizeof slice);
    }
    return bytes;
}

void BM_EndMarkerScan(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = CodedBytes(static_cast<std::size_t>(state.range(0)));
    NalScanner scanner(false);
    std::vector<NalScanner::Marker> markers;
    for (auto _ : state) {
        scanner.Scan(bytes.data(), bytes.size(), &markers);
        benchmark::DoNotOptimize(markers.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_MemcpyOfTheInput(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = CodedBytes(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_EndMarkerScan)->Arg(4 * 1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_MemcpyOfTheInput)->Arg(4 * 1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace

int main(int argc, char** argv) {
    void* prime[4];
    backtrace(prime, 4);  // loads the unwinder before any allocation is classified
    benchmark::AddCustomContext("emulator", "pattern-fill mode: no decoding inside the timed calls");
    benchmark::AddCustomContext("cpu_flags", (CpuFlags() & kCpuFlagSse41) != 0 ? "sse4.1" : "none");
#if !QS_COUNTS_HEAP
    benchmark::AddCustomContext("heap_counts", "not counted in this build");
#endif
    Register();
    return bench::Main(argc, argv);
}
