// The host side of qsdecode: loading the plug-in like a host application and
// feeding it a stream the way the host contract asks.
#pragma once

#include <orvane_quicksync_host.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"

namespace qsdecode {

enum class Codec { Avc, Hevc };
enum class Mode { ZeroCopy, CopyOut };

// A failure the user can act on; what() is the whole one-line message.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A shared library opened with dlopen. It is never closed: the plug-in's
// buffers and the parallel copy's worker threads may outlive the decoder
// object, and the process ends soon after anyway.
class SharedLibrary {
public:
    // Throws HostError with dlerror's text when the library cannot be loaded.
    SharedLibrary(const std::string& path, bool global);
    void* Symbol(const char* name) const;  // null when not exported
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
};

// The export of the plug-in for a codec and mode; null when the plug-in has
// none (HEVC exists only in zero-copy mode).
const char* FactoryName(Codec codec, Mode mode);

// How the stream is cut into the pieces given to Decode.
class PieceSizes {
public:
    // fixed > 0: pieces of that size; fixed == 0: the whole stream at once.
    // randomMax > 0 overrides fixed: sizes drawn from 1..randomMax with the seed.
    PieceSizes(std::size_t fixed, std::size_t randomMax, std::uint32_t seed);
    std::size_t Next(std::size_t remaining);

private:
    std::size_t fixed_;
    std::size_t randomMax_;
    std::mt19937 random_;
};

struct FeedStats {
    std::uint64_t pictures = 0;
    std::uint64_t calls = 0;
    std::uint64_t failedCalls = 0;     // calls that failed after the decoder started
    std::uint64_t bytesQueued = 0;     // bytes the plug-in took, consumed or kept (from the start on)
    std::uint64_t bytesResent = 0;     // bytes sent again while the header was incomplete
    std::uint64_t startOffset = 0;     // end of the call that started the decoder
    bool started = false;
    double seconds = 0;
};

struct FeedCallbacks {
    // A picture; kind is OUTPUT_KIND_SURFACE or OUTPUT_KIND_BUFFER.
    std::function<void(const Nv12View& picture, std::int32_t kind)> picture;
    // After every call: bytes of the stream handed over so far.
    std::function<void(std::uint64_t bytesSent, const FeedStats& stats)> progress;
    // A call that failed after the decoder started, with where it happened.
    std::function<void(std::uint64_t call, std::uint64_t offset, std::int32_t result)> failure;
};

// Feeds the whole stream to the decoder in pieces, then calls Decode with
// length 0 until no picture comes out. Before the decoder has started, a
// failing call (outputKind left unwritten) is normal while the header is
// incomplete: its bytes go again with the next piece.
// Throws HostError when the input ends before the decoder could start.
FeedStats Feed(DecoderContext* decoder, const std::vector<std::uint8_t>& stream, PieceSizes& pieces,
               const FeedCallbacks& callbacks);

}  // namespace qsdecode
