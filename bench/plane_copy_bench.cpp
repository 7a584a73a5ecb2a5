// Copying one decoded luma plane into an output buffer: ParallelCopy with the
// streaming-load routine (also with SSE4.1 masked off, its fallback) and with
// memcpy, plain memcpy on one thread, and
// FFmpeg's copy from uncacheable memory, on 1080p and 2160p planes at the
// pitch a driver picks, cache-hot (one plane copied again and again) and
// cache-cold (a ring of planes four times the last-level cache).
//
// On ordinary memory MOVNTDQA is an ordinary load, so these figures cannot
// show what streaming loads gain on uncached (write-combining) video memory;
// they show the cost of the split and of the routine itself.
#include "bench_common.h"

#include "fast_copy.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <string>

namespace {

struct Plane {
    const char* name;
    int height;
    int pitch;
};
const Plane kPlanes[] = {{"1920x1080_pitch2048", 1080, 2048}, {"3840x2160_pitch4096", 2160, 4096}};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<std::uint8_t, FreeDeleter>;

Block PageAligned(std::size_t bytes, std::uint8_t fill) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) return nullptr;
    std::memset(p, fill, bytes);  // touch every page before timing
    return Block(static_cast<std::uint8_t*>(p));
}

// Pairs of source and destination planes, used in turn.
struct Ring {
    std::vector<Block> sources, targets;
    Ring(std::size_t planeBytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            sources.push_back(PageAligned(planeBytes, static_cast<std::uint8_t>(i)));
            targets.push_back(PageAligned(planeBytes, 0));
        }
    }
};

enum class Method { ParallelStreaming, ParallelStreamingWithoutSse41, ParallelMemcpy, Memcpy, FfmpegUncached };

void CopyPlane(Method method, std::uint8_t* dst, const std::uint8_t* src, const Plane& plane) {
    const std::size_t bytes = std::size_t(plane.pitch) * plane.height;
    switch (method) {
        case Method::ParallelStreaming:
        case Method::ParallelStreamingWithoutSse41: ParallelCopy(dst, src, bytes, &StreamingLoadCopy); break;
        case Method::ParallelMemcpy: ParallelCopy(dst, src, bytes, &std::memcpy); break;
        case Method::Memcpy: std::memcpy(dst, src, bytes); break;
        case Method::FfmpegUncached:
            // bytewidth = pitch, so that the same bytes are copied
            av_image_copy_plane_uc_from(dst, plane.pitch, src, plane.pitch, plane.pitch, plane.height);
            break;
    }
}

void BM_PlaneCopy(benchmark::State& state, Method method, const Plane& plane, bool cold) {
    const std::size_t bytes = std::size_t(plane.pitch) * plane.height;
    std::size_t count = 1;
    if (cold) {
        const std::uint64_t ringBytes = 4 * bench::LastLevelCacheBytes();
        count = static_cast<std::size_t>((ringBytes + bytes - 1) / bytes);
    }
    Ring ring(bytes, count);
    for (std::size_t i = 0; i < count; ++i)
        if (!ring.sources[i] || !ring.targets[i]) {
            state.SkipWithError("out of memory");
            return;
        }
    if (method == Method::ParallelStreamingWithoutSse41) SetCpuFlagsMask(~unsigned{kCpuFlagSse41});
    std::size_t next = 0;
    for (auto _ : state) {
        CopyPlane(method, ring.targets[next].get(), ring.sources[next].get(), plane);
        benchmark::ClobberMemory();
        if (++next == count) next = 0;
    }
    SetCpuFlagsMask(~0u);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    state.counters["ring_planes"] = double(count);
}

// A copy-out decode at one decoder thread, as the parallel copy sees it: the
// two planes of a 1080p picture, then the calling thread idle for the time a
// decoder takes per picture (sleeping, so that it uses no processor time).
// cpu_other_threads_us_per_picture is the processor time of every thread but
// the caller's: the helper's share of the copy plus whatever it burns
// between pictures, which is what a copy-out decode takes from the decoder's
// own threads.
void BM_PacedCopyOut(benchmark::State& state, int idleMicroseconds) {
    const Plane& plane = kPlanes[0];
    const std::size_t luma = std::size_t(plane.pitch) * plane.height;
    Ring ring(luma * 3 / 2, 1);
    if (!ring.sources[0] || !ring.targets[0]) {
        state.SkipWithError("out of memory");
        return;
    }
    auto cpu = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    const double process0 = cpu(CLOCK_PROCESS_CPUTIME_ID), caller0 = cpu(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        std::uint8_t* dst = ring.targets[0].get();
        const std::uint8_t* src = ring.sources[0].get();
        ParallelCopy(dst, src, luma, &StreamingLoadCopy);
        ParallelCopy(dst + luma, src + luma, luma / 2, &StreamingLoadCopy);
        benchmark::ClobberMemory();
        std::this_thread::sleep_for(std::chrono::microseconds(idleMicroseconds));
    }
    const double n = double(state.iterations());
    const double process = cpu(CLOCK_PROCESS_CPUTIME_ID) - process0, caller = cpu(CLOCK_THREAD_CPUTIME_ID) - caller0;
    state.counters["cpu_process_us_per_picture"] = process / n;
    state.counters["cpu_caller_us_per_picture"] = caller / n;
    state.counters["cpu_other_threads_us_per_picture"] = (process - caller) / n;
}

void Register() {
    for (int idle : {2000, 6000})
        benchmark::RegisterBenchmark(("PacedCopyOut/1920x1080_pitch2048/idle_us:" + std::to_string(idle)).c_str(),
                                     BM_PacedCopyOut, idle)
            ->Iterations(200)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    const std::pair<Method, const char*> methods[] = {{Method::ParallelStreaming, "ParallelCopy_StreamingLoadCopy"},
                                                      {Method::ParallelStreamingWithoutSse41,
                                                       "ParallelCopy_StreamingLoadCopy_without_sse41"},
                                                      {Method::ParallelMemcpy, "ParallelCopy_memcpy"},
                                                      {Method::Memcpy, "memcpy_one_thread"},
                                                      {Method::FfmpegUncached, "av_image_copy_plane_uc_from"}};
    for (const Plane& plane : kPlanes)
        for (bool cold : {false, true})
            for (auto [method, name] : methods) {
                const std::string full = std::string("PlaneCopy/") + name + "/" + plane.name + (cold ? "/cold" : "/hot");
                bench::Configure(benchmark::RegisterBenchmark(full.c_str(), BM_PlaneCopy, method, plane, cold));
            }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("cpu_flags", (CpuFlags() & kCpuFlagSse41) != 0 ? "sse4.1" : "none");
    benchmark::AddCustomContext("last_level_cache_bytes", std::to_string(bench::LastLevelCacheBytes()));
    benchmark::AddCustomContext("note", "ordinary memory: MOVNTDQA acts as an ordinary load here, so the gain of "
                                        "streaming loads on uncached video memory cannot show");
    Register();
    return bench::Main(argc, argv);
}
