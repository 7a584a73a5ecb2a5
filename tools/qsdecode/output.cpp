#include "output.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/md5.h>
}

namespace qsdecode {

std::vector<std::uint8_t> PackNv12(const Nv12View& picture) {
    const std::size_t width = picture.width;
    const std::size_t uvWidth = (width + 1) / 2 * 2;
    const std::size_t height = picture.height;
    const std::size_t uvHeight = height / 2;
    std::vector<std::uint8_t> packed(width * height + uvWidth * uvHeight);
    std::uint8_t* out = packed.data();
    for (std::size_t row = 0; row < height; ++row, out += width)
        std::memcpy(out, picture.y + row * picture.pitch, width);
    for (std::size_t row = 0; row < uvHeight; ++row, out += uvWidth)
        std::memcpy(out, picture.uv + row * picture.pitch, uvWidth);
    return packed;
}

std::string FrameMd5Line(std::uint64_t index, const std::vector<std::uint8_t>& packed) {
    std::uint8_t digest[16];
    av_md5_sum(digest, packed.data(), packed.size());
    char line[128];
    // The field widths of FFmpeg's framehash muxer: stream, dts, pts, duration, size, hash.
    int length = std::snprintf(line, sizeof line, "0, %10" PRIu64 ", %10" PRIu64 ", %8d, %8zu, ",
                               index, index, 1, packed.size());
    for (std::uint8_t byte : digest)
        length += std::snprintf(line + length, sizeof line - length, "%02x", byte);
    return std::string(line, length);
}

PictureWriter::PictureWriter(const std::string& path, FileFormat format) : path_(path), format_(format) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    ownsFile_ = true;
}

PictureWriter::~PictureWriter() {
    if (ownsFile_ && file_)
        std::fclose(file_);
}

void PictureWriter::Write(const std::vector<std::uint8_t>& packed, std::uint32_t width,
                          std::uint32_t height) {
    const std::uint8_t* bytes = packed.data();
    std::size_t size = packed.size();
    if (format_ == FileFormat::Y4m) {
        if (!headerWritten_) {
            std::fprintf(file_, "YUV4MPEG2 W%u H%u F%d:%d Ip A%d:%d C%s\n", width, height, y4m_.rateNum,
                         y4m_.rateDen, y4m_.sarNum, y4m_.sarDen, y4m_.chroma.c_str());
            headerWritten_ = true;
            width_ = width;
            height_ = height;
        } else if (width != width_ || height != height_) {
            throw std::runtime_error("the picture size changed from " + std::to_string(width_) + "x" +
                                     std::to_string(height_) + " to " + std::to_string(width) + "x" +
                                     std::to_string(height) + ", which a Y4M file cannot hold");
        }
        const std::size_t lumaSize = std::size_t(width) * height;
        const std::size_t pairs = (width + 1) / 2;
        const std::size_t rows = height / 2;
        planar_.resize(lumaSize + 2 * pairs * rows);
        std::memcpy(planar_.data(), packed.data(), lumaSize);
        const std::uint8_t* uv = packed.data() + lumaSize;
        std::uint8_t* u = planar_.data() + lumaSize;
        std::uint8_t* v = u + pairs * rows;
        for (std::size_t i = 0; i < pairs * rows; ++i) {
            u[i] = uv[2 * i];
            v[i] = uv[2 * i + 1];
        }
        std::fputs("FRAME\n", file_);
        bytes = planar_.data();
        size = planar_.size();
    }
    if (std::fwrite(bytes, 1, size, file_) != size)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

void PictureWriter::Close() {
    bool failed = std::fflush(file_) != 0;
    if (ownsFile_) {
        failed = std::fclose(file_) != 0 || failed;
        file_ = nullptr;
    }
    if (failed)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace qsdecode
