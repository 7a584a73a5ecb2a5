// Shared by the benchmark programs: default repetitions, the statistics
// printed beside the median, and what the machine looks like.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The largest cache that sysfs lists for cpu0 (the last level), in bytes;
// 32 MiB when sysfs says nothing.
inline std::uint64_t LastLevelCacheBytes() {
    std::uint64_t best = 0;
    int bestLevel = -1;
    for (int index = 0; index < 16; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream levelFile(dir + "level"), sizeFile(dir + "size");
        int level = 0;
        std::string size;
        if (!(levelFile >> level) || !(sizeFile >> size) || size.empty()) continue;
        std::uint64_t bytes = std::strtoull(size.c_str(), nullptr, 10);
        switch (size.back()) {
            case 'K': bytes <<= 10; break;
            case 'M': bytes <<= 20; break;
            case 'G': bytes <<= 30; break;
            default: break;
        }
        if (level > bestLevel || (level == bestLevel && bytes > best)) {
            bestLevel = level;
            best = bytes;
        }
    }
    return best ? best : std::uint64_t{32} << 20;
}

inline double Min(const std::vector<double>& v) {
    double m = v.empty() ? 0 : v[0];
    for (double x : v) m = x < m ? x : m;
    return m;
}
inline double Max(const std::vector<double>& v) {
    double m = v.empty() ? 0 : v[0];
    for (double x : v) m = x > m ? x : m;
    return m;
}

// Every benchmark: real time (the copies run on several threads), and the
// spread of the repetitions as min and max beside mean, median, stddev, cv.
inline benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->ComputeStatistics("min", &Min)->ComputeStatistics("max", &Max);
}

// Runs the registered benchmarks with 9 repetitions, showing aggregates only,
// unless the command line says otherwise.
inline int Main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false, aggregates = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        repetitions |= arg.rfind("--benchmark_repetitions", 0) == 0;
        aggregates |= arg.rfind("--benchmark_display_aggregates_only", 0) == 0;
    }
    static char defaultRepetitions[] = "--benchmark_repetitions=9";
    static char defaultAggregates[] = "--benchmark_display_aggregates_only=true";
    if (!repetitions) args.push_back(defaultRepetitions);
    if (!aggregates) args.push_back(defaultAggregates);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
