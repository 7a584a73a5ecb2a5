/*
 * Splits an H.264 or HEVC byte stream into NAL units and reads enough of the parameter sets to
 * fill a StreamInfo. NextNal finds the units; FindHeaders walks them and hands SPS, PPS and VPS
 * payloads to the parsers, while ScanAccessUnit walks them to find where the first picture ends.
 * The parsers pull their fields in stream order from a BitReader, which keeps a sticky failure
 * flag instead of reporting each read, so they test it once at the end. No state outlives a call
 * here except the SpsMemo a caller may pass to FindHeaders.
 */
#include "bitstream.h"

#include <mfxstructures.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qsemu::detail {
namespace {

// Reads an RBSP (emulation-prevention bytes removed). Reading past the end
// sets `overrun` and yields zeros, so a truncated header fails its parse.
// Values come from a 64-bit window at the read position, not a bit at a
// time: the header parse runs on every call while a header is incomplete.
class BitReader {
public:
    // Unescapes the payload behind the NAL header, then sets bits_ to stop just before the stop
    // bit. A payload of the one byte 0x88 (10001000) has three trailing zeros, so bits_ is 8 - 3 -
    // 1 = 4 and the readable bits are 1000.
    BitReader(const std::uint8_t* nal, std::size_t size, std::size_t headerBytes) {
        std::size_t length = size > headerBytes ? Unescape(nal + headerBytes, size - headerBytes) : 0;
        // The RBSP ends at its stop bit: the last set bit of the last non-zero byte.
        while (length > 0 && rbsp_[length - 1] == 0) --length;
        // An empty or all-zero payload has no stop bit. Failing here also keeps the loop below
        // from shifting a zero byte for ever.
        if (length == 0) {
            overrun_ = true;
            return;
        }
        unsigned last = rbsp_[length - 1];
        int trailing = 0;
        while (!(last & 1u)) {
            last >>= 1;
            ++trailing;
        }
        bits_ = length * 8 - static_cast<std::size_t>(trailing) - 1;
    }
    // rbsp_ may point into this object's own inline_, so a copied pointer would refer to the
    // buffer of the other reader.
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // n <= 32.
    std::uint32_t u(unsigned n) {
        // Without this the shift below would be by 64, which is undefined for a 64-bit value.
        if (n == 0) return 0;
        const std::uint64_t w = window();
        if (n > bits_ - pos_) {
            // The bits that are there, then zeros, as a bit-wise read gives.
            pos_ = bits_;
            overrun_ = true;
        } else {
            pos_ += n;
        }
        return static_cast<std::uint32_t>(w >> (64 - n));
    }
    bool flag() { return u(1) != 0; }
    // Unsigned Exp-Golomb: z zeros, a one, then z more bits, giving 2^z - 1 plus those bits. For
    // 00101, zeros is 2, pos_ moves by 3, and the result is 3 + u(2) = 3 + 1 = 4.
    std::uint32_t ue() {
        const std::uint64_t w = window();
        // An all-zero window counts as 64, so the end of the data falls into the failure branch
        // below.
        const auto zeros = static_cast<unsigned>(std::countl_zero(w));
        // Up to 31 leading zeros, then the one, all before the end.
        if (zeros > 31 || zeros >= bits_ - pos_) {
            pos_ = std::min(bits_, pos_ + 32);
            overrun_ = true;
            return 0;
        }
        pos_ += zeros + 1;
        if (zeros == 0) return 0;
        // A suffix cut off by the end of the data is caught by u(), which sets the flag.
        return ((1u << zeros) - 1) + u(zeros);
    }
    // Maps ue() values 1, 2, 3, 4 to 1, -1, 2, -2. The largest value ue() can return is 2^32 - 2,
    // so both halves fit in 32 signed bits.
    std::int32_t se() {
        std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    void skip(unsigned n) {
        // Large skips mark a corrupt header: stop at the end at once.
        if (n > bits_ - pos_) {
            pos_ = bits_;
            overrun_ = true;
            return;
        }
        pos_ += n;
    }
    bool ok() const { return !overrun_; }

private:
    // Zero bytes after the payload, so the window may always read eight.
    static constexpr std::size_t kPadding = 8;

    // Writes the payload without its emulation-prevention bytes (a 3 after
    // two zeros that follow the last such byte) to rbsp_, a run at a time,
    // and returns its length. A parameter set of usual size is read from
    // the reader's own buffer.
    std::size_t Unescape(const std::uint8_t* payload, std::size_t size) {
        // Payloads of up to 504 bytes fit in inline_ with the padding; a longer one moves rbsp_ to
        // the heap before anything is written.
        if (size + kPadding > sizeof inline_) {
            heap_.resize(size + kPadding);
            rbsp_ = heap_.data();
        }
        std::size_t written = 0, copyFrom = 0, search = 0;
        while (const void* hit = std::memchr(payload + search, 3, size - search)) {
            const std::size_t three = static_cast<const std::uint8_t*>(hit) - payload;
            // Both zeros must lie after the last removed byte. In 00 00 03 00 00 03 01 both threes
            // go, leaving 00 00 00 00 01; in 00 00 03 00 03 the second stays, as only one zero
            // follows the first.
            if (three >= copyFrom + 2 && payload[three - 1] == 0 && payload[three - 2] == 0) {
                std::memcpy(rbsp_ + written, payload + copyFrom, three - copyFrom);
                written += three - copyFrom;
                copyFrom = three + 1;
            }
            search = three + 1;
            if (search >= size) break;
        }
        // Copies the tail after the last removed byte, which is empty when the payload ends in
        // that byte.
        std::memcpy(rbsp_ + written, payload + copyFrom, size - copyFrom);
        written += size - copyFrom;
        std::memset(rbsp_ + written, 0, kPadding);
        return written;
    }

    // The next 64 bits from the read position, most significant first, with
    // zeros from the end of the RBSP on (its stop bit among them).
    std::uint64_t window() const {
        // Cannot wrap, because every method that moves pos_ stops it at bits_.
        const std::size_t remaining = bits_ - pos_;
        if (remaining == 0) return 0;
        std::uint64_t w;
        // Copied rather than read through a pointer, since the byte position need not be aligned
        // for a 64-bit load.
        std::memcpy(&w, rbsp_ + pos_ / 8, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        // At least 57 bits of the RBSP, more than a value takes.
        w <<= pos_ % 8;
        // Clears everything from bits_ on, so the stop bit is never taken for data. With 5 bits
        // remaining the mask shifts by 59 and keeps the top five. The early return for 0 remaining
        // avoids a shift by 64.
        return remaining < 64 ? w & (~std::uint64_t{0} << (64 - remaining)) : w;
    }

    // Left uninitialised: Unescape fills what is read, and with no payload bits_ stays 0, so
    // window() returns before loading anything.
    std::uint8_t inline_[512];
    std::vector<std::uint8_t> heap_;  // a payload longer than inline_
    std::uint8_t* rbsp_ = inline_;
    // Readable bits, stop bit excluded. The reader relies on pos_ <= bits_ at all times.
    std::size_t bits_ = 0;
    std::size_t pos_ = 0;
    // Once set it is never cleared, so a single ok() at the end of a parse covers all reads before
    // it.
    bool overrun_ = false;
};

// Sample aspect ratios indexed by aspect_ratio_idc; entry 0 means unspecified.
constexpr unsigned kSarTable[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                       {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                       {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

void ReadAspectRatio(BitReader& br, StreamInfo& info) {
    if (!br.flag()) return;
    unsigned idc = br.u(8);
    // 255 announces an explicit width and height. Codes from 17 to 254 leave the ratio at 0:0, the
    // same as when the field is absent.
    if (idc == 255) {
        info.sarW = br.u(16);
        info.sarH = br.u(16);
    } else if (idc < 17) {
        info.sarW = kSarTable[idc][0];
        info.sarH = kSarTable[idc][1];
    }
}

// The start that both codecs' VUI share: aspect ratio, overscan, video
// signal type and chroma location.
void ReadVuiStart(BitReader& br, StreamInfo& info) {
    ReadAspectRatio(br, info);
    if (br.flag()) br.skip(1);
    if (br.flag()) {
        br.skip(4);
        if (br.flag()) br.skip(24);
    }
    if (br.flag()) {
        br.ue();
        br.ue();
    }
}

void SkipAvcHrd(BitReader& br) {
    // The count bounds the loop below, so it is checked before use; a valid HRD has at most 32
    // entries.
    unsigned count = br.ue() + 1;
    if (count > 32) {
        br.skip(1u << 30);  // invalid: fail the parse
        return;
    }
    br.skip(8);
    for (unsigned i = 0; i < count; ++i) {
        br.ue();
        br.ue();
        br.skip(1);
    }
    br.skip(20);
}

// Walks a scaling list without storing it. The values must still be followed, because a next scale
// of 0 ends the coded deltas and so decides how many bits the list takes.
void SkipScalingList(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int delta = br.se();
            if (delta < -128 || delta > 127) {
                br.skip(1u << 30);  // delta_scale out of its range: fail the parse
                return;
            }
            // With last = 8 and delta = -8 this gives 256 % 256 = 0, and no further deltas are
            // read. Adding 256 keeps the sum positive, given the delta range checked above and
            // last being at least 1.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

struct LevelDpb {
    unsigned level;
    unsigned maxDpbMbs;
};
// Keyed by the mfx level number, in which level 1b is 9.
constexpr LevelDpb kAvcLevels[] = {{9, 396},      {10, 396},     {11, 900},     {12, 2376},
                                   {13, 2376},    {20, 2376},    {21, 4752},    {22, 8100},
                                   {30, 8100},    {31, 18000},   {32, 20480},   {40, 32768},
                                   {41, 32768},   {42, 34816},   {50, 110400},  {51, 184320},
                                   {52, 184320},  {60, 696320},  {61, 696320},  {62, 696320}};

// Divides the level's macroblock budget by the picture size. At level 40, 1920x1088 is 120 * 68 =
// 8160 macroblocks, and 32768 / 8160 gives 4 pictures. An unknown level or an empty picture yields
// the maximum of 16.
unsigned AvcDpbFromLevel(unsigned level, unsigned widthMbs, unsigned heightMbs) {
    unsigned mbs = widthMbs * heightMbs;
    if (mbs == 0) return 16;
    for (const auto& entry : kAvcLevels)
        if (entry.level == level) return std::clamp(entry.maxDpbMbs / mbs, 1u, 16u);
    return 16;
}

// HEVC Annex A: MaxLumaPs per level (general_level_idc / 3 * 10 form).
unsigned HevcDpbFromLevel(unsigned levelIdc30, unsigned width, unsigned height) {
    struct {
        unsigned level;  // general_level_idc
        unsigned maxLumaPs;
    } static constexpr levels[] = {{30, 36864},    {60, 122880},   {63, 245760},   {90, 552960},
                                   {93, 983040},   {120, 2228224}, {123, 2228224}, {150, 8912896},
                                   {153, 8912896}, {156, 8912896}, {180, 35651584}, {183, 35651584},
                                   {186, 35651584}};
    unsigned maxLumaPs = 0;
    for (const auto& l : levels)
        if (l.level == levelIdc30) maxLumaPs = l.maxLumaPs;
    unsigned ps = width * height;
    if (maxLumaPs == 0 || ps == 0) return 16;
    constexpr unsigned maxDpbPicBuf = 6;
    unsigned size;
    // Smaller pictures earn more buffers. At level 120 the limit is 2228224 samples: 1280x720
    // (921600) is above a quarter but within half, so it gets 12, while 1920x1080 (2073600) is
    // above three quarters and gets 6.
    if (ps <= maxLumaPs / 4) size = maxDpbPicBuf * 4;
    else if (ps <= maxLumaPs / 2) size = maxDpbPicBuf * 2;
    else if (ps <= (3 * maxLumaPs) / 4) size = (maxDpbPicBuf * 4) / 3;
    else size = maxDpbPicBuf;
    // The quarter-size case yields 24, more than the 16 pictures allowed at most.
    return std::min(size, 16u);
}

// The crop window's four offsets, given in units of unitX by unitY samples;
// false when it leaves no picture.
bool ReadCropWindow(BitReader& br, unsigned unitX, unsigned unitY, StreamInfo& info) {
    // The offsets are stored before they are checked. Callers drop the whole StreamInfo on false,
    // so rejected values do not get out.
    info.cropLeft = br.ue() * unitX;
    info.cropRight = br.ue() * unitX;
    info.cropTop = br.ue() * unitY;
    info.cropBottom = br.ue() * unitY;
    return info.cropLeft + info.cropRight < info.codedWidth && info.cropTop + info.cropBottom < info.codedHeight;
}

// Reads fields strictly in syntax order; even those not kept must be consumed at their exact
// length, or everything after them is misread. Values that drive loops or sizes are range-checked
// as they are read, while truncation is left to the ok() test near the end.
std::optional<StreamInfo> ParseAvcSps(const std::uint8_t* nal, std::size_t size) {
    BitReader br(nal, size, 1);
    StreamInfo info;
    info.codec = Codec::AVC;
    unsigned profileIdc = br.u(8);
    unsigned constraints = br.u(8);
    unsigned levelIdc = br.u(8);
    if (br.ue() > 31) return std::nullopt;
    // Only these profiles code chroma format and bit depths. For the others the StreamInfo
    // defaults, 4:2:0 at 8 bits, hold.
    if (profileIdc == 100 || profileIdc == 110 || profileIdc == 122 || profileIdc == 244 || profileIdc == 44 ||
        profileIdc == 83 || profileIdc == 86 || profileIdc == 118 || profileIdc == 128 || profileIdc == 138 ||
        profileIdc == 139 || profileIdc == 134 || profileIdc == 135) {
        info.chromaFormat = br.ue();
        if (info.chromaFormat > 3) return std::nullopt;
        if (info.chromaFormat == 3) br.skip(1);
        info.bitDepthLuma = br.ue() + 8;
        info.bitDepthChroma = br.ue() + 8;
        if (info.bitDepthLuma > 14 || info.bitDepthChroma > 14) return std::nullopt;
        br.skip(1);
        if (br.flag()) {
            // 4:4:4 has four more 8x8 lists. The first six are 4x4 with 16 entries, the rest have
            // 64.
            int lists = info.chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (br.flag()) SkipScalingList(br, i < 6 ? 16 : 64);
        }
    }
    br.ue();  // log2_max_frame_num_minus4
    unsigned pocType = br.ue();
    // Each picture order count type has its own fields: type 0 one value, type 1 a flag, two
    // offsets and a cycle of offsets, type 2 none.
    if (pocType == 0) {
        br.ue();
    } else if (pocType == 1) {
        br.skip(1);
        br.se();
        br.se();
        unsigned cycle = br.ue();
        if (cycle > 255) return std::nullopt;
        for (unsigned i = 0; i < cycle; ++i) br.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    info.maxRefFrames = br.ue();
    br.skip(1);
    unsigned widthMbs = br.ue() + 1;
    unsigned heightMapUnits = br.ue() + 1;
    info.frameMbsOnly = br.flag();
    if (!info.frameMbsOnly) br.skip(1);
    br.skip(1);  // direct_8x8_inference_flag
    // When field coding is allowed, a map unit covers two macroblock rows, so the coded height
    // doubles.
    unsigned heightMbs = heightMapUnits * (info.frameMbsOnly ? 1 : 2);
    if (widthMbs > 1024 || heightMbs > 1024) return std::nullopt;
    info.codedWidth = widthMbs * 16;
    info.codedHeight = heightMbs * 16;
    if (br.flag()) {
        unsigned subW = info.chromaFormat == 1 || info.chromaFormat == 2 ? 2 : 1;
        unsigned subH = info.chromaFormat == 1 ? 2 : 1;
        unsigned unitX = info.chromaFormat == 0 ? 1 : subW;
        // Crop offsets count chroma samples, and pairs of rows again when fields are allowed. For
        // progressive 4:2:0 the unit is 2, so a bottom offset of 4 removes 8 rows and turns 1088
        // into 1080.
        unsigned unitY = (info.chromaFormat == 0 ? 1 : subH) * (info.frameMbsOnly ? 1 : 2);
        if (!ReadCropWindow(br, unitX, unitY, info)) return std::nullopt;
    }
    bool haveReorderLimit = false;
    unsigned maxDecFrameBuffering = 0;
    if (br.flag()) {  // VUI
        ReadVuiStart(br, info);
        if (br.flag()) {
            std::uint32_t units = br.u(32);
            std::uint32_t scale = br.u(32);
            br.skip(1);
            if (units != 0 && scale != 0) {
                info.frameRateN = scale;
                // H.264 counts two ticks per frame, hence the doubled denominator: 1001 units at a
                // scale of 60000 become 60000/2002, about 29.97 frames a second.
                info.frameRateD = 2 * units;
            }
        }
        bool nal = br.flag();
        if (nal) SkipAvcHrd(br);
        bool vcl = br.flag();
        if (vcl) SkipAvcHrd(br);
        // The low-delay flag is present only when at least one of the two HRD blocks was.
        if (nal || vcl) br.skip(1);
        br.skip(1);  // pic_struct_present_flag
        if (br.flag()) {
            br.skip(1);
            br.ue();
            br.ue();
            br.ue();
            br.ue();
            br.ue();  // max_num_reorder_frames
            maxDecFrameBuffering = br.ue();
            haveReorderLimit = true;
        }
    }
    // Has to come before the info is returned: reads past the end gave zeros, which look like
    // valid fields.
    if (!br.ok()) return std::nullopt;

    info.profile = profileIdc;
    // Moves constraint flags 0 to 5 from the top of their byte to bits 8 and up of the mfx
    // profile. Profile 66 with constraints 0xC0 becomes 0x42 | 0x300 = 0x342.
    for (unsigned n = 0; n < 6; ++n)
        if (constraints & (0x80u >> n)) info.profile |= 0x100u << n;
    info.level = levelIdc;
    // In these three profiles level 1b is coded as level 11 with constraint flag 3 set. This must
    // be settled before the table lookup below, as 1b allows 396 macroblocks and level 11 allows
    // 900.
    if (levelIdc == 11 && (constraints & 0x10) && (profileIdc == 66 || profileIdc == 77 || profileIdc == 88))
        info.level = MFX_LEVEL_AVC_1b;
    if (levelIdc == 9) info.level = MFX_LEVEL_AVC_1b;
    info.dpbSize = haveReorderLimit ? std::clamp(maxDecFrameBuffering, 1u, 16u)
                                    : AvcDpbFromLevel(info.level, widthMbs, heightMbs);
    // The buffer must at least hold the stream's own reference frames, even if the level or the
    // VUI gives a smaller number.
    info.dpbSize = std::max(info.dpbSize, std::min(info.maxRefFrames, 16u));
    return info;
}

// profile_tier_level(1, maxSubLayersMinus1)
void ReadProfileTierLevel(BitReader& br, unsigned maxSubLayersMinus1, unsigned* profile, unsigned* level) {
    br.skip(2);
    bool tier = br.flag();
    unsigned profileIdc = br.u(5);
    // This skip and the next three pass the compatibility flags, source flags and reserved bits.
    // With the 8 bits read before them they make up 88, the same length skipped per sub-layer
    // below.
    br.skip(32);
    br.skip(4);
    br.skip(43);
    br.skip(1);
    unsigned levelIdc = br.u(8);
    // All presence flags come before any sub-layer data, so they are collected first. Callers keep
    // maxSubLayersMinus1 to 6 or less, within the eight entries.
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.flag();
        levelPresent[i] = br.flag();
    }
    // If there are sub-layers, the flag pairs are padded to eight. With two sub-layers, two pairs
    // are read and six skipped.
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i) br.skip(2);
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) br.skip(88);
        if (levelPresent[i]) br.skip(8);
    }
    if (profile) *profile = profileIdc;
    // A general_level_idc of 120 becomes 40, the mfx form. The tier flag sits above the low eight
    // bits, so masking with 0xFF gives the plain level back.
    if (level) *level = levelIdc / 3 + (tier ? MFX_TIER_HEVC_HIGH : 0);
}

void SkipHevcScalingListData(BitReader& br) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has just matrices 0 and 3, hence the step of three.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!br.flag()) {
                br.ue();
            } else {
                // Gives 16 coefficients for the smallest size and 64 for the other three; the two
                // largest carry a separate DC value first.
                int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
                if (sizeId > 1) br.se();
                for (int i = 0; i < coefs && br.ok(); ++i) br.se();
            }
        }
    }
}

