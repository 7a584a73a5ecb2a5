// The tiny test streams of the fault sweep and the concurrency stress, cut
// into access units, with FFmpeg's MD5 of every picture.
#pragma once

#include "qstest/bytes.h"
#include "qstest/picture.h"
#include "qstest/units.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qsrel {

struct TinyStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::size_t>> units;  // (offset, size), headers in the first
    std::vector<std::string> md5s;                           // display order
};

// One of the streams made for these groups, by name ("avc_tiny", "hevc_640x360", ...).
inline TinyStream LoadStream(const std::string& name) {
    const bool hevc = name.rfind("hevc", 0) == 0;
    const std::string base = std::string(QS_RELIABILITY_STREAMS) + "/" + name;
    TinyStream t;
    t.bytes = qstest::ReadFile(base + (hevc ? ".265" : ".264"));
    t.units = qstest::AccessUnits(t.bytes, hevc);
    t.md5s = qstest::ReadFrameMd5s(base + ".md5");
    return t;
}

inline TinyStream LoadTiny(bool hevc) { return LoadStream(hevc ? "hevc_tiny" : "avc_tiny"); }

using qstest::PictureMd5;

}  // namespace qsrel
