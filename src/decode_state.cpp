/*
 * Remembers one refused header and spaces out new attempts at it. Matches recognises the bytes,
 * TryNow counts down the skips, and Refuse records a failure and sets the next wait. StartMayPass
 * sorts statuses into final and passing ones.
 */
#include "decode_state.h"

#include <algorithm>
#include <cstring>

bool RefusedHeader::Matches(const mfxU8* bytes, std::size_t length) const {
    // A stored header shorter than 16 bytes needs only its own length to match.
    if (header_.empty() || length < std::min(header_.size(), kMinComparedBytes)) {
        return false;
    }
    const std::size_t compared = std::min(length, header_.size());
    return std::memcmp(bytes, header_.data(), compared) == 0;
}

bool RefusedHeader::TryNow() {
    if (!mayPass_ || skipsLeft_ != 0) {
        if (skipsLeft_ != 0) {
            --skipsLeft_;
        }
        return false;
    }
    return true;
}

bool RefusedHeader::Refuse(const mfxU8* bytes, std::size_t length, bool mayPass) {
    const bool known = Matches(bytes, length);
    if (!known) {
        header_.assign(bytes, bytes + std::min(length, kComparedBytes));
        failures_ = 0;
    } else if (length > header_.size() && header_.size() < kComparedBytes) {
        // More bytes of the same header lengthen the record; the failure count goes on.
        header_.assign(bytes, bytes + std::min(length, kComparedBytes));
    }
    mayPass_ = mayPass;
    ++failures_;
    // After the k-th failure, 2^(k-1) - 1 calls are refused at once and the
    // next one tries again.
    const unsigned shift = std::min(failures_ - 1, 6u);
    // The third failure gives shift 2, so 3 skips; from the seventh on it is 63.
    skipsLeft_ = std::min((1u << shift) - 1, kMaxSkippedCalls);
    return !known;
}

void RefusedHeader::Clear() {
    header_.clear();
    mayPass_ = false;
    failures_ = 0;
    skipsLeft_ = 0;
}

bool StartMayPass(mfxStatus status) {
    switch (status) {
        case MFX_ERR_UNSUPPORTED:
        case MFX_ERR_INVALID_VIDEO_PARAM:
        case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
        case MFX_ERR_UNDEFINED_BEHAVIOR:
            return false;
        default:
            return true;
    }
}