// The HEVC counterpart of ParseAvcSps, with a two-byte NAL header. It follows the same scheme of
// bounding loop counts on the spot and testing for truncation at the end.
std::optional<StreamInfo> ParseHevcSps(const std::uint8_t* nal, std::size_t size) {
    BitReader br(nal, size, 2);
    StreamInfo info;
    info.codec = Codec::HEVC;
    br.skip(4);
    unsigned maxSubLayersMinus1 = br.u(3);
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    br.skip(1);
    unsigned generalLevelIdc = 0;
    {
        unsigned profile = 0, level = 0;
        ReadProfileTierLevel(br, maxSubLayersMinus1, &profile, &level);
        info.profile = profile;
        info.level = level;
        generalLevelIdc = (level & 0xFF) * 3;
    }
    if (br.ue() > 15) return std::nullopt;
    info.chromaFormat = br.ue();
    if (info.chromaFormat > 3) return std::nullopt;
    if (info.chromaFormat == 3) br.skip(1);
    info.codedWidth = br.ue();
    info.codedHeight = br.ue();
    if (info.codedWidth == 0 || info.codedHeight == 0 || info.codedWidth > 16888 || info.codedHeight > 16888)
        return std::nullopt;
    if (br.flag()) {
        unsigned subW = info.chromaFormat == 1 || info.chromaFormat == 2 ? 2 : 1;
        unsigned subH = info.chromaFormat == 1 ? 2 : 1;
        if (!ReadCropWindow(br, subW, subH, info)) return std::nullopt;
    }
    info.bitDepthLuma = br.ue() + 8;
    info.bitDepthChroma = br.ue() + 8;
    if (info.bitDepthLuma > 16 || info.bitDepthChroma > 16) return std::nullopt;
    unsigned log2MaxPocLsb = br.ue() + 4;
    if (log2MaxPocLsb > 16) return std::nullopt;
    bool orderingInfo = br.flag();
    unsigned maxDecPicBuffering = 1;
    // Without per-layer information only the highest sub-layer is coded, so the loop runs once.
    // Either way the last value kept is that of the highest sub-layer.
    for (unsigned i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        maxDecPicBuffering = br.ue() + 1;
        br.ue();
        br.ue();
    }
    info.dpbSize = std::clamp(maxDecPicBuffering, 1u, 16u);
    unsigned log2MinCb = br.ue() + 3;
    unsigned log2DiffCb = br.ue();
    br.ue();
    br.ue();
    br.ue();
    br.ue();
    if (log2MinCb > 6 || log2DiffCb > 6) return std::nullopt;
    // The second flag exists only if the first is set; the short-circuit keeps it from being read
    // otherwise.
    if (br.flag() && br.flag()) SkipHevcScalingListData(br);
    br.skip(2);  // amp, sao
    if (br.flag()) {
        br.skip(8);
        br.ue();
        br.ue();
        br.skip(1);
    }
    unsigned numSets = br.ue();
    if (numSets > 64) return std::nullopt;
    // Sizes of the short-term reference picture sets read so far. A predicted set has no length of
    // its own: its flag count follows from the set before it.
    std::vector<unsigned> numDeltaPocs(numSets, 0);
    for (unsigned idx = 0; idx < numSets && br.ok(); ++idx) {
        bool interPred = idx != 0 && br.flag();
        if (interPred) {
            br.skip(1);
            br.ue();
            unsigned ref = idx - 1;
            unsigned count = 0;
            // Reads one entry more than the reference set holds, and the second flag only if the
            // first is 0. After a set of 3, the bits 1, 01, 00, 1 give four entries, of which
            // three count.
            for (unsigned j = 0; j <= numDeltaPocs[ref]; ++j) {
                bool used = br.flag();
                bool useDelta = used || br.flag();
                if (useDelta) ++count;
            }
            numDeltaPocs[idx] = count;
        } else {
            unsigned neg = br.ue();
            unsigned pos = br.ue();
            if (neg > 16 || pos > 16) return std::nullopt;
            for (unsigned j = 0; j < neg + pos; ++j) {
                br.ue();
                br.skip(1);
            }
            numDeltaPocs[idx] = neg + pos;
        }
    }
    if (br.flag()) {
        unsigned lt = br.ue();
        if (lt > 32) return std::nullopt;
        // Each long-term entry is a picture order count of log2MaxPocLsb bits and one flag.
        for (unsigned i = 0; i < lt; ++i) br.skip(log2MaxPocLsb + 1);
    }
    br.skip(2);  // temporal mvp, strong intra smoothing
    if (br.flag()) {  // VUI, as far as aspect ratio and timing
        ReadVuiStart(br, info);
        br.skip(3);
        // The default display window is read past, not added to the crop.
        if (br.flag()) {
            br.ue();
            br.ue();
            br.ue();
            br.ue();
        }
        if (br.flag()) {
            std::uint32_t units = br.u(32);
            std::uint32_t scale = br.u(32);
            if (units != 0 && scale != 0) {
                info.frameRateN = scale;
                // No doubling here, unlike H.264: an HEVC tick stands for one picture, so
                // 60000/1001 is about 59.94.
                info.frameRateD = units;
            }
        }
    }
    if (!br.ok()) return std::nullopt;
    if (info.dpbSize == 0) info.dpbSize = HevcDpbFromLevel(generalLevelIdc, info.codedWidth, info.codedHeight);
    return info;
}

