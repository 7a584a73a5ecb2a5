/*
 * Finds NAL units in H.264 and HEVC bytes by their start codes and reads the ids in parameter sets
 * and slices. The free functions search one buffer and keep nothing, while NalScanner carries its
 * state from Scan to Scan, so a start code, a header or a parameter set may be cut at any byte.
 * Scan hands each unit it meets to StartUnit, which first closes an open parameter set through
 * EndCollectedUnit, then records an end marker or begins collecting. The id parsers read through a
 * BitReader whose failure flag stays set, so they test it once at the end.
 */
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
constexpr std::size_t kMaxParameterSet = 16 * 1024;
// A decoder keeps at most a few hundred ids; more sets than this in one
// input are not a stream's, and are not collected.
constexpr std::size_t kMaxSetsPerScan = 1024;
constexpr std::size_t kMaxSetBytesPerScan = 256 * 1024;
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
    // The 01 of a start code at `from` lies two bytes further on, so starting there keeps `one -
    // 2` from falling below `from`. For 00 00 00 01 at offset 0 the hit is at 3 and the result is
    // 1: the extra leading zero is not part of the match.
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
    // HEVC keeps the type in the six bits below the top one, H.264 in the low five: 0x42 gives 33,
    // an HEVC SPS, and 0x67 gives 7, an H.264 SPS.
    return hevc ? (header >> 1) & 0x3F : header & 0x1F;
}

bool IsSequenceHeaderNal(bool hevc, unsigned type) {
    // A PPS does not count, since it needs an SPS before it. The HEVC VPS does, because it comes
    // ahead of the SPS and a cut at the SPS would lose it.
    return hevc ? type == kHevcVps || type == kHevcSps : type == kAvcSps;
}

bool IsPictureNal(bool hevc, unsigned type) {
    return hevc ? type <= 31 : type >= 1 && type <= 5;
}

std::size_t FindSequenceHeader(bool hevc, const mfxU8* data, std::size_t length, std::size_t from) {
    for (std::size_t at = NextStartCode(data, length, from); at < length;
         at = NextStartCode(data, length, at + 1)) {
        // A start code at the very end has no header byte to judge, so it is not reported and the
        // result is `length`.
        if (at + 3 < length && IsSequenceHeaderNal(hevc, NalType(hevc, data[at + 3]))) {
            return at;
        }
    }
    return length;
}

std::size_t StartingPicture(bool hevc, const mfxU8* data, std::size_t length) {
    for (std::size_t at = NextStartCode(data, length, 0); at + 3 < length;
         at = NextStartCode(data, length, at + 1)) {
        const unsigned type = NalType(hevc, data[at + 3]);
        // The first sequence header or picture decides. Other units, a PPS among them, are passed
        // over.
        if (IsSequenceHeaderNal(hevc, type)) {
            return length;
        }
        if (IsPictureNal(hevc, type)) {
            const bool randomAccess = hevc ? type >= kHevcFirstIrap && type <= kHevcLastIrap : type == kAvcIdr;
            return randomAccess ? at + 3 : length;
        }
    }
    return length;
}

bool StartsWithoutParameterSets(bool hevc, const mfxU8* data, std::size_t length) {
    return StartingPicture(hevc, data, length) < length;
}

NalScanner::NalScanner(bool hevc) : hevc_(hevc) {}

void NalScanner::Restore(Mark&& mark) {
    // setsBytes_ and collectFrom_ are not part of a Mark, because Scan sets both before it uses
    // them.
    trailingZeros_ = mark.trailingZeros;
    headerNext_ = mark.headerNext;
    skipNext_ = mark.skipNext;
    collecting_ = mark.collecting;
    unit_.swap(mark.unit);
    // A Scan left by an exception still points at its caller's list, so the pointer is dropped
    // here.
    sets_ = nullptr;
}

