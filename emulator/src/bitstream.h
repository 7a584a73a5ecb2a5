// Elementary-stream parsing for the emulated runtime: NAL units, access-unit
// boundaries and the sequence and picture headers of H.264 and HEVC, as far
// as DecodeHeader and the surface arithmetic need them. Decoding itself is
// libavcodec's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qsemu::detail {

enum class Codec { AVC, HEVC };

struct Nal {
    std::size_t begin = 0;    // first byte of its start code (a 4-byte code's leading zero included)
    std::size_t header = 0;   // first byte of the NAL header
    std::size_t end = 0;      // one past its last byte (zero bytes before the next start code excluded)
    bool ended = false;       // a start code follows it in the data
};
// The NAL unit whose start code is at or after `from`, if any. To go on to
// the next one, pass this one's `end`: only zero bytes lie between it and the
// next start code, so the unit's bytes are not searched a second time.
std::optional<Nal> NextNal(const std::uint8_t* data, std::size_t size, std::size_t from);

// How far a search that found no header may move the pointer: to the last
// 3 bytes (they may begin a start code), and not past a start code whose NAL
// header has not fully arrived (a 4-byte code's leading zero included), so
// that the unit it begins is found once the next data is there.
std::size_t SkippableWithoutHeader(Codec codec, const std::uint8_t* data, std::size_t size);

int NalType(Codec codec, const std::uint8_t* header);
bool IsVcl(Codec codec, int type);
bool IsSequenceHeader(Codec codec, int type);  // AVC SPS; HEVC VPS or SPS
bool IsSps(Codec codec, int type);
bool IsParameterSet(Codec codec, int type);    // AVC SPS/PPS; HEVC VPS/SPS/PPS

// What the stream's sequence header says, in the units the runtime reports.
struct StreamInfo {
    Codec codec = Codec::AVC;
    unsigned codedWidth = 0;   // luma samples decoded (whole macroblocks / coding blocks)
    unsigned codedHeight = 0;
    unsigned cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // luma samples
    unsigned chromaFormat = 1;  // chroma_format_idc
    unsigned bitDepthLuma = 8, bitDepthChroma = 8;
    bool frameMbsOnly = true;
    unsigned profile = 0;  // mfx CodecProfile
    unsigned level = 0;    // mfx CodecLevel
    std::uint32_t frameRateN = 0, frameRateD = 0;
    unsigned sarW = 0, sarH = 0;
    unsigned dpbSize = 16;  // pictures a conforming decoder may hold
    unsigned maxRefFrames = 0;
};

// Parses one sequence parameter set NAL unit (header included, `size` bytes).
std::optional<StreamInfo> ParseSps(Codec codec, const std::uint8_t* nal, std::size_t size);
// True when the PPS or VPS NAL unit parses (syntax only).
bool ParsePps(Codec codec, const std::uint8_t* nal, std::size_t size);
bool ParseVps(const std::uint8_t* nal, std::size_t size);

// The DPB size a level allows for a picture size, for callers without a
// parsed header. `level` is the mfx CodecLevel.
unsigned DpbSizeFromLevel(Codec codec, unsigned level, unsigned width, unsigned height);

// Access-unit split. `end` is where the first access unit of the data ends
// (the start of the next one, or the end of the data when `endIsBoundary`).
struct AccessUnitScan {
    bool complete = false;
    std::size_t end = 0;
};
AccessUnitScan ScanAccessUnit(Codec codec, const std::uint8_t* data, std::size_t size, bool endIsBoundary);

// Header search for DecodeHeader.
struct HeaderScan {
    enum Result { NotFound, Incomplete, Complete } result = NotFound;
    std::size_t first = 0;        // begin of the first parameter-set NAL unit found
    StreamInfo info;              // when Complete
    std::size_t spsAt = 0;        // where the SPS NAL unit's bytes lie in the data, when Complete
    std::size_t spsSize = 0;
};
// The sequence header FindHeaders read last and what it said: while a
// header is incomplete, every call reads the same one again.
struct SpsMemo {
    bool valid = false;
    Codec codec = Codec::AVC;
    std::vector<std::uint8_t> bytes;
    std::optional<StreamInfo> info;
};
HeaderScan FindHeaders(Codec codec, const std::uint8_t* data, std::size_t size, bool endIsBoundary,
                       SpsMemo* memo = nullptr);

}  // namespace qsemu::detail
