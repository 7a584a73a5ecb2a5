// Copy bandwidth against plane size, for the plot in docs/PERFORMANCE.md:
// ParallelCopy (with StreamingLoadCopy and with memcpy), memcpy on one
// thread, and FFmpeg's av_image_copy_plane_uc_from, on planes from 4 KiB to
// 64 MiB at pitch 4096 (narrower planes: one row). Each size copies one plane
// again and again (cache-hot), so the curve shows where each cache level
// ends and where the two-piece split starts (256 KiB). plane_copy_bench has
// the cache-cold figures of the two real picture sizes.
#include "bench_common.h"

#include "fast_copy.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Method { ParallelStreaming, ParallelMemcpy, Memcpy, FfmpegUncached };

void BM_CopySweep(benchmark::State& state, Method method) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t pitch = bytes < 4096 ? bytes : 4096;
    const std::size_t rows = bytes / pitch;
    void* src = nullptr;
    void* dst = nullptr;
    if (posix_memalign(&src, 4096, bytes) != 0 || posix_memalign(&dst, 4096, bytes) != 0) {
        std::free(src);
        state.SkipWithError("out of memory");
        return;
    }
    std::memset(src, 0x5A, bytes);
    std::memset(dst, 0, bytes);
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (auto _ : state) {
        switch (method) {
            case Method::ParallelStreaming: ParallelCopy(d, s, bytes, &StreamingLoadCopy); break;
            case Method::ParallelMemcpy: ParallelCopy(d, s, bytes, &std::memcpy); break;
            case Method::Memcpy: std::memcpy(d, s, bytes); break;
            case Method::FfmpegUncached:
                av_image_copy_plane_uc_from(d, static_cast<ptrdiff_t>(pitch), s, static_cast<ptrdiff_t>(pitch),
                                            static_cast<ptrdiff_t>(pitch), static_cast<int>(rows));
                break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    std::free(src);
    std::free(dst);
}

void Register() {
    const std::pair<Method, const char*> methods[] = {{Method::ParallelStreaming, "ParallelCopy_StreamingLoadCopy"},
                                                      {Method::ParallelMemcpy, "ParallelCopy_memcpy"},
                                                      {Method::Memcpy, "memcpy_one_thread"},
                                                      {Method::FfmpegUncached, "av_image_copy_plane_uc_from"}};
    for (auto [method, name] : methods) {
        auto* b = benchmark::RegisterBenchmark((std::string("CopySweep/") + name).c_str(), BM_CopySweep, method);
        for (std::int64_t bytes = 4096; bytes <= (std::int64_t{64} << 20); bytes *= 2) {
            b->Arg(bytes);
            // Both sides of the split threshold.
            if (bytes == 128 << 10) b->Arg((256 << 10) - 4096);
        }
        bench::Configure(b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("cpu_flags", (CpuFlags() & kCpuFlagSse41) != 0 ? "sse4.1" : "none");
    benchmark::AddCustomContext("last_level_cache_bytes", std::to_string(bench::LastLevelCacheBytes()));
    Register();
    return bench::Main(argc, argv);
}