void NalScanner::Scan(const mfxU8* data, std::size_t length, std::vector<Marker>* markers,
                      std::vector<std::vector<mfxU8>>* parameterSets) {
    if (length == 0) {
        return;
    }
    sets_ = parameterSets;
    setsBytes_ = 0;
    // A set still open from earlier bytes goes on at the first byte of these.
    collectFrom_ = 0;
    std::size_t pos = 0;
    if (skipNext_ != 0) {
        const std::size_t skipped = std::min(skipNext_, length);
        // The rest of a cut header gets a marker of its own, so the caller can drop it too. Only a
        // two-byte HEVC header can be cut, so this covers one byte, [0, 1).
        markers->push_back(Marker{0, skipped, true, sets_ ? sets_->size() : 0});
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
        // Zeros missing in front of the 01 are taken from the end of the previous bytes. With
        // trailingZeros_ at 1 and data 00 01, `one` is 1 and the start code begins at offset -1.
        const bool startCode = one >= 2   ? data[one - 1] == 0 && data[one - 2] == 0
                               : one == 1 ? data[0] == 0 && trailingZeros_ >= 1
                                          : trailingZeros_ >= 2;
        if (!startCode) {
            continue;
        }
        // The type is unknown until the next byte comes, so an open set is not closed yet. It
        // takes in this start code as well, and EndCollectedUnit cuts it off in the next Scan.
        if (one + 1 == length) {
            headerNext_ = true;
            break;
        }
        StartUnit(data, length, one + 1, static_cast<std::ptrdiff_t>(one) - 2, markers);
        pos = one + 2;
    }
    // The set goes on in the next Scan, and `data` belongs to the caller, so the bytes seen so far
    // are copied.
    if (collecting_) {
        unit_.insert(unit_.end(), data + collectFrom_, data + length);
        if (unit_.size() > kMaxParameterSet) {
            // With collecting_ off, the rest of an oversized set is passed over until StartUnit
            // meets another one.
            collecting_ = false;
            unit_.clear();
        }
    }
    std::size_t zeros = 0;
    while (zeros < 2 && zeros < length && data[length - 1 - zeros] == 0) {
        ++zeros;
    }
    // Only when all of these bytes are zeros do the earlier ones still count: a lone 00 after one
    // trailing zero gives 2, while 05 00 gives 1 whatever came before.
    trailingZeros_ = zeros == length ? std::min<unsigned>(2, trailingZeros_ + static_cast<unsigned>(zeros))
                                     : static_cast<unsigned>(zeros);
    if (headerNext_) {
        trailingZeros_ = 0;  // the start code's zeros start no other
    }
    sets_ = nullptr;
}

void NalScanner::StartUnit(const mfxU8* data, std::size_t length, std::size_t header, std::ptrdiff_t start,
                           std::vector<Marker>* markers) {
    // Closing the set before the new unit is looked at lets a marker's parameterSetsBefore include
    // a set that ends right at that marker.
    if (collecting_) {
        EndCollectedUnit(data, start);
    }
    const unsigned type = NalType(hevc_, data[header]);
    if (IsEndMarker(hevc_, type)) {
        // An end unit is its header alone, two bytes in HEVC and one in H.264. With an HEVC header
        // at offset 9 of 10 bytes, `end` is 11: the marker stops at 10 and skipNext_ becomes 1.
        const std::size_t end = header + (hevc_ ? 2 : 1);
        markers->push_back(Marker{start, std::min(end, length), false, sets_ ? sets_->size() : 0});
        if (end > length) {
            skipNext_ = end - length;
        }
    } else if (IsParameterSet(hevc_, type) && sets_ && sets_->size() < kMaxSetsPerScan &&
               setsBytes_ < kMaxSetBytesPerScan) {
        // The limits are tested when a set starts, so one begun below them is still finished.
        collecting_ = true;
        unit_.clear();
        collectFrom_ = header;
    }
}

void NalScanner::EndCollectedUnit(const mfxU8* data, std::ptrdiff_t end) {
    collecting_ = false;
    const auto from = static_cast<std::ptrdiff_t>(collectFrom_);
    // `end` lies before `from` only when the set was open before this Scan: with `from` 0 and
    // `end` -2, the last two bytes collected are start code zeros and come off again.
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
    // Without a list in this Scan, a set begun in an earlier one is discarded.
    if (!unit_.empty() && sets_) {
        std::vector<mfxU8> set;
        set.reserve(sizeof kStartCode + unit_.size());
        set.insert(set.end(), kStartCode, kStartCode + sizeof kStartCode);
        set.insert(set.end(), unit_.begin(), unit_.end());
        setsBytes_ += set.size();
        sets_->push_back(std::move(set));
    }
    unit_.clear();
}

// ---------------------------------------------------------------------------
// Ids of parameter sets and slices.

namespace {

// Reads the bits of a NAL unit's payload, skipping emulation prevention
// bytes (00 00 03). Reading past the end sets `failed`.
class BitReader {
public:
    BitReader(const mfxU8* data, std::size_t length) : data_(data), length_(length) {}

    unsigned Bit() {
        // bit_ counts the unread bits of current_, highest first. Past the end each bit reads as
        // 0.
        if (bit_ == 0) {
            if (!NextByte()) {
                return 0;
            }
        }
        --bit_;
        return (current_ >> bit_) & 1;
    }
    unsigned Bits(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 1) | Bit();
        }
        return value;
    }
    void Skip(int count) {
        for (int i = 0; i < count && !failed; ++i) {
            Bit();
        }
    }
    // ue(v); values beyond 32 leading zeros are not ids.
    unsigned Ue() {
        int zeros = 0;
        while (!failed && Bit() == 0) {
            // At most 31 zeros keep the shift and the sum within 32 bits. The bits 00101 have two
            // zeros and give 3 + 1 = 4.
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : (1u << zeros) - 1 + Bits(zeros);
    }
    bool failed = false;

private:
    bool NextByte() {
        if (pos_ >= length_) {
            failed = true;
            return false;
        }
        // The test looks at the raw bytes, so 00 00 03 01 is read as 00 00 01. When the 03 is the
        // last byte, the repeated call fails at the end.
        if (pos_ >= 2 && data_[pos_] == 3 && data_[pos_ - 1] == 0 && data_[pos_ - 2] == 0 && !skipped_) {
            skipped_ = true;
            ++pos_;
            return NextByte();
        }
        skipped_ = false;
        current_ = data_[pos_++];
        bit_ = 8;
        return true;
    }
    const mfxU8* data_;
    std::size_t length_;
    std::size_t pos_ = 0;
    bool skipped_ = false;
    unsigned current_ = 0;
    int bit_ = 0;
};