// A syntax check that keeps nothing. It stops before the optional fields at the end of the PPS, so
// ok() speaks for the fields up to there.
bool ParseAvcPps(const std::uint8_t* nal, std::size_t size) {
    BitReader br(nal, size, 1);
    if (br.ue() > 255 || br.ue() > 31) return false;
    br.skip(2);
    unsigned groups = br.ue() + 1;
    if (groups > 8) return false;
    // With several slice groups the map type decides what follows: run lengths for 0, rectangles
    // for all groups but the last for 2, a change rate for 3 to 5, one group number per map unit
    // for 6. Type 1 adds nothing.
    if (groups > 1) {
        unsigned type = br.ue();
        if (type == 0) {
            for (unsigned i = 0; i < groups; ++i) br.ue();
        } else if (type == 2) {
            for (unsigned i = 0; i + 1 < groups; ++i) {
                br.ue();
                br.ue();
            }
        } else if (type >= 3 && type <= 5) {
            br.skip(1);
            br.ue();
        } else if (type == 6) {
            unsigned units = br.ue() + 1;
            // Bits needed for a group number: five groups take 3, as 4 < 5 <= 8.
            unsigned bits = 0;
            while ((1u << bits) < groups) ++bits;
            if (units > 139264) return false;
            for (unsigned i = 0; i < units && br.ok(); ++i) br.skip(bits);
        } else if (type > 6) {
            return false;
        }
    }
    if (br.ue() > 31 || br.ue() > 31) return false;
    br.skip(3);
    br.se();
    br.se();
    br.se();
    br.skip(3);
    return br.ok();
}

