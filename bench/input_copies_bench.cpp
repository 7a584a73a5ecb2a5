// Bytes that the input queue copies in and moves inside its elements, per
// byte of input, with real decoding (the emulated runtime, one thread) of a
// fixed stream fed four ways: whole access units, 4 KiB pieces, random pieces
// (1 to 64 KiB, fixed seed) and the whole file in one call followed by empty
// calls until no picture comes out. The counts are made inside the queue
// (InputCopies(), always kept); time is shown too, but the counts are the
// figure.
//
//   bench_input_copies [--stream=FILE.264] [benchmark options]
//
// Without --stream, the small test stream of the build tree is used.
#include "bench_common.h"
#include "qstest/bytes.h"
#include "qstest/machine.h"
#include "qstest/pieces.h"
#include "qstest/units.h"

#include "orvane_quicksync.h"

#include <orvane_quicksync_host.h>
#include <qsemu/control.h>
#include <winsim/control.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_streamPath = QS_BENCH_DEFAULT_STREAM;

enum class Feed { AccessUnits, Pieces4K, RandomPieces, WholeFileThenEmpty };

void BM_InputCopies(benchmark::State& state, Feed feed) {
    const std::vector<std::uint8_t> stream = qstest::ReadFile(g_streamPath);
    const bool hevc = g_streamPath.size() > 4 && (g_streamPath.ends_with(".265") || g_streamPath.ends_with(".hevc"));
    if (stream.empty()) {
        state.SkipWithError(("cannot read " + g_streamPath).c_str());
        return;
    }
    // The pieces, made before timing.
    std::vector<std::vector<std::uint8_t>> pieces;
    switch (feed) {
        case Feed::AccessUnits:
            for (const auto& [at, n] : qstest::AccessUnits(stream, hevc))
                pieces.emplace_back(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
            break;
        case Feed::Pieces4K:
        case Feed::RandomPieces: {
            qstest::RandomPieces random(1, 1, 65536);
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t left = stream.size() - at;
                const std::size_t n = feed == Feed::Pieces4K ? std::min<std::size_t>(4096, left) : random.Next(left);
                pieces.emplace_back(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
                at += n;
            }
            break;
        }
        case Feed::WholeFileThenEmpty: pieces.push_back(stream); break;
    }

    std::uint64_t pictures = 0, calls = 0, failed = 0;
    InputCopyCounts counts{};
    for (auto _ : state) {
        qstest::ResetMachine();
        DecoderContext* decoder = hevc ? GetOrvane_QuickSync_HEVC() : GetOrvane_QuickSync();
        if (!decoder) {
            state.SkipWithError("no decoder object");
            return;
        }
        const InputCopyCounts start = InputCopies();
        auto decode = [&](const std::uint8_t* data, std::size_t size) {
            InputData input{data, static_cast<std::uint32_t>(size)};
            OutputFrame frame{};
            std::int32_t kind = 0;
            ++calls;
            if (decoder->Decode(&frame, &kind, &input) < 0) ++failed;
            pictures += kind != OUTPUT_KIND_NONE;
            return kind != OUTPUT_KIND_NONE;
        };
        for (const auto& piece : pieces) decode(piece.data(), piece.size());
        if (feed == Feed::WholeFileThenEmpty) {
            // Every picture the queued bytes still hold, one per empty call.
            for (int idle = 0; idle < 4;) idle = decode(nullptr, 0) ? 0 : idle + 1;
        }
        const InputCopyCounts end = InputCopies();
        counts.copied += end.copied - start.copied;
        counts.moved += end.moved - start.moved;
        decoder->Destroy();
    }
    const double input = double(stream.size()) * double(state.iterations());
    state.counters["input_bytes"] = double(stream.size());
    state.counters["copied_per_input_byte"] = double(counts.copied) / input;
    state.counters["moved_per_input_byte"] = double(counts.moved) / input;
    state.counters["pictures"] = double(pictures) / double(state.iterations());
    state.counters["decode_calls"] = double(calls) / double(state.iterations());
    state.counters["failed_calls"] = double(failed) / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--stream=", 9) == 0) g_streamPath = argv[i] + 9;
        else args.push_back(argv[i]);
    }
    const std::pair<Feed, const char*> feeds[] = {{Feed::AccessUnits, "access_units"},
                                                  {Feed::Pieces4K, "pieces_4KiB"},
                                                  {Feed::RandomPieces, "random_pieces_1_to_64KiB_seed1"},
                                                  {Feed::WholeFileThenEmpty, "whole_file_then_empty_calls"}};
    for (auto [feed, name] : feeds)
        benchmark::RegisterBenchmark((std::string("InputCopies/") + name).c_str(), BM_InputCopies, feed)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::AddCustomContext("stream", g_streamPath);
    int count = static_cast<int>(args.size());
    return bench::Main(count, args.data());
}