// profile_tier_level(1, maxSubLayersMinus1) of an HEVC SPS or VPS.
void SkipProfileTierLevel(BitReader& bits, unsigned maxSubLayersMinus1) {
    bits.Skip(96);  // general profile (88 bits) and level (8 bits)
    unsigned profilePresent = 0, levelPresent = 0;
    // The flags of all sub-layers come before any of their data, so they are kept as bit masks for
    // the second loop.
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent |= bits.Bit() << i;
        levelPresent |= bits.Bit() << i;
    }
    if (maxSubLayersMinus1 > 0) {
        // The flag pairs are padded to eight entries: for two sub-layers, 4 flag bits and 12
        // skipped here make 16. The caller's limit of 6 keeps the subtraction positive.
        bits.Skip(2 * static_cast<int>(8 - maxSubLayersMinus1));
    }
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        bits.Skip(((profilePresent >> i) & 1) ? 88 : 0);
        bits.Skip(((levelPresent >> i) & 1) ? 8 : 0);
    }
}

// The widest range is that of an H.264 PPS id, 0 to 255. The narrower ranges of other sets are not
// told apart.
constexpr unsigned kMaxId = 255;

}  // namespace

namespace nal {

SetKind ParameterSetKind(bool hevc, unsigned type) {
    if (hevc) {
        return type == kHevcVps ? SetKind::Vps : type == kHevcSps ? SetKind::Sps : type == kHevcPps ? SetKind::Pps
                                                                                                  : SetKind::None;
    }
    return type == kAvcSps ? SetKind::Sps
           : type == kAvcPps ? SetKind::Pps
           : type == kAvcSpsExtension ? SetKind::SpsExtension
                                      : SetKind::None;
}

// The outputs count only when the result is true, as a failed parse may already have written to
// them.
bool ParameterSetIds(bool hevc, const mfxU8* nal, std::size_t length, unsigned* id, unsigned* refers) {
    const std::size_t headerBytes = hevc ? 2 : 1;
    if (length <= headerBytes) {
        return false;
    }
    BitReader bits(nal + headerBytes, length - headerBytes);
    *refers = 0;
    switch (ParameterSetKind(hevc, NalType(hevc, nal[0]))) {
        case SetKind::Vps:
            *id = bits.Bits(4);
            break;
        case SetKind::Sps:
            // An HEVC SPS begins with its VPS id, and its own id comes only after the profile
            // block, whose length depends on the sub-layer count.
            if (hevc) {
                *refers = bits.Bits(4);
                const unsigned maxSubLayersMinus1 = bits.Bits(3);
                bits.Skip(1);
                if (maxSubLayersMinus1 > 6) {
                    return false;
                }
                SkipProfileTierLevel(bits, maxSubLayersMinus1);
            } else {
                bits.Skip(24);  // profile, constraint flags, level
            }
            *id = bits.Ue();
            break;
        case SetKind::SpsExtension:
            *id = bits.Ue();
            *refers = *id;
            break;
        case SetKind::Pps:
            *id = bits.Ue();
            *refers = bits.Ue();
            break;
        case SetKind::None:
            return false;
    }
    return !bits.failed && *id <= kMaxId && *refers <= kMaxId;
}

bool SlicePpsId(bool hevc, const mfxU8* nal, std::size_t length, unsigned* pps) {
    const std::size_t headerBytes = hevc ? 2 : 1;
    if (length <= headerBytes) {
        return false;
    }
    BitReader bits(nal + headerBytes, length - headerBytes);
    if (hevc) {
        const unsigned type = NalType(hevc, nal[0]);
        bits.Skip(1);  // first_slice_segment_in_pic_flag
        // Random-access pictures carry one more flag before the PPS id. Without this skip the id
        // would be read one bit early.
        if (type >= kHevcFirstIrap && type <= kHevcLastIrap) {
            bits.Skip(1);  // no_output_of_prior_pics_flag
        }
    } else {
        // Both values are read only to get past them, as their lengths vary. The bits 1 011 1 give
        // 0, 2 and then PPS id 0.
        bits.Ue();  // first_mb_in_slice
        bits.Ue();  // slice_type
    }
    *pps = bits.Ue();
    return !bits.failed && *pps <= kMaxId;
}

}  // namespace nal