// Checks the HEVC PPS up to the flags before the tile layout; what comes after is not read.
bool ParseHevcPps(const std::uint8_t* nal, std::size_t size) {
    BitReader br(nal, size, 2);
    if (br.ue() > 63 || br.ue() > 15) return false;
    br.skip(7);
    br.ue();
    br.ue();
    br.se();
    br.skip(2);
    if (br.flag()) br.ue();
    br.se();
    br.se();
    br.skip(4);
    return br.ok();
}

}  // namespace

std::optional<Nal> NextNal(const std::uint8_t* data, std::size_t size, std::size_t from) {
    // Returns the position of the next 00 00 01 at or after pos, or size if there is none. It
    // searches for the 1 and then looks back at the two bytes before it, which starting at pos + 2
    // keeps in range.
    auto findCode = [&](std::size_t pos) -> std::size_t {
        while (pos + 3 <= size) {
            const void* hit = std::memchr(data + pos + 2, 1, size - pos - 2);
            if (!hit) return size;
            std::size_t one = static_cast<const std::uint8_t*>(hit) - data;
            if (data[one - 1] == 0 && data[one - 2] == 0) return one - 2;
            pos = one - 1;
        }
        return size;
    };
    std::size_t code = findCode(from);
    if (code >= size) return std::nullopt;
    Nal nal;
    // The extra leading zero is taken only if it is not before `from`. In 00 00 00 01 67 42 00 00
    // 00 01 68 the first unit has begin 0, header 4 and end 6; a search from 6 finds the code at 7
    // and sets begin to 6.
    nal.begin = code > from && data[code - 1] == 0 ? code - 1 : code;
    nal.header = code + 3;
    std::size_t next = findCode(nal.header);
    nal.ended = next < size;
    std::size_t end = nal.ended ? next : size;
    // Zeros are trimmed only when a start code follows. At the end of the data they stay, as what
    // comes next is not known.
    if (nal.ended)
        while (end > nal.header && data[end - 1] == 0) --end;
    nal.end = std::max(end, nal.header);
    return nal;
}

