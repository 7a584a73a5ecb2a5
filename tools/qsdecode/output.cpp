/*
 * Repacks decoder pictures into tightly packed buffers and turns those into framemd5 text lines or
 * an output file. PackNv12 strips the row padding, and its result is the input InLayout and
 * PictureWriter::Write expect. Write converts each picture with InLayout, then either appends it
 * to the file or feeds it to a running MD5. Y4M parameters must be set before the first Write, and
 * Close must follow the last one, because it writes the MD5 line and reports errors from the final
 * flush.
 */
#include "output.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
}

namespace qsdecode {

std::vector<std::uint8_t> PackNv12(const Nv12View& picture) {
    const std::size_t width = picture.width;
    // An odd width still needs a whole U/V pair for its last column: width 5 gives 6 bytes per UV
    // row.
    const std::size_t uvWidth = (width + 1) / 2 * 2;
    const std::size_t height = picture.height;
    const std::size_t uvHeight = height / 2;
    std::vector<std::uint8_t> packed(width * height + uvWidth * uvHeight);
    std::uint8_t* out = packed.data();
    // The source advances by pitch and the destination by the visible width, which is what drops
    // the padding.
    for (std::size_t row = 0; row < height; ++row, out += width)
        std::memcpy(out, picture.y + row * picture.pitch, width);
    for (std::size_t row = 0; row < uvHeight; ++row, out += uvWidth)
        std::memcpy(out, picture.uv + row * picture.pitch, uvWidth);
    return packed;
}

std::vector<std::uint8_t> InLayout(const std::vector<std::uint8_t>& packed, std::uint32_t width,
                                   std::uint32_t height, Layout layout) {
    if (layout == Layout::Nv12)
        return packed;
    // Widened before multiplying, so the product is not computed in 32 bits where size_t is
    // larger.
    const std::size_t lumaSize = std::size_t(width) * height;
    const std::size_t pairs = (width + 1) / 2;
    const std::size_t rows = height / 2;
    std::vector<std::uint8_t> planar(lumaSize + 2 * pairs * rows);
    std::memcpy(planar.data(), packed.data(), lumaSize);
    // For a 5x4 picture, luma takes bytes 0-19, pairs is 3 and rows is 2, so U starts at 20, V at
    // 26 and the buffer ends at 32.
    const std::uint8_t* uv = packed.data() + lumaSize;
    std::uint8_t* u = planar.data() + lumaSize;
    std::uint8_t* v = u + pairs * rows;
    for (std::size_t i = 0; i < pairs * rows; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
    return planar;
}

// The index serves as both dts and pts with a duration of 1, so timestamps count pictures in the
// time base the header lines declare.
std::string FrameMd5Line(std::uint64_t index, const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), bytes.size());
    char line[128];
    // The field widths of FFmpeg's framehash muxer: stream, dts, pts, duration, size, hash.
    int length = std::snprintf(line, sizeof line, "0, %10" PRIu64 ", %10" PRIu64 ", %8d, %8zu, ",
                               index, index, 1, bytes.size());
    // Each call overwrites the previous terminator. Even with 20-digit numbers the line reaches
    // 111 characters, within the 128 available.
    for (std::uint8_t byte : digest)
        length += std::snprintf(line + length, sizeof line - length, "%02x", byte);
    return std::string(line, length);
}

std::string FrameMd5HeaderLines(const FrameMd5Header& header) {
    // The time base is the inverse of the frame rate, reduced as FFmpeg reduces it.
    AVRational tb{1, 25};
    // Numerator and denominator are swapped on purpose: a rate of 30000/1001 gives 1001/30000. A
    // rate that is not positive keeps 1/25.
    if (header.rateNum > 0 && header.rateDen > 0)
        av_reduce(&tb.num, &tb.den, header.rateDen, header.rateNum, INT32_MAX);
    AVRational sar{0, 1};
    if (header.sarNum > 0 && header.sarDen > 0)
        av_reduce(&sar.num, &sar.den, header.sarNum, header.sarDen, INT32_MAX);
    char text[512];
    std::snprintf(text, sizeof text,
                  "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: %s\n#tb 0: %d/%d\n"
                  "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %ux%u\n#sar 0: %d/%d\n"
                  "#stream#, dts,        pts, duration,     size, hash\n",
                  LIBAVFORMAT_IDENT, tb.num, tb.den, header.width, header.height, sar.num, sar.den);
    return text;
}

PictureWriter::PictureWriter(const std::string& path, FileFormat format, Layout layout)
    : path_(path), format_(format), layout_(format == FileFormat::Y4m ? Layout::Yuv420p : layout) {
    if (format == FileFormat::Md5) {
        md5_ = av_md5_alloc();
        if (!md5_)
            throw std::runtime_error("out of memory for the MD5 of the output");
        av_md5_init(md5_);
    }
    // Standard output is borrowed: ownsFile_ stays false, so Close only flushes it and the
    // destructor leaves it alone.
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        // The destructor does not run when a constructor throws, so the MD5 context has to be
        // freed here.
        av_freep(&md5_);
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    ownsFile_ = true;
}

// Only releases resources: it writes no MD5 line and ignores the result of fclose, so callers need
// Close to learn of a failure.
PictureWriter::~PictureWriter() {
    if (ownsFile_ && file_)
        std::fclose(file_);
    av_freep(&md5_);
}

void PictureWriter::Write(const std::vector<std::uint8_t>& packed, std::uint32_t width,
                          std::uint32_t height) {
    if (format_ == FileFormat::Y4m) {
        // The header waits for the first picture because only then is the size known; later SetY4m
        // calls no longer affect the file.
        if (!headerWritten_) {
            std::fprintf(file_, "YUV4MPEG2 W%u H%u F%d:%d I%c A%d:%d C%s\n", width, height, y4m_.rateNum,
                         y4m_.rateDen, y4m_.interlace, y4m_.sarNum, y4m_.sarDen, y4m_.chroma.c_str());
            headerWritten_ = true;
            width_ = width;
            height_ = height;
        } else if (width != width_ || height != height_) {
            throw std::runtime_error("the picture size changed from " + std::to_string(width_) + "x" +
                                     std::to_string(height_) + " to " + std::to_string(width) + "x" +
                                     std::to_string(height) + ", which a Y4M file cannot hold");
        }
        std::fputs("FRAME\n", file_);
    }
    const std::vector<std::uint8_t> bytes = InLayout(packed, width, height, layout_);
    // In MD5 mode no picture bytes reach the file; Close writes the digest.
    if (md5_) {
        av_md5_update(md5_, bytes.data(), bytes.size());
        return;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

void PictureWriter::Close() {
    if (md5_) {
        std::uint8_t digest[16];
        av_md5_final(md5_, digest);
        // Also nulls md5_, so the destructor's av_freep has nothing left to free.
        av_freep(&md5_);
        std::fputs("MD5=", file_);
        for (std::uint8_t byte : digest)
            std::fprintf(file_, "%02x", byte);
        std::fputc('\n', file_);
    }
    // Buffered data may fail to reach the disk only now, so flush and close results both count.
    bool failed = std::fflush(file_) != 0;
    if (ownsFile_) {
        // fclose stands first in the expression so that it runs even after a failed flush;
        // clearing file_ then keeps the destructor from closing it again.
        failed = std::fclose(file_) != 0 || failed;
        file_ = nullptr;
    }
    if (failed)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace qsdecode
