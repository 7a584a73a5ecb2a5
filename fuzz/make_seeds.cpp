// Writes the seed corpora of both fuzz targets from the test streams that
// tests/streams/make-streams.sh made:
//   make_seeds STREAMS_DIR DECODER_CORPUS QUEUE_CORPUS
// Decoder target: each stream cut at its access units and in fixed pieces,
// for every mode and path, with buffer references taken and released; the
// stream twice with end markers, in 997-byte records and in calls of 3 and
// 64 bytes.
// Queue target: the stream's access units and pieces, with scripted answers.
#include "fuzz_support.h"
#include "qstest/bytes.h"
#include "qstest/units.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    if (!qstest::WriteFile(path.string(), bytes)) qsfuzz::Fail("cannot write a seed");
}

// Offsets where access units start (one slice per picture), the first
// being the headers before the first slice, as the queue target cuts them,
// and the stream's end.
std::vector<std::size_t> Cuts(const std::vector<std::uint8_t>& s, bool hevc) {
    std::vector<std::size_t> cuts{qstest::FirstSlice(s, hevc), s.size()};
    for (const qstest::Span& unit : qstest::AccessUnits(s, hevc)) cuts.push_back(unit.first);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STREAMS_DIR DECODER_CORPUS QUEUE_CORPUS\n", argv[0]);
        return 2;
    }
    const std::string streams = argv[1];
    const std::filesystem::path decoderDir = argv[2], queueDir = argv[3];
    std::filesystem::create_directories(decoderDir);
    std::filesystem::create_directories(queueDir);
    int written = 0;
    for (bool hevc : {false, true}) {
        const std::vector<std::uint8_t> s = qstest::ReadFile(streams + (hevc ? "/hevc_tiny.265" : "/avc_tiny.264"));
        if (s.empty()) {
            std::fprintf(stderr, "%s: no test stream in %s\n", argv[0], streams.c_str());
            return 1;
        }
        const std::vector<std::size_t> cuts = Cuts(s, hevc);
        const std::string codec = hevc ? "hevc" : "avc";

        // The stream's end marker (end of sequence, then end of stream), and
        // the stream twice with a marker between, so that the drain, the
        // close and the new start are ground to fuzz from.
        const std::vector<std::uint8_t> endOfSequence =
            hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, 0x48, 0x01} : std::vector<std::uint8_t>{0, 0, 0, 1, 0x0A};
        const std::vector<std::uint8_t> endOfStream =
            hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, 0x4A, 0x01} : std::vector<std::uint8_t>{0, 0, 0, 1, 0x0B};
        std::vector<std::uint8_t> twice = s;
        twice.insert(twice.end(), endOfSequence.begin(), endOfSequence.end());
        twice.insert(twice.end(), s.begin(), s.end());
        twice.insert(twice.end(), endOfStream.begin(), endOfStream.end());

        for (std::uint8_t mode = 0; mode < 4; ++mode) {  // copy-out, Direct3D 11
            const std::uint8_t config = (hevc ? qsfuzz::kConfigHevc : 0) | (mode & 1 ? qsfuzz::kConfigCopyOut : 0) |
                                        (mode & 2 ? qsfuzz::kConfigD3D11 : 0);
            {
                std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(config | 0x10)};
                for (std::size_t from = 0; from < twice.size(); from += 997)
                    qsfuzz::AppendRecord(&seed, 0x01, twice.data() + from, std::min(twice.size(), from + 997) - from);
                for (int drain = 0; drain < 24; ++drain) qsfuzz::AppendRecord(&seed, 0x01, nullptr, 0);
                Write(decoderDir / (codec + "_c" + std::to_string(config) + "_markers"), seed);
                ++written;
            }
            for (std::uint8_t pieceSize : {3, 64}) {
                // Both streams in small calls: markers and start codes split
                // across calls.
                std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(config | qsfuzz::kConfigChunked), pieceSize};
                qsfuzz::AppendRecord(&seed, 0x01, twice.data(), std::min<std::size_t>(twice.size(), 0xFFFF));
                for (int drain = 0; drain < 24; ++drain) qsfuzz::AppendRecord(&seed, 0x01, nullptr, 0);
                Write(decoderDir / (codec + "_c" + std::to_string(config) + "_pieces" + std::to_string(pieceSize)),
                      seed);
                ++written;
            }
            for (int cutting = 0; cutting < 2; ++cutting) {
                std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(config | (cutting ? 0x10 : 0))};
                unsigned n = 0;
                auto add = [&](std::size_t from, std::size_t to) {
                    // Take a reference to every other picture, release every
                    // third record the oldest kept one, sometimes add one more.
                    std::uint8_t op = n % 2 == 0 ? 0x01 : 0x00;
                    if (n % 3 == 2) op |= 0x08;
                    if (n % 5 == 4) op |= 0x04;
                    if (n % 7 == 6) op |= 0x42;
                    ++n;
                    qsfuzz::AppendRecord(&seed, op, s.data() + from, to - from);
                };
                if (cutting == 0) {
                    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) add(cuts[c], cuts[c + 1]);
                } else {
                    for (std::size_t from = 0; from < s.size(); from += 701) add(from, std::min(s.size(), from + 701));
                }
                for (int drain = 0; drain < 8; ++drain) qsfuzz::AppendRecord(&seed, 0x01, nullptr, 0);
                Write(decoderDir / (codec + "_c" + std::to_string(config) + "_" + std::to_string(cutting)), seed);
                ++written;
            }
        }

        for (std::uint8_t config : {0, 2, 4}) {
            const std::uint8_t c = config | (hevc ? 1 : 0);
            // Access units of the real stream, one per call.
            std::vector<std::uint8_t> units{c};
            for (std::size_t k = 1; k + 1 < cuts.size(); ++k) {
                const std::size_t length = cuts[k + 1] - cuts[k];
                units.insert(units.end(), {0x08, static_cast<std::uint8_t>(length & 0xFF),
                                           static_cast<std::uint8_t>(length >> 8)});
            }
            Write(queueDir / (codec + "_units_c" + std::to_string(c)), units);
            // Pieces of 300 bytes, each call first answered "more data" with
            // nothing or a little consumed, so bytes wait and get joined.
            std::vector<std::uint8_t> pieces{c};
            for (std::size_t from = cuts[1], k = 0; from < s.size(); from += 300, ++k) {
                pieces.insert(pieces.end(), {0x09, 44, 1, static_cast<std::uint8_t>(k % 3 == 0 ? 0 : 17), 0});
            }
            Write(queueDir / (codec + "_pieces_c" + std::to_string(c)), pieces);
            written += 2;
        }
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
