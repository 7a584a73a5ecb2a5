#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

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

Feeder::Feeder(DecoderContext* decoder, PieceSizes& pieces, FeedCallbacks callbacks)
    : decoder_(decoder), pieces_(pieces), callbacks_(std::move(callbacks)), start_(std::chrono::steady_clock::now()) {}

std::int32_t Feeder::Call(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    OutputFrame frame{};
    std::int32_t kind = kUnwritten;
    InputData input{data, static_cast<std::uint32_t>(size)};
    const std::int32_t result = decoder_->Decode(&frame, &kind, &input);
    ++stats_.calls;
    if (kind == kUnwritten && !stats_.started)
        return kind;
    if (!stats_.started) {
        stats_.started = true;
        stats_.startOffset = offset + size;
    }
    // From the start on, the plug-in consumes or keeps every byte, whatever the call returns.
    stats_.bytesQueued += size;
    if (result < 0 || kind == kUnwritten) {
        ++stats_.failedCalls;
        if (callbacks_.failure)
            callbacks_.failure(stats_.calls, offset, result);
    }
    if (kind == OUTPUT_KIND_SURFACE || kind == OUTPUT_KIND_BUFFER) {
        ++stats_.pictures;
        if (callbacks_.picture)
            callbacks_.picture(Nv12View{frame.plane0, frame.plane1, frame.pitch0, frame.width, frame.height}, kind);
    }
    if (callbacks_.progress)
        callbacks_.progress(stats_);
    return kind;
}

// Each call yields at most one picture: calls without data take out the
// pictures the bytes so far have made, so that none waits for more input.
void Feeder::TakeReadyPictures() {
    for (;;) {
        const std::uint64_t failedBefore = stats_.failedCalls;
        const std::int32_t kind = Call(nullptr, 0, sent_);
        if (stats_.failedCalls != failedBefore || (kind != OUTPUT_KIND_SURFACE && kind != OUTPUT_KIND_BUFFER))
            return;
    }
}

void Feeder::Piece(const std::uint8_t* data, std::size_t size) {
    if (stats_.started) {
        Call(data, size, sent_);
        sent_ += size;
        TakeReadyPictures();
        return;
    }
    // Everything not taken yet goes again, in one call, with the new piece.
    stats_.bytesResent += carried_.size();
    const std::uint64_t offset = sent_ - carried_.size();
    carried_.insert(carried_.end(), data, data + size);
    sent_ += size;
    if (carried_.size() > kMaxCall)
        throw HostError("no stream header the decoder could start from in the first " +
                        std::to_string(carried_.size()) + " bytes");
    if (Call(carried_.data(), carried_.size(), offset) != kUnwritten) {
        carried_.clear();
        carried_.shrink_to_fit();
        TakeReadyPictures();
    } else if (carried_.size() > kMaxCarried) {
        throw HostError("no stream header the decoder could start from in the first " +
                        std::to_string(carried_.size()) + " bytes");
    }
}

void Feeder::Bytes(const std::uint8_t* data, std::size_t size) {
    if (pieces_.Whole()) {
        if (pending_.size() + size > kMaxCall)
            throw HostError("more than " + std::to_string(kMaxCall) +
                            " bytes cannot go in one call; give --chunk a size");
        pending_.insert(pending_.end(), data, data + size);
        return;
    }
    while (size > 0) {
        const std::size_t take = std::min(pieces_.Next(size), kMaxCall);
        Piece(data, take);
        data += take;
        size -= take;
    }
}

void Feeder::Unit(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxCall)
        throw HostError("an access unit of " + std::to_string(size) + " bytes is larger than one call can carry");
    if (size > 0)
        Piece(data, size);
}

FeedStats Feeder::Finish(const std::vector<std::uint8_t>& marker) {
    if (!pending_.empty()) {
        Piece(pending_.data(), pending_.size());
        pending_.clear();
        pending_.shrink_to_fit();
    }
    if (!stats_.started)
        throw HostError("the input ended after " + std::to_string(sent_) +
                        " bytes before the decoder could start (no complete stream header)");
    if (!marker.empty())
        Call(marker.data(), marker.size(), sent_);

    // The marker drains the decoder: call with no new data until a call hands
    // back nothing. A failed call keeps what it did not consume, so a few are
    // tried before giving up.
    int failuresInARow = 0;
    while (failuresInARow < 4) {
        const std::uint64_t failedBefore = stats_.failedCalls;
        const std::int32_t kind = Call(nullptr, 0, sent_);
        if (stats_.failedCalls != failedBefore) {
            ++failuresInARow;
            continue;
        }
        failuresInARow = 0;
        if (kind != OUTPUT_KIND_SURFACE && kind != OUTPUT_KIND_BUFFER)
            break;
    }
    stats_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return stats_;
}

FeedStats Feeder::Stop() {
    stats_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return stats_;
}

FeedStats Feed(DecoderContext* decoder, const std::vector<std::uint8_t>& stream, PieceSizes& pieces,
               const FeedCallbacks& callbacks) {
    Feeder feeder(decoder, pieces, callbacks);
    feeder.Bytes(stream.data(), stream.size());
    return feeder.Finish({});
}

}  // namespace qsdecode
