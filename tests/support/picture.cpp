/*
 * Walks the visible rows of an NV12 picture, luma before chroma, and either hashes them or packs
 * them into one buffer. Both paths share one row walker, so the bytes summed are the bytes
 * VisiblePicture returns, and row padding enters neither.
 */
#include "qstest/picture.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <memory>

namespace qstest {

namespace {

// Calls `row(pointer, bytes)` for every row of the visible picture, in
// FFmpeg's order.
template <typename Row>
void ForEachRow(const std::uint8_t* y, std::ptrdiff_t yPitch, const std::uint8_t* uv, std::ptrdiff_t uvPitch,
                std::uint32_t width, std::uint32_t height, Row row) {
    for (std::uint32_t r = 0; r < height; ++r) row(y + static_cast<std::ptrdiff_t>(r) * yPitch, width);
    // Chroma pairs take two bytes, so an odd width rounds up: 5 gives 6, 160 stays 160.
    const std::uint32_t chromaBytes = (width + 1) & ~1u;
    for (std::uint32_t r = 0; r < height / 2; ++r) row(uv + static_cast<std::ptrdiff_t>(r) * uvPitch, chromaBytes);
}

}  // namespace

std::string Nv12Md5(const std::uint8_t* y, std::ptrdiff_t yPitch, const std::uint8_t* uv, std::ptrdiff_t uvPitch,
                    std::uint32_t width, std::uint32_t height) {
    const std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), av_free);
    av_md5_init(md5.get());
    ForEachRow(y, yPitch, uv, uvPitch, width, height,
               [&](const std::uint8_t* p, std::uint32_t n) { av_md5_update(md5.get(), p, n); });
    std::uint8_t digest[16];
    av_md5_final(md5.get(), digest);
    char hex[33];
    // Each call writes two digits and a terminator that the next one overwrites; the last, at i =
    // 15, ends at hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string PictureMd5(const OutputFrame& f) {
    return Nv12Md5(f.plane0, f.pitch0, f.plane1, f.pitch1, f.width, f.height);
}

std::vector<std::uint8_t> VisiblePicture(const OutputFrame& f) {
    std::vector<std::uint8_t> picture;
    ForEachRow(f.plane0, f.pitch0, f.plane1, f.pitch1, f.width, f.height,
               [&](const std::uint8_t* p, std::uint32_t n) { picture.insert(picture.end(), p, p + n); });
    return picture;
}

}  // namespace qstest