// For H.264 with 10 bytes ending in 00 00 00 01, the base skip is 7. The loop finds the code at 7,
// sees the zero at 6 and returns 6, so the four-byte code stays whole.
std::size_t SkippableWithoutHeader(Codec codec, const std::uint8_t* data, std::size_t size) {
    const std::size_t headerBytes = codec == Codec::AVC ? 1 : 2;
    const std::size_t skip = size > 3 ? size - 3 : 0;
    // A start code at `code` is unfinished when code + 3 + headerBytes > size.
    for (std::size_t code = size > 2 + headerBytes ? size - 2 - headerBytes : 0; code + 3 <= size; ++code)
        if (data[code] == 0 && data[code + 1] == 0 && data[code + 2] == 1)
            return std::min(skip, code > 0 && data[code - 1] == 0 ? code - 1 : code);
    return skip;
}

// The type is the low five bits in H.264 (0x67 gives 7) and the six bits below the top one in HEVC
// (0x42 gives 33).
int NalType(Codec codec, const std::uint8_t* header) {
    return codec == Codec::AVC ? (header[0] & 0x1F) : ((header[0] >> 1) & 0x3F);
}

bool IsVcl(Codec codec, int type) {
    return codec == Codec::AVC ? (type >= 1 && type <= 5) : (type >= 0 && type <= 31);
}

