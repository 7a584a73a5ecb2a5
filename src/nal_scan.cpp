#include "nal_scan.h"

#include <algorithm>
#include <cstring>

namespace {

// H.264 end of sequence and end of stream; HEVC end of sequence and end of
// bitstream.
constexpr unsigned kAvcEndOfSequence = 10;
constexpr unsigned kAvcEndOfStream = 11;
constexpr unsigned kHevcEndOfSequence = 36;
constexpr unsigned kHevcEndOfBitstream = 37;
constexpr unsigned kAvcSps = 7;
constexpr unsigned kAvcPps = 8;
constexpr unsigned kAvcSpsExtension = 13;
constexpr unsigned kHevcVps = 32;
constexpr unsigned kHevcSps = 33;
constexpr unsigned kHevcPps = 34;
constexpr unsigned kAvcIdr = 5;
constexpr unsigned kHevcFirstIrap = 16;
constexpr unsigned kHevcLastIrap = 23;

// Real parameter sets are a few hundred bytes; anything far larger is not
// one, and must not make the copy grow with the input.
constexpr std::size_t kMaxParameterSet = 64 * 1024;
constexpr std::size_t kMaxParameterSets = 256 * 1024;
constexpr mfxU8 kStartCode[4] = {0x00, 0x00, 0x00, 0x01};

bool IsEndMarker(bool hevc, unsigned type) {
    return hevc ? type == kHevcEndOfSequence || type == kHevcEndOfBitstream
                : type == kAvcEndOfSequence || type == kAvcEndOfStream;
}

bool IsParameterSet(bool hevc, unsigned type) {
    return hevc ? type == kHevcVps || type == kHevcSps || type == kHevcPps
                : type == kAvcSps || type == kAvcPps || type == kAvcSpsExtension;
}

// Offset of the next 00 00 01 at or after `from`, or `length`.
std::size_t NextStartCode(const mfxU8* data, std::size_t length, std::size_t from) {
    std::size_t pos = from + 2;
    while (pos < length) {
        const void* hit = std::memchr(data + pos, 0x01, length - pos);
        if (!hit) {
            break;
        }
        const std::size_t one = static_cast<std::size_t>(static_cast<const mfxU8*>(hit) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) {
            return one - 2;
        }
        pos = one + 1;
    }
    return length;
}

}  // namespace

unsigned NalType(bool hevc, mfxU8 header) {
    return hevc ? (header >> 1) & 0x3F : header & 0x1F;
}

bool IsSequenceHeaderNal(bool hevc, unsigned type) {
    return hevc ? type == kHevcVps || type == kHevcSps : type == kAvcSps;
}

bool IsPictureNal(bool hevc, unsigned type) {
    return hevc ? type <= 31 : type >= 1 && type <= 5;
}

std::size_t FindSequenceHeader(bool hevc, const mfxU8* data, std::size_t length, std::size_t from) {
    for (std::size_t at = NextStartCode(data, length, from); at < length;
         at = NextStartCode(data, length, at + 1)) {
        if (at + 3 < length && IsSequenceHeaderNal(hevc, NalType(hevc, data[at + 3]))) {
            return at;
        }
    }
    return length;
}

bool StartsWithoutParameterSets(bool hevc, const mfxU8* data, std::size_t length) {
    for (std::size_t at = NextStartCode(data, length, 0); at + 3 < length;
         at = NextStartCode(data, length, at + 1)) {
        const unsigned type = NalType(hevc, data[at + 3]);
        if (IsSequenceHeaderNal(hevc, type)) {
            return false;
        }
        if (IsPictureNal(hevc, type)) {
            return hevc ? type >= kHevcFirstIrap && type <= kHevcLastIrap : type == kAvcIdr;
        }
    }
    return false;
}

NalScanner::NalScanner(bool hevc) : hevc_(hevc) {}

