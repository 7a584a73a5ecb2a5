#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>

namespace qsdecode {

SharedLibrary::SharedLibrary(const std::string& path, bool global) : path_(path) {
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle_) {
        const char* why = dlerror();
        std::string text = why ? why : "unknown reason";
        // dlerror names the file itself in the usual case.
        if (text.compare(0, path.size(), path) != 0)
            text = path + ": " + text;
        throw HostError(text);
    }
}

void* SharedLibrary::Symbol(const char* name) const {
    return dlsym(handle_, name);
}

const char* FactoryName(Codec codec, Mode mode) {
    if (codec == Codec::Avc)
        return mode == Mode::CopyOut ? ORVANE_QUICKSYNC_FACTORY_AVC_COPY : ORVANE_QUICKSYNC_FACTORY_AVC;
    return mode == Mode::CopyOut ? nullptr : ORVANE_QUICKSYNC_FACTORY_HEVC;
}

PieceSizes::PieceSizes(std::size_t fixed, std::size_t randomMax, std::uint32_t seed)
    : fixed_(fixed), randomMax_(randomMax), random_(seed) {}

std::size_t PieceSizes::Next(std::size_t remaining) {
    std::size_t size = remaining;
    if (randomMax_ > 0)
        size = std::uniform_int_distribution<std::size_t>(1, randomMax_)(random_);
    else if (fixed_ > 0)
        size = fixed_;
    return std::min(size, remaining);
}

namespace {

// Decode never writes this value: an outputKind still holding it after a
// call means the call ended before the decoder started.
constexpr std::int32_t kUnwritten = 0x7EADBEEF;

// One call may carry at most this many bytes (the result is a signed count).
constexpr std::size_t kMaxCall = 0x7FFFFFFF;

// Bytes carried over while waiting for a complete header. A stream whose
// header is not within this many bytes is not one the tool can decode; the
// bound keeps a garbage file fed in tiny pieces from running for hours.
constexpr std::size_t kMaxCarried = std::size_t(16) << 20;

}  // namespace

FeedStats Feed(DecoderContext* decoder, const std::vector<std::uint8_t>& stream, PieceSizes& pieces,
               const FeedCallbacks& callbacks) {
    FeedStats stats;
    const auto start = std::chrono::steady_clock::now();
    std::size_t carryStart = 0;  // first byte not yet taken by the plug-in (before it started)
    std::size_t sent = 0;        // end of the bytes handed over so far

    auto call = [&](const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
        OutputFrame frame{};
        std::int32_t kind = kUnwritten;
        InputData input{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        ++stats.calls;
        if (kind == kUnwritten && !stats.started)
            return kind;
        if (!stats.started) {
            stats.started = true;
            stats.startOffset = offset + length;
        }
        // From the start on, the plug-in consumes or keeps every byte, whatever the call returns.
        stats.bytesQueued += length;
        if (result < 0 || kind == kUnwritten) {
            ++stats.failedCalls;
            if (callbacks.failure)
                callbacks.failure(stats.calls, offset, result);
        }
        if (kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER) {
            ++stats.pictures;
            if (callbacks.picture)
                callbacks.picture(Nv12View{frame.plane0, frame.plane1, frame.pitch0, frame.width, frame.height},
                                  kind);
        }
        return kind;
    };

    while (sent < stream.size()) {
        const std::size_t piece = std::min(pieces.Next(stream.size() - sent), kMaxCall);
        if (!stats.started) {
            // Everything not taken yet goes again, in one call, with the new piece.
            const std::size_t length = std::min(sent + piece - carryStart, kMaxCall);
            stats.bytesResent += sent - carryStart;
            sent = carryStart + length;
            if (call(stream.data() + carryStart, length, carryStart) == kUnwritten) {
                if (length > kMaxCarried)
                    throw HostError("no stream header the decoder could start from in the first " +
                                    std::to_string(length) + " bytes");
            } else {
                carryStart = sent;
            }
        } else {
            call(stream.data() + sent, piece, sent);
            sent += piece;
        }
        if (callbacks.progress)
            callbacks.progress(sent, stats);
    }
    if (!stats.started)
        throw HostError("the input ended after " + std::to_string(stream.size()) +
                        " bytes before the decoder could start (no complete stream header)");

    // Each call yields at most one picture and bytes of large pieces wait inside the
    // plug-in: call with no new data until a call hands back nothing. A failed call
    // keeps what it did not consume, so a few are tried before giving up.
    int failuresInARow = 0;
    while (failuresInARow < 4) {
        const std::uint64_t failedBefore = stats.failedCalls;
        const std::int32_t kind = call(nullptr, 0, sent);
        if (stats.failedCalls != failedBefore) {
            ++failuresInARow;
            continue;
        }
        failuresInARow = 0;
        if (kind != OUTPUT_KIND_SURFACE && kind != OUTPUT_KIND_BUFFER)
            break;
        if (callbacks.progress)
            callbacks.progress(sent, stats);
    }

    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stats;
}

}  // namespace qsdecode
