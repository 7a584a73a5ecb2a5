// Annex B streams cut at their NAL units and access units, for H.264 and
// HEVC alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qstest {

// (offset, size) of a piece of a stream.
using Span = std::pair<std::size_t, std::size_t>;

// Offsets of the stream's NAL units: where each start code begins, its
// leading zero byte included (00 00 00 01 as well as 00 00 01). A start
// code with no header byte after it is not one.
std::vector<std::size_t> NalStarts(const std::vector<std::uint8_t>& stream);

// The NAL unit type of the unit whose start code begins at `start`.
unsigned NalType(const std::vector<std::uint8_t>& stream, std::size_t start, bool hevc);
// A coded slice (the VCL types): H.264 types 1 and 5, HEVC types below 32.
bool IsSlice(unsigned type, bool hevc);

// The access units of a stream with one slice per picture: a unit begins at
// the first NAL unit after a slice, so the first holds the parameter sets
// with the first picture. Together they cover the stream from byte 0.
std::vector<Span> AccessUnits(const std::vector<std::uint8_t>& stream, bool hevc);

// Offset of the first slice's start code (the stream's size when it has
// none): everything before it is the headers.
std::size_t FirstSlice(const std::vector<std::uint8_t>& stream, bool hevc);

}  // namespace qstest
