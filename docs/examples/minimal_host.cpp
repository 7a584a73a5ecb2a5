// The smallest complete host of the plug-in: decodes an H.264 or HEVC
// elementary stream (Annex B start codes, as `ffmpeg -c copy -f h264` or
// `-f hevc` writes it; the codec is told from the first NAL unit) from a file
// or from standard input, and prints the number of pictures. Containers
// (MP4, Matroska, MPEG-TS) are not read: `qsdecode` reads those. Built by the
// test suite against an installed prefix, through pkg-config and through
// find_package.
//
//   minimal_host STREAM.264|STREAM.265|-
#include <orvane_quicksync_host.h>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#define read _read
#define open _open
#define close _close
#define READ_FLAGS (_O_RDONLY | _O_BINARY)
#else
#include <unistd.h>
#define READ_FLAGS O_RDONLY
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// HEVC when the first NAL unit is an HEVC VPS, SPS, PPS or access unit
// delimiter (types 32 to 35, two-byte header ending in 1); H.264 otherwise.
bool LooksLikeHevc(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = (bytes[i + 3] >> 1) & 0x3F;
            return type >= 32 && type <= 35 && bytes[i + 4] == 1;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STREAM.264|STREAM.265|-\n", argv[0]);
        return 2;
    }
    const bool standardInput = std::strcmp(argv[1], "-") == 0;
    const int file = standardInput ? 0 : open(argv[1], READ_FLAGS);
    if (file < 0) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }

    // The first read tells the codec, and so the factory.
    std::vector<std::uint8_t> block(64 * 1024);
    int got = read(file, block.data(), static_cast<unsigned>(block.size()));
    std::vector<std::uint8_t> pending(block.begin(), block.begin() + (got > 0 ? got : 0));
    const bool hevc = LooksLikeHevc(pending);

    // Null when no hardware decoding session can be opened.
    DecoderContext* decoder = hevc ? GetOrvane_QuickSync_HEVC() : GetOrvane_QuickSync();
    if (!decoder) {
        std::fprintf(stderr,
                     "no hardware decoder for %s (without Intel graphics, put the emulated runtime's folder "
                     "first on the library path: LD_LIBRARY_PATH=$(pkg-config --variable=emulatordir "
                     "orvane_quicksync))\n",
                     hevc ? "HEVC" : "H.264");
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
        if (kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER)
            ++pictures;  // frame.plane0 / plane1 / pitch0 / width / height: the NV12 picture
        return kind;
    };
    // Each call yields at most one picture: after each piece, calls without
    // data take out the pictures that are ready, so none waits for more input.
    auto takeReady = [&]() {
        while (decode(nullptr, 0) > OUTPUT_KIND_NONE) {
        }
    };

    // Each piece is what a read returns, handed on at once.
    while (got > 0) {
        if (started) {
            decode(block.data(), static_cast<std::size_t>(got));
            takeReady();
        } else if (decode(pending.data(), pending.size()) != -1) {
            started = true;
            pending.clear();
            takeReady();
        }
        got = read(file, block.data(), static_cast<unsigned>(block.size()));
        // Until the stream header is complete, a call takes nothing: send it all again.
        if (!started && got > 0)
            pending.insert(pending.end(), block.begin(), block.begin() + got);
    }
    if (!standardInput)
        close(file);

    // Flush: the end-of-stream NAL unit, then calls without data until no picture comes out.
    const std::uint8_t endOfStreamAvc[] = {0x00, 0x00, 0x00, 0x01, 0x0B};
    const std::uint8_t endOfStreamHevc[] = {0x00, 0x00, 0x01, 0x4A, 0x01};
    if (started) {
        decode(hevc ? endOfStreamHevc : endOfStreamAvc, 5);
        takeReady();
    }
    // Release: the object ends only through Destroy.
    decoder->Destroy();

    std::printf("%ld pictures\n", pictures);
    return started ? 0 : 1;
}
