// Files of bytes and of FFmpeg's per-picture checksums.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qstest {

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other.
Bytes Cat(std::initializer_list<Bytes> parts);

// The whole file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// False when the file cannot be written completely.
bool WriteFile(const std::string& path, const Bytes& bytes);

// The checksum column of `ffmpeg -f framemd5` output, one per picture in
// output order; the '#' header lines are skipped. Empty when the file
// cannot be read.
std::vector<std::string> ReadFrameMd5s(const std::string& path);

}  // namespace qstest
