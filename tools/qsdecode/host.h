// The host side of qsdecode: loading the plug-in like a host application and
// feeding it a stream the way the host contract asks.
#pragma once

#include <orvane_quicksync_host.h>

#include <chrono>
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
    // fixed > 0: pieces of at most that size; fixed == 0: the whole stream at once.
    // randomMax > 0 overrides fixed: sizes drawn from 1..randomMax with the seed.
    // A piece never waits for more input: the end of what a read returned ends it.
    PieceSizes(std::size_t fixed, std::size_t randomMax, std::uint32_t seed);
    // The next size, at most `remaining` (SIZE_MAX: the rest of the stream).
    std::size_t Next(std::size_t remaining);
    // The whole stream in one call: the only way pieces are gathered across reads.
    bool Whole() const { return fixed_ == 0 && randomMax_ == 0; }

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
    // After every call.
    std::function<void(const FeedStats& stats)> progress;
    // A call that failed after the decoder started, with the stream offset of its first byte.
    std::function<void(std::uint64_t call, std::uint64_t offset, std::int32_t result)> failure;
};

// Feeds a stream to the decoder as it arrives, the way the host contract
// asks. Before the decoder has started, a failing call (outputKind left
// unwritten) is normal while the header is incomplete: its bytes go again
// with the next piece. From the start on every byte goes exactly once, and
// after each piece calls without data take out every picture that is ready,
// so that pictures keep pace with a live input.
class Feeder {
public:
    Feeder(DecoderContext* decoder, PieceSizes& pieces, FeedCallbacks callbacks);

    // Bytes of a raw stream as a read returned them: cut into pieces of at
    // most the size of PieceSizes, each handed on at once (only the whole
    // stream in one call gathers across reads).
    void Bytes(const std::uint8_t* data, std::size_t size);
    // One access unit: one call of its own.
    void Unit(const std::uint8_t* data, std::size_t size);
    // The end of input: the last short piece, then `marker` (the end-of-stream
    // NAL unit; empty for none) in a call of its own, then calls with length 0
    // until no picture comes out. Throws HostError when the input ended before
    // the decoder could start.
    FeedStats Finish(const std::vector<std::uint8_t>& marker);
    // The end when the host wants no more pictures: nothing more is sent.
    FeedStats Stop();

    const FeedStats& Stats() const { return stats_; }

private:
    void Piece(const std::uint8_t* data, std::size_t size);
    void TakeReadyPictures();
    std::int32_t Call(const std::uint8_t* data, std::size_t size, std::uint64_t offset);

    DecoderContext* decoder_;
    PieceSizes& pieces_;
    FeedCallbacks callbacks_;
    FeedStats stats_;
    std::vector<std::uint8_t> pending_;  // the whole stream, gathered for one call
    std::vector<std::uint8_t> carried_;  // bytes not taken yet, before the decoder started
    std::uint64_t sent_ = 0;             // stream bytes handed over so far
    std::chrono::steady_clock::time_point start_;
};

// The whole stream at once through a Feeder, without an end marker.
FeedStats Feed(DecoderContext* decoder, const std::vector<std::uint8_t>& stream, PieceSizes& pieces,
               const FeedCallbacks& callbacks);

}  // namespace qsdecode
