// Small elementary streams for the decode and queue tests, made with ffmpeg
// (libx264, libx265) at build time by tests/streams/make-streams.sh (its
// unit_* streams, where the exact commands are) and read once per run.
#pragma once

#include "qstest/bytes.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace qstest {

// A stream of the unit tests' stream folder. A program without it stops
// at start-up with the reason: every test of it would fail for that one.
inline const Bytes& UnitStream(const std::string& file) {
    static std::map<std::string, Bytes> streams;
    Bytes& bytes = streams[file];
    if (bytes.empty()) bytes = ReadFile(std::string(QS_UNIT_STREAMS) + "/" + file);
    if (bytes.empty()) {
        std::fprintf(stderr, "missing test stream %s/%s (made by tests/streams/make-streams.sh)\n", QS_UNIT_STREAMS,
                     file.c_str());
        std::abort();
    }
    return bytes;
}

// 96x64 testsrc, 6 pictures, I and P only.
inline const Bytes& kAvcIntraPredicted = UnitStream("unit_avc_ip.264");
// The stream above with the crop window moved to 8,4 (88x60).
inline const Bytes& kAvcCropTopLeft = UnitStream("unit_avc_crop_tl.264");
// 96x64 testsrc, 8 pictures with B-frames.
inline const Bytes& kAvcBFrames = UnitStream("unit_avc_bframes.264");
// 1920x1080 gray, 3 pictures.
inline const Bytes& kAvc1080 = UnitStream("unit_avc_1080.264");
// 64x64 testsrc, 4 pictures, HEVC.
inline const Bytes& kHevc = UnitStream("unit_hevc.265");

}  // namespace qstest