void NalScanner::Scan(const mfxU8* data, std::size_t length, std::vector<Marker>* markers) {
    if (length == 0) {
        return;
    }
    collectFrom_ = 0;
    std::size_t pos = 0;
    if (skipNext_ != 0) {
        const std::size_t skipped = std::min(skipNext_, length);
        markers->push_back(Marker{0, skipped, true, {}});
        skipNext_ -= skipped;
        pos = skipped;
    }
    if (headerNext_ && pos < length) {
        // The start code ended the previous bytes; its first byte lies
        // 3 - trailing bytes back, counted from where those bytes ended.
        headerNext_ = false;
        StartUnit(data, length, pos, static_cast<std::ptrdiff_t>(pos) - 3, markers);
        pos += 1;
    }
    while (pos < length) {
        const void* hit = std::memchr(data + pos, 0x01, length - pos);
        if (!hit) {
            break;
        }
        const std::size_t one = static_cast<std::size_t>(static_cast<const mfxU8*>(hit) - data);
        pos = one + 1;
        const bool startCode = one >= 2   ? data[one - 1] == 0 && data[one - 2] == 0
                               : one == 1 ? data[0] == 0 && trailingZeros_ >= 1
                                          : trailingZeros_ >= 2;
        if (!startCode) {
            continue;
        }
        if (one + 1 == length) {
            headerNext_ = true;
            break;
        }
        StartUnit(data, length, one + 1, static_cast<std::ptrdiff_t>(one) - 2, markers);
        pos = one + 2;
    }
    if (collecting_) {
        unit_.insert(unit_.end(), data + collectFrom_, data + length);
        if (unit_.size() > kMaxParameterSet) {
            collecting_ = false;
            unit_.clear();
        }
    }
    std::size_t zeros = 0;
    while (zeros < 2 && zeros < length && data[length - 1 - zeros] == 0) {
        ++zeros;
    }
    trailingZeros_ = zeros == length ? std::min<unsigned>(2, trailingZeros_ + static_cast<unsigned>(zeros))
                                     : static_cast<unsigned>(zeros);
    if (headerNext_) {
        trailingZeros_ = 0;  // the start code's zeros start no other
    }
}

void NalScanner::StartUnit(const mfxU8* data, std::size_t length, std::size_t header, std::ptrdiff_t start,
                           std::vector<Marker>* markers) {
    if (collecting_) {
        EndCollectedUnit(data, start);
    }
    const unsigned type = NalType(hevc_, data[header]);
    if (IsEndMarker(hevc_, type)) {
        const std::size_t end = header + (hevc_ ? 2 : 1);
        markers->push_back(Marker{start, std::min(end, length), false, parameterSets_});
        if (end > length) {
            skipNext_ = end - length;
        }
        pictureSeen_ = true;  // parameter sets after it begin a new run
    } else if (IsParameterSet(hevc_, type)) {
        if (pictureSeen_) {
            parameterSets_.clear();
            pictureSeen_ = false;
        }
        collecting_ = true;
        unit_.clear();
        collectFrom_ = header;
    } else if (IsPictureNal(hevc_, type)) {
        pictureSeen_ = true;
    }
}

void NalScanner::EndCollectedUnit(const mfxU8* data, std::ptrdiff_t end) {
    collecting_ = false;
    const auto from = static_cast<std::ptrdiff_t>(collectFrom_);
    if (end >= from) {
        unit_.insert(unit_.end(), data + from, data + end);
    } else {
        // The start code that ends the unit began in earlier bytes, which
        // were collected with it.
        unit_.resize(unit_.size() - std::min(unit_.size(), static_cast<std::size_t>(from - end)));
    }
    // A unit's last byte is never 0: zeros before a start code belong to it.
    while (!unit_.empty() && unit_.back() == 0) {
        unit_.pop_back();
    }
    if (!unit_.empty() && parameterSets_.size() + sizeof kStartCode + unit_.size() <= kMaxParameterSets) {
        parameterSets_.insert(parameterSets_.end(), kStartCode, kStartCode + sizeof kStartCode);
        parameterSets_.insert(parameterSets_.end(), unit_.begin(), unit_.end());
    }
    unit_.clear();
}
