// A small stream format of the Wine check's own, shared by the decode host
// (which writes streams and checks pictures) and the test runtime (which
// "decodes" them). It is framed like an Annex B elementary stream, so that
// the plug-in finds its sequence headers and end markers where it would in
// H.264 or HEVC: start codes, then a NAL unit header of the codec, then a
// payload of ASCII text, which never holds a zero byte and so never a start
// code.
//   sequence header  SPS (H.264 type 7, HEVC type 33), payload
//                    "S<width>,<height>,<cropX>,<cropY>,<cropW>,<cropH>,<seed>"
//   picture          IDR or non-IDR slice, payload "P<display number>." and
//                    filler, so that pictures take some bytes to send
//   end of stream    H.264 type 11, HEVC type 37, no payload
// A picture's samples are a function of the sequence's seed, its display
// number, the plane and the position in the visible (crop) window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace fake {

enum class Codec { Avc, Hevc };

struct Sequence {
    unsigned width, height;  // coded size, multiples of 16
    unsigned cropX, cropY, cropW, cropH;
    unsigned seed;
    bool operator==(const Sequence&) const = default;
};

constexpr unsigned kAvcSps = 7, kAvcIdr = 5, kAvcSlice = 1, kAvcEndOfStream = 11;
constexpr unsigned kHevcSps = 33, kHevcIdr = 19, kHevcSlice = 1, kHevcEndOfStream = 37;

inline std::size_t HeaderBytes(Codec codec) {
    return codec == Codec::Avc ? 1 : 2;
}

inline unsigned NalType(Codec codec, const std::uint8_t* header) {
    return codec == Codec::Avc ? header[0] & 0x1F : (header[0] >> 1) & 0x3F;
}

inline void AppendUnit(std::vector<std::uint8_t>& out, Codec codec, unsigned type) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    if (codec == Codec::Avc) {
        out.push_back(static_cast<std::uint8_t>(0x60 | type));
    } else {
        out.push_back(static_cast<std::uint8_t>(type << 1));
        out.push_back(0x01);
    }
}

inline void AppendText(std::vector<std::uint8_t>& out, const char* text) {
    for (; *text; ++text) out.push_back(static_cast<std::uint8_t>(*text));
}

inline void AppendSequence(std::vector<std::uint8_t>& out, Codec codec, const Sequence& s) {
    AppendUnit(out, codec, codec == Codec::Avc ? kAvcSps : kHevcSps);
    char text[96];
    std::snprintf(text, sizeof text, "S%u,%u,%u,%u,%u,%u,%u", s.width, s.height, s.cropX, s.cropY, s.cropW, s.cropH,
                  s.seed);
    AppendText(out, text);
}

inline void AppendPicture(std::vector<std::uint8_t>& out, Codec codec, unsigned display, bool idr) {
    const unsigned type =
        codec == Codec::Avc ? (idr ? kAvcIdr : kAvcSlice) : (idr ? kHevcIdr : kHevcSlice);
    AppendUnit(out, codec, type);
    char text[32];
    std::snprintf(text, sizeof text, "P%u.", display);
    AppendText(out, text);
    out.insert(out.end(), 8 + (display * 7) % 23, static_cast<std::uint8_t>('a' + display % 26));
}

inline void AppendEnd(std::vector<std::uint8_t>& out, Codec codec) {
    AppendUnit(out, codec, codec == Codec::Avc ? kAvcEndOfStream : kHevcEndOfStream);
}

// Display numbers in decode order: a picture, then groups of a forward
// reference followed by the two pictures shown before it, as with B frames.
inline std::vector<unsigned> DecodeOrder(unsigned count) {
    std::vector<unsigned> order;
    if (count == 0) return order;
    order.push_back(0);
    unsigned next = 1;
    while (next + 2 < count) {
        order.push_back(next + 2);
        order.push_back(next);
        order.push_back(next + 1);
        next += 3;
    }
    for (; next < count; ++next) order.push_back(next);
    return order;
}

// One sequence header, `count` pictures in decode order.
inline void AppendPictures(std::vector<std::uint8_t>& out, Codec codec, const Sequence& s, unsigned count) {
    AppendSequence(out, codec, s);
    bool first = true;
    for (unsigned display : DecodeOrder(count)) {
        AppendPicture(out, codec, display, first);
        first = false;
    }
}

// Offset of the next 00 00 01 at or after `from`, or `length`.
inline std::size_t NextStartCode(const std::uint8_t* data, std::size_t length, std::size_t from) {
    for (std::size_t i = from; i + 2 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return length;
}

// Reads a payload of `length` bytes (not zero-terminated).
inline bool ParseSequence(const std::uint8_t* payload, std::size_t length, Sequence* s) {
    char text[96];
    if (length == 0 || length >= sizeof text || payload[0] != 'S') return false;
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(payload[i]);
    text[length] = 0;
    Sequence read{};
    if (std::sscanf(text, "S%u,%u,%u,%u,%u,%u,%u", &read.width, &read.height, &read.cropX, &read.cropY, &read.cropW,
                    &read.cropH, &read.seed) != 7)
        return false;
    if (read.width == 0 || read.height == 0 || read.width % 16 || read.height % 16 || read.cropW == 0 ||
        read.cropH == 0 || read.cropX + read.cropW > read.width || read.cropY + read.cropH > read.height ||
        (read.cropX | read.cropY | read.cropW | read.cropH) & 1)
        return false;
    *s = read;
    return true;
}

inline bool ParsePicture(const std::uint8_t* payload, std::size_t length, unsigned* display) {
    if (length < 3 || payload[0] != 'P') return false;
    unsigned value = 0;
    std::size_t i = 1;
    for (; i < length && payload[i] >= '0' && payload[i] <= '9'; ++i) value = value * 10 + (payload[i] - '0');
    if (i == 1 || i >= length || payload[i] != '.') return false;
    *display = value;
    return true;
}

// Plane 0 is luma, x and y its sample's place in the visible window; plane
// 1 is the interleaved chroma, x the byte within a visible row (U at even
// x, V at odd), y the chroma row.
inline std::uint8_t Sample(unsigned seed, unsigned picture, unsigned plane, unsigned x, unsigned y) {
    std::uint32_t h = seed * 0x9E3779B1u ^ picture * 0x85EBCA77u ^ plane * 0xC2B2AE3Du ^ x * 0x27D4EB2Fu ^
                      y * 0x165667B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<std::uint8_t>(h);
}

}  // namespace fake
