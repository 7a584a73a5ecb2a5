// The tiny test streams of the fault sweep and the concurrency stress, cut
// into access units, with FFmpeg's MD5 of every picture.
#pragma once

#include <orvane_quicksync_host.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qsrel {

struct TinyStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::size_t>> units;  // (offset, size), headers in the first
    std::vector<std::string> md5s;                           // display order
};

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One slice per picture: a unit starts at the first NAL unit after a slice.
inline std::vector<std::pair<std::size_t, std::size_t>> CutUnits(const std::vector<std::uint8_t>& s, bool hevc) {
    std::vector<std::size_t> starts{0};
    bool previousSlice = false;
    for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const std::size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
            const unsigned type = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
            if (previousSlice && start != starts.back()) starts.push_back(start);
            previousSlice = hevc ? type < 32 : (type == 1 || type == 5);
            i += 2;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(starts[k], end - starts[k]);
    }
    return units;
}

// One of the streams made for these groups, by name ("avc_tiny", "hevc_640x360", ...).
inline TinyStream LoadStream(const std::string& name) {
    const bool hevc = name.rfind("hevc", 0) == 0;
    const std::string base = std::string(QS_RELIABILITY_STREAMS) + "/" + name;
    TinyStream t;
    t.bytes = ReadBytes(base + (hevc ? ".265" : ".264"));
    t.units = CutUnits(t.bytes, hevc);
    std::ifstream md5(base + ".md5");
    for (std::string line; std::getline(md5, line);) {
        if (!line.empty() && line[0] != '#') t.md5s.push_back(line.substr(line.rfind(' ') + 1));
    }
    return t;
}

inline TinyStream LoadTiny(bool hevc) { return LoadStream(hevc ? "hevc_tiny" : "avc_tiny"); }

// MD5 of the visible picture packed as FFmpeg's rawvideo nv12.
inline std::string PictureMd5(const OutputFrame& f) {
    AVMD5* ctx = av_md5_alloc();
    av_md5_init(ctx);
    for (std::uint32_t r = 0; r < f.height; ++r) av_md5_update(ctx, f.plane0 + std::ptrdiff_t(r) * f.pitch0, f.width);
    for (std::uint32_t r = 0; r < (f.height + 1) / 2; ++r)
        av_md5_update(ctx, f.plane1 + std::ptrdiff_t(r) * f.pitch1, (f.width + 1) & ~1u);
    std::uint8_t sum[16];
    av_md5_final(ctx, sum);
    av_free(ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

}  // namespace qsrel