bool IsSequenceHeader(Codec codec, int type) {
    return codec == Codec::AVC ? type == 7 : (type == 32 || type == 33);
}

bool IsSps(Codec codec, int type) { return codec == Codec::AVC ? type == 7 : type == 33; }

bool IsParameterSet(Codec codec, int type) {
    return codec == Codec::AVC ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

std::optional<StreamInfo> ParseSps(Codec codec, const std::uint8_t* nal, std::size_t size) {
    if (size < (codec == Codec::AVC ? 4u : 4u)) return std::nullopt;
    return codec == Codec::AVC ? ParseAvcSps(nal, size) : ParseHevcSps(nal, size);
}

bool ParsePps(Codec codec, const std::uint8_t* nal, std::size_t size) {
    if (size < 2) return false;
    return codec == Codec::AVC ? ParseAvcPps(nal, size) : ParseHevcPps(nal, size);
}

bool ParseVps(const std::uint8_t* nal, std::size_t size) {
    BitReader br(nal, size, 2);
    br.skip(4 + 2);
    br.skip(6);
    unsigned maxSubLayersMinus1 = br.u(3);
    br.skip(1);
    // The 16 bits after the sub-layer fields are fixed at 0xFFFF in a VPS, so a mismatch marks a
    // damaged unit. The sub-layer limit also protects the arrays in ReadProfileTierLevel.
    if (br.u(16) != 0xFFFF || maxSubLayersMinus1 > 6) return false;
    ReadProfileTierLevel(br, maxSubLayersMinus1, nullptr, nullptr);
    bool orderingInfo = br.flag();
    for (unsigned i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        br.ue();
        br.ue();
        br.ue();
    }
    return br.ok();
}

unsigned DpbSizeFromLevel(Codec codec, unsigned level, unsigned width, unsigned height) {
    // Rounds up to whole macroblocks: a height of 1080 gives 68 rows.
    if (codec == Codec::AVC) return AvcDpbFromLevel(level, (width + 15) / 16, (height + 15) / 16);
    return HevcDpbFromLevel((level & 0xFF) * 3, width, height);
}

// A unit that can open a picture ends the access unit only once a slice has been seen. Parameter
// sets and SEI in front of the first slice therefore belong to it, while the same units after a
// slice belong to the next picture.
AccessUnitScan ScanAccessUnit(Codec codec, const std::uint8_t* data, std::size_t size, bool endIsBoundary) {
    AccessUnitScan scan;
    bool sawVcl = false;
    const std::size_t headerBytes = codec == Codec::AVC ? 1 : 2;
    std::size_t from = 0;
    while (auto nal = NextNal(data, size, from)) {
        // The first slice-header byte tells whether a slice starts a picture.
        if (nal->header + headerBytes + 1 > size) break;
        const std::uint8_t* h = data + nal->header;
        int type = NalType(codec, h);
        bool startsUnit;
        if (codec == Codec::AVC) {
            // The slice header starts with first_mb_in_slice in Exp-Golomb form. Zero is coded as
            // a single 1 bit, so a set top bit means the slice begins a picture.
            if (type == 1 || type == 2 || type == 5) startsUnit = (h[1] & 0x80) != 0;
            else startsUnit = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
        } else {
            // The layer id spans the two header bytes. Units of higher layers never start an
            // access unit here.
            unsigned layer = ((h[0] & 1u) << 5) | (h[1] >> 3);
            if (layer != 0) startsUnit = false;
            else if (type <= 31) startsUnit = (h[2] & 0x80) != 0;
            else startsUnit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                              (type >= 48 && type <= 55);
        }
        if (sawVcl && startsUnit) {
            scan.complete = true;
            scan.end = nal->begin;
            return scan;
        }
        if (IsVcl(codec, type)) sawVcl = true;
        from = nal->end;
    }
    // If more data may come, the last picture could still gain slices, so it is reported complete
    // only when the caller says that the end is a boundary.
    if (sawVcl && endIsBoundary) {
        scan.complete = true;
        scan.end = size;
    }
    return scan;
}

namespace {
// Parses an SPS again only if its codec or bytes differ from the memo. A failed parse is
// remembered too, as an empty info.
std::optional<StreamInfo> ParseSpsOnce(Codec codec, const std::uint8_t* nal, std::size_t size, SpsMemo* memo) {
    if (!memo) return ParseSps(codec, nal, size);
    if (!memo->valid || memo->codec != codec || memo->bytes.size() != size ||
        !std::equal(nal, nal + size, memo->bytes.begin())) {
        // Cleared first, so that an exception while copying or parsing cannot leave new bytes
        // paired with the old info.
        memo->valid = false;
        memo->bytes.assign(nal, nal + size);
        memo->info = ParseSps(codec, nal, size);
        memo->codec = codec;
        memo->valid = true;
    }
    return memo->info;
}
}  // namespace

HeaderScan FindHeaders(Codec codec, const std::uint8_t* data, std::size_t size, bool endIsBoundary, SpsMemo* memo) {
    HeaderScan scan;
    bool foundAny = false;
    // H.264 has no VPS, so that condition starts out met.
    bool haveVps = codec == Codec::AVC, havePps = false;
    std::optional<StreamInfo> info;
    std::size_t from = 0;
    while (auto nal = NextNal(data, size, from)) {
        from = nal->end;
        const std::size_t headerBytes = codec == Codec::AVC ? 1 : 2;
        if (nal->header + headerBytes > size) break;
        int type = NalType(codec, data + nal->header);
        if (!IsParameterSet(codec, type)) continue;
        if (!foundAny) {
            foundAny = true;
            scan.first = nal->begin;
        }
        // An unended unit might parse although it is cut short, so it is not tried. foundAny is
        // already set, which makes the result Incomplete and not NotFound.
        if (!nal->ended && !endIsBoundary) break;  // the last one may go on in the next data
        const std::uint8_t* p = data + nal->header;
        std::size_t n = nal->end - nal->header;
        if (IsSps(codec, type)) {
            // The first SPS that parses is kept; a broken one leaves info empty, so a later one
            // gets its turn and replaces the position.
            if (!info) {
                info = ParseSpsOnce(codec, p, n, memo);
                scan.spsAt = nal->header;
                scan.spsSize = n;
            }
        } else if (codec == Codec::HEVC && type == 32) {
            haveVps = haveVps || ParseVps(p, n);
        } else {
            havePps = havePps || ParsePps(codec, p, n);
        }
        // Tested after each parameter set, so their order does not matter and the scan ends as
        // soon as the needed kinds have parsed.
        if (info && haveVps && havePps) {
            scan.result = HeaderScan::Complete;
            scan.info = *info;
            return scan;
        }
    }
    scan.result = foundAny ? HeaderScan::Incomplete : HeaderScan::NotFound;
    return scan;
}

}  // namespace qsemu::detail
