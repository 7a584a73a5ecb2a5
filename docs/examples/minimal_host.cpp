// The smallest complete host of the plug-in: decodes an H.264 Annex B file
// and prints the number of pictures. Built by the test suite against an
// installed prefix, through pkg-config and through find_package.
//
//   minimal_host STREAM.264
#include <orvane_quicksync_host.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STREAM.264\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }

    // Null when no hardware decoding session can be opened.
    DecoderContext* decoder = GetOrvane_QuickSync();
    if (!decoder) {
        std::fprintf(stderr, "no hardware decoder\n");
        return 1;
    }

    long pictures = 0;
    bool started = false;
    // Returns the kind of output; a picture is valid until the next call.
    auto decode = [&](const std::uint8_t* data, std::size_t size) {
        OutputFrame frame{};
        std::int32_t kind = -1;  // Decode leaves it alone until the decoder has started
        const InputData input{data, static_cast<std::uint32_t>(size)};
        decoder->Decode(&frame, &kind, &input);
        if (kind == OUTPUT_KIND_SURFACE)
            ++pictures;  // frame.plane0 / plane1 / pitch0 / width / height: the NV12 picture
        return kind;
    };

    std::vector<std::uint8_t> pending;  // bytes the decoder has not taken yet
    std::vector<char> block(64 * 1024);
    while (file.read(block.data(), block.size()) || file.gcount() > 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        if (started) {
            decode(bytes, static_cast<std::size_t>(file.gcount()));
            continue;
        }
        // Until the stream header is complete, a call takes nothing: send it all again.
        pending.insert(pending.end(), bytes, bytes + file.gcount());
        if (decode(pending.data(), pending.size()) != -1) {
            started = true;
            pending.clear();
        }
    }

    // Flush: the end-of-stream NAL unit, then calls without data until no picture comes out.
    const std::uint8_t endOfStream[] = {0x00, 0x00, 0x00, 0x01, 0x0B};
    if (started) {
        decode(endOfStream, sizeof endOfStream);
        while (decode(nullptr, 0) == OUTPUT_KIND_SURFACE) {
        }
    }
    // Release: the object ends only through Destroy.
    decoder->Destroy();

    std::printf("%ld pictures\n", pictures);
    return started ? 0 : 1;
}
