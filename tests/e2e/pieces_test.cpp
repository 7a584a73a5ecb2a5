// Sweeps of the ways a host may cut its input, end to end through the
// plug-in's shared library: every cut point of two streams around an end
// marker, and pieces of 1 byte and of random sizes up to 16 bytes over
// streams with markers and size changes among them. Every picture must be
// FFmpeg's picture of the same position, every byte must be taken, and a
// recipe that ends in a marker gives every picture.
//
// A recipe is a list of parts: a test stream ("NAME"), its first N access
// units without its SEI ("NAME:N", to keep the cut sweep short), either of
// them without its leading parameter sets ("/bare"), a stream's first PPS
// alone ("NAME/pps", a repeat that brings no picture), 40 bytes without a
// start code ("junk"), and the codec's end-of-sequence ("eos") or
// end-of-stream ("eob") unit.
#include <functional>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include "e2e/support.h"
#include "qstest/pieces.h"
#include "qstest/units.h"

namespace {

struct Picture {
    std::string md5;
    std::uint32_t width = 0, height = 0;
};

// What the ffmpeg tool decodes from an elementary stream: libavcodec fed
// through its parser, then drained. Unaligned crops, as the streams' .md5
// files are made.
std::vector<Picture> FfmpegPictures(const std::vector<std::uint8_t>& bytes, bool hevc) {
    std::vector<Picture> pictures;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecParserContext* parser = codec ? av_parser_init(codec->id) : nullptr;
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (parser && context && packet && frame) {
        context->flags |= AV_CODEC_FLAG_UNALIGNED;
        if (avcodec_open2(context, codec, nullptr) == 0) {
            auto send = [&](AVPacket* p) {
                avcodec_send_packet(context, p);
                while (avcodec_receive_frame(context, frame) == 0) {
                    const auto width = static_cast<std::uint32_t>(frame->width);
                    const auto height = static_cast<std::uint32_t>(frame->height);
                    std::vector<std::uint8_t> uv(std::size_t{width} * (height / 2));
                    for (std::uint32_t row = 0; row < height / 2; ++row)
                        for (std::uint32_t x = 0; x < width / 2; ++x) {
                            uv[row * width + 2 * x] = frame->data[1][row * frame->linesize[1] + x];
                            uv[row * width + 2 * x + 1] = frame->data[2][row * frame->linesize[2] + x];
                        }
                    pictures.push_back(Picture{qstest::Nv12Md5(frame->data[0], frame->linesize[0], uv.data(),
                                                                width, width, height),
                                               width, height});
                    av_frame_unref(frame);
                }
            };
            const std::uint8_t* data = bytes.data();
            std::size_t left = bytes.size();
            for (bool last = false; !last;) {
                last = left == 0;
                const int used = av_parser_parse2(parser, context, &packet->data, &packet->size, data,
                                                  static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                data += used;
                left -= static_cast<std::size_t>(used);
                if (packet->size > 0)
                    send(packet);
            }
            send(nullptr);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (parser)
        av_parser_close(parser);
    return pictures;
}

bool IsSei(unsigned type, bool hevc) {
    return hevc ? type == 39 || type == 40 : type == 6;
}

bool IsParameterSet(unsigned type, bool hevc) {
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

// The NAL units of the stream's first `units` access units, without SEI.
std::vector<std::uint8_t> FirstAccessUnits(const std::vector<std::uint8_t>& s, bool hevc, std::size_t units) {
    const std::vector<qstest::Span> aus = qstest::AccessUnits(s, hevc);
    const std::size_t end = units < aus.size() ? aus[units].first : s.size();
    const std::vector<std::size_t> starts = qstest::NalStarts(s);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < starts.size() && starts[i] < end; ++i) {
        const std::size_t next = i + 1 < starts.size() ? std::min(starts[i + 1], end) : end;
        if (!IsSei(qstest::NalType(s, starts[i], hevc), hevc))
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                       s.begin() + static_cast<std::ptrdiff_t>(next));
    }
    return out;
}

std::vector<std::uint8_t> WithoutLeadingParameterSets(const std::vector<std::uint8_t>& s, bool hevc) {
    for (std::size_t start : qstest::NalStarts(s))
        if (!IsParameterSet(qstest::NalType(s, start, hevc), hevc))
            return std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
    return {};
}

// A recipe's bytes and the pictures FFmpeg decodes from its parts.
struct Input {
    std::vector<std::uint8_t> bytes;
    std::vector<Picture> pictures;
    bool hevc = false;
    std::vector<std::pair<std::size_t, std::string>> parts;  // where each part begins, and its token
};

Input MakeInput(const std::string& recipe) {
    Input input;
    input.hevc = recipe.find("hevc") != std::string::npos;
    std::istringstream tokens(recipe);
    for (std::string token; tokens >> token;) {
        input.parts.emplace_back(input.bytes.size(), token);
        if (token == "eos" || token == "eob") {
            // H.264 end of sequence 10 / end of stream 11; HEVC 36 / 37.
            const std::uint8_t type = input.hevc ? (token == "eos" ? 0x48 : 0x4A) : (token == "eos" ? 0x0A : 0x0B);
            const std::vector<std::uint8_t> marker =
                input.hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, type, 1} : std::vector<std::uint8_t>{0, 0, 0, 1, type};
            input.bytes.insert(input.bytes.end(), marker.begin(), marker.end());
            continue;
        }
        if (token == "junk") {
            for (int i = 0; i < 40; ++i)
                input.bytes.push_back(static_cast<std::uint8_t>(0x55 + i));
            continue;
        }
        std::string name = token;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "/pps") == 0) {
            const e2e::Reference ref = e2e::LoadReference(name.substr(0, name.size() - 4));
            const std::vector<std::uint8_t> bytes = qstest::ReadFile(ref.path);
            const std::vector<std::size_t> starts = qstest::NalStarts(bytes);
            for (std::size_t i = 0; i + 1 < starts.size(); ++i)
                if (qstest::NalType(bytes, starts[i], ref.hevc) == (ref.hevc ? 34u : 8u)) {
                    input.bytes.insert(input.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
                    break;
                }
            continue;
        }
        const bool bare = name.size() > 5 && name.compare(name.size() - 5, 5, "/bare") == 0;
        if (bare)
            name.resize(name.size() - 5);
        std::size_t units = 0;
        if (const auto colon = name.find(':'); colon != std::string::npos) {
            units = std::stoul(name.substr(colon + 1));
            name.resize(colon);
        }
        const e2e::Reference ref = e2e::LoadReference(name);
        std::vector<std::uint8_t> bytes = qstest::ReadFile(ref.path);
        EXPECT_FALSE(bytes.empty()) << ref.path;
        if (units)
            bytes = FirstAccessUnits(bytes, ref.hevc, units);
        const std::vector<Picture> pictures = FfmpegPictures(bytes, ref.hevc);
        EXPECT_FALSE(pictures.empty()) << token;
        input.pictures.insert(input.pictures.end(), pictures.begin(), pictures.end());
        if (bare)
            bytes = WithoutLeadingParameterSets(bytes, ref.hevc);
        input.bytes.insert(input.bytes.end(), bytes.begin(), bytes.end());
    }
    return input;
}

// Decode never writes this into outputKind.
constexpr std::int32_t kUnwritten = 0x7EADBEEF;

// How the host cuts its input: the size of the next piece, given what it has sent.
using Cutter = std::function<std::size_t(std::size_t sent)>;

// A host's run over the whole input: pieces as the cutter makes them (what a
// call that left outputKind unwritten carried goes again with the next
// piece), then calls with no data until no picture comes out. Empty when
// every call kept the host contract and every picture came out as FFmpeg's;
// otherwise what went wrong first.
std::string RunHost(const Input& input, const Cutter& cut, bool copyOut = false) {
    DecoderContextFactory factory = e2e::Factory(input.hevc ? ORVANE_QUICKSYNC_FACTORY_HEVC
                                                 : copyOut  ? ORVANE_QUICKSYNC_FACTORY_AVC_COPY
                                                            : ORVANE_QUICKSYNC_FACTORY_AVC);
    if (!factory)
        return "no factory";
    DecoderContext* decoder = factory();
    if (!decoder)
        return "no decoder";
    std::unique_ptr<DecoderContext, void (*)(DecoderContext*)> guard(decoder, [](DecoderContext* d) { d->Destroy(); });
    const std::vector<std::uint8_t>& stream = input.bytes;
    std::size_t delivered = 0, sent = 0, pending = 0;
    std::ostringstream fault;
    // One call; false once something went wrong.
    auto decode = [&](const std::uint8_t* data, std::size_t length, bool* picture) {
        OutputFrame frame{};
        std::int32_t kind = kUnwritten;
        const InputData piece{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = decoder->Decode(&frame, &kind, &piece);
        const std::int32_t pictureKind = copyOut && !input.hevc ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE;
        *picture = kind == pictureKind;
        if (kind == kUnwritten) {
            if (result != DECODE_FAILED)
                fault << "outputKind unwritten, result " << result;
            return result == DECODE_FAILED;
        }
        pending = sent;
        if (result != static_cast<std::int32_t>(length))
            fault << "returned " << result << " for " << length << " bytes";
        else if (kind != OUTPUT_KIND_NONE && !*picture)
            fault << "outputKind " << kind;
        else if (*picture && delivered >= input.pictures.size())
            fault << "picture " << delivered << " is one more than FFmpeg's " << input.pictures.size();
        else if (*picture && qstest::PictureMd5(frame) != input.pictures[delivered].md5)
            fault << "picture " << delivered << " (" << frame.width << "x" << frame.height << ") is not FFmpeg's ("
                  << input.pictures[delivered].width << "x" << input.pictures[delivered].height << ")";
        delivered += *picture ? 1 : 0;
        return fault.tellp() == 0;
    };
    bool picture = false;
    while (sent < stream.size()) {
        sent += std::max<std::size_t>(1, std::min(cut(sent), stream.size() - sent));
        if (!decode(stream.data() + pending, sent - pending, &picture))
            return "at byte " + std::to_string(sent) + ": " + fault.str();
    }
    if (pending != stream.size())
        return "the bytes from " + std::to_string(pending) + " on were never taken";
    for (std::size_t calls = 0; calls <= input.pictures.size() + 1; ++calls) {
        if (!decode(nullptr, 0, &picture))
            return "draining: " + fault.str();
        if (!picture)
            break;
    }
    if (delivered != input.pictures.size())
        return std::to_string(delivered) + " of " + std::to_string(input.pictures.size()) + " pictures delivered";
    return {};
}

// Where a byte of the input lies: its part and its NAL unit.
std::string Position(const Input& input, std::size_t at) {
    std::size_t part = 0;
    while (part + 1 < input.parts.size() && input.parts[part + 1].first <= at)
        ++part;
    std::size_t nal = input.parts[part].first, type = 0;
    for (std::size_t start : qstest::NalStarts(input.bytes)) {
        if (start > at)
            break;
        nal = start;
        type = qstest::NalType(input.bytes, start, input.hevc);
    }
    std::ostringstream os;
    os << at << " (" << input.parts[part].second << " +" << at - input.parts[part].first << ", NAL type " << type
       << " +" << at - nal << ")";
    return os.str();
}

using Sweep = e2e::WithPlugin<>;

// ---------------------------------------------------------------------------
// Every cut point of stream A, its end-of-stream marker and stream B, in two
// pieces: the first ends at the cut, the second holds the rest. A is the
// first access units of the tiny stream (reordered B pictures among them), B
// the first of a larger one, so B's headers and its size change come right
// after the marker, or the next ones of A's stream without their parameter
// sets. Further shapes (no marker, two, a smaller or more demanding second
// stream, a repeated PPS before the marker, junk after it) take the cut
// points near start codes and every 16th of the rest.
// Each cut point is one case; a shard takes every kShards-th of them, so
// that CTest spreads the sweep over its jobs.
constexpr std::size_t kShards = 4;

struct CutCase {
    const char* name;
    const char* recipe;
    bool everyCut;
    std::size_t shard;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name << "_" << c.shard;
}

// Every cut point, or those within 8 bytes of a start code and every 16th of
// the rest. The sanitizer builds, where a run costs several times as much,
// always take the second.
std::vector<std::size_t> CutPoints(const Input& input, bool everyCut) {
#if defined(QS_SANITIZER_BUILD)
    everyCut = false;
#endif
    const std::vector<std::size_t> starts = qstest::NalStarts(input.bytes);
    std::vector<std::size_t> cuts;
    std::size_t next = 0;  // index of the first start code at or after the cut
    for (std::size_t at = 1; at < input.bytes.size(); ++at) {
        while (next < starts.size() && starts[next] < at)
            ++next;
        const bool near = (next < starts.size() && starts[next] - at <= 8) || (next > 0 && at - starts[next - 1] <= 8);
        if (everyCut || near || at % 16 == 0)
            cuts.push_back(at);
    }
    return cuts;
}

class EveryCutPoint : public Sweep, public testing::WithParamInterface<CutCase> {};

TEST_P(EveryCutPoint, DeliversFfmpegsPictures) {
    const CutCase& c = GetParam();
    const Input input = MakeInput(c.recipe);
    ASSERT_GT(input.pictures.size(), 2u);
    std::vector<std::pair<std::size_t, std::string>> failed;
    std::size_t cases = 0;
    const std::vector<std::size_t> cuts = CutPoints(input, c.everyCut);
    for (std::size_t i = c.shard; i < cuts.size(); i += kShards) {
        ++cases;
        const std::size_t at = cuts[i];
        std::string outcome = RunHost(input, [&](std::size_t sent) { return sent < at ? at - sent : input.bytes.size(); });
        if (!outcome.empty())
            failed.emplace_back(at, std::move(outcome));
    }
    std::ostringstream report;
    for (std::size_t i = 0; i < failed.size() && i < 12; ++i)
        report << "\n  cut at " << Position(input, failed[i].first) << ": " << failed[i].second;
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << cases << " cut points of " << c.recipe << " fail:"
                                << report.str();
}

INSTANTIATE_TEST_SUITE_P(
    AroundAMarker, EveryCutPoint,
    testing::ValuesIn([] {
        std::vector<CutCase> cases;
        for (std::size_t shard = 0; shard < kShards; ++shard) {
            const CutCase shapes[] = {
                {"Avc", "avc_tiny:5 eob avc_w200:1 eos", true, 0},
                {"Hevc", "hevc_tiny:5 eob hevc_w200:1 eos", true, 0},
                {"AvcBare", "avc_tiny:5 eob avc_tiny:2/bare eos", true, 0},
                {"HevcBare", "hevc_tiny:5 eob hevc_tiny:2/bare eos", true, 0},
                {"AvcNoMarker", "avc_tiny:5 avc_w200:1 eos", false, 0},
                {"HevcNoMarker", "hevc_tiny:5 hevc_w200:1 eos", false, 0},
                {"AvcTwoMarkers", "avc_tiny:5 eos eob avc_w200:1 eos eob", false, 0},
                {"HevcTwoMarkers", "hevc_tiny:5 eos eob hevc_w200:1 eos eob", false, 0},
                {"AvcSmaller", "avc_w200:2 avc_tiny:5 eos", false, 0},
                {"HevcSmaller", "hevc_w200:2 hevc_tiny:5 eos", false, 0},
                {"AvcMoreReferences", "avc_tiny:5 avc_tiny_ref8:5 eos", false, 0},
                {"HevcMoreReferences", "hevc_tiny:5 hevc_tiny_ref6:5 eos", false, 0},
                {"AvcPps", "avc_tiny:5 avc_tiny/pps eob avc_tiny:2/bare eos", false, 0},
                {"HevcPps", "hevc_tiny:5 hevc_tiny/pps eob hevc_tiny:2/bare eos", false, 0},
                {"AvcJunk", "avc_tiny:5 eob junk avc_w200:1 eos", false, 0},
                {"HevcJunk", "hevc_tiny:5 eob junk hevc_w200:1 eos", false, 0},
            };
            for (CutCase shape : shapes) {
                shape.shard = shard;
                cases.push_back(shape);
            }
        }
        return cases;
    }()),
    [](const testing::TestParamInfo<CutCase>& info) {
        return std::string(info.param.name) + "_" + std::to_string(info.param.shard);
    });

// A runtime that absorbs the trailing bytes of a start code before it knows
// a header follows (the emulator's QSEMU_ABSORB_ALL=1; the manual allows
// DataLength 0 or a few bytes after MFX_ERR_MORE_DATA): it answers the new
// sequence with the pointer inside the header's start code. A second stream
// without a marker that needs larger or more surfaces, cut at every point
// around its first start code or sent in 1-byte pieces, still comes out
// whole.
TEST_F(Sweep, ARuntimeThatAbsorbsStartCodesLosesNoSequence) {
    qsemu::SetAbsorbEverything(true);
    for (const char* recipe : {"avc_tiny:5 avc_w200:1 eos", "hevc_tiny:5 hevc_w200:1 eos",
                               "avc_tiny:5 avc_tiny_ref8:5 eos", "hevc_tiny:5 hevc_tiny_ref6:5 eos"}) {
        const Input input = MakeInput(recipe);
        ASSERT_GT(input.parts.size(), 2u);
        const std::size_t second = input.parts[1].first;
        for (std::size_t at = second - 8; at <= second + 8; ++at) {
            const std::string outcome =
                RunHost(input, [&](std::size_t sent) { return sent < at ? at - sent : input.bytes.size(); });
            EXPECT_EQ(outcome, "") << recipe << ", cut at " << Position(input, at);
        }
        EXPECT_EQ(RunHost(input, [](std::size_t) { return 1; }), "") << "1-byte pieces of " << recipe;
    }
    qsemu::SetAbsorbEverything(false);
}

// ---------------------------------------------------------------------------
// Pieces of 1 byte, and of random sizes from 1 to 16 bytes (several seeds,
// both video-memory paths, both output modes), over whole test streams:
// markers between streams and after them, a new stream that brings no
// parameter sets, junk, and size and crop changes with and without a marker.
struct SmallCase {
    const char* recipe;
    bool oneByte;
};

std::string SmallName(const SmallCase& c) {
    std::string name = std::string(c.oneByte ? "Bytes_" : "Random_") + c.recipe;
    for (char& ch : name)
        if (ch == ' ' || ch == '/' || ch == ':')
            ch = '_';
    return name;
}

void PrintTo(const SmallCase& c, std::ostream* os) {
    *os << SmallName(c);
}

class SmallPieces : public Sweep, public testing::WithParamInterface<SmallCase> {};

TEST_P(SmallPieces, DeliversFfmpegsPictures) {
    const SmallCase& c = GetParam();
    const Input input = MakeInput(c.recipe);
    ASSERT_GT(input.pictures.size(), 2u);
    if (c.oneByte) {
        const std::string outcome = RunHost(input, [](std::size_t) { return 1; });
        EXPECT_EQ(outcome, "") << "1-byte pieces of " << c.recipe;
        return;
    }
    // The later seeds on the Direct3D 11 path (the adapter hidden from
    // Direct3D 9), every second one in copy-out mode where the codec has it.
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const bool d3d11 = seed > 3, copyOut = seed % 2 == 0 && !input.hevc;
        if (d3d11) {
            winsim::AdapterConfig intel;
            intel.listedByD3D9 = false;
            winsim::SetAdapters({intel});
        }
        qstest::RandomPieces pieces(seed, 1, 16);
        const std::string outcome = RunHost(input, [&](std::size_t) { return pieces.Next(16); }, copyOut);
        EXPECT_EQ(outcome, "") << "random pieces of 1 to 16 bytes of " << c.recipe << ", seed " << seed
                               << (d3d11 ? ", Direct3D 11" : ", Direct3D 9") << (copyOut ? ", copy-out" : "");
        winsim::Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SmallPieces,
    testing::ValuesIn([] {
        const char* recipes[] = {
            "avc_tiny eob avc_w200 eos",       "avc_w200 eos avc_tiny eob",     "avc_tiny avc_w200 eob",
            "avc_w200 avc_tiny eob",           "avc_tiny avc_tiny_ref8 eos",    "avc_tiny eob avc_tiny/bare eos",
            "avc_tiny eos eob avc_w200 eos eob eos", "avc_crop_tl eob avc_320x240 avc_crop_rb eos",
            "junk avc_tiny eob junk avc_w200 eos",  "avc_tiny avc_tiny/pps eob avc_tiny/bare eos",
            "hevc_tiny eob hevc_w200 eos",     "hevc_w200 eos hevc_tiny eob",   "hevc_tiny hevc_w200 eob",
            "hevc_w200 hevc_tiny eob",         "hevc_tiny hevc_tiny_ref6 eos",  "hevc_tiny eob hevc_tiny/bare eos",
            "hevc_tiny eos eob hevc_w200 eos eob eos", "hevc_crop_tl eob hevc_320x240 hevc_crop_rb eos",
            "junk hevc_tiny eob junk hevc_w200 eos", "hevc_tiny hevc_tiny/pps eob hevc_tiny/bare eos",
        };
        std::vector<SmallCase> cases;
        for (const char* recipe : recipes)
            for (bool oneByte : {true, false})
                cases.push_back(SmallCase{recipe, oneByte});
        return cases;
    }()),
    [](const testing::TestParamInfo<SmallCase>& info) { return SmallName(info.param); });

// The reference the sweeps compare with is the one the streams' .md5 files
// hold, where a whole stream is decoded.
TEST(SweepReference, IsTheDecodeOfTheStreamFiles) {
    for (const char* name : {"avc_tiny", "avc_crop_tl", "hevc_tiny", "hevc_crop_tl"}) {
        const e2e::Reference ref = e2e::LoadReference(name);
        const std::vector<Picture> pictures = FfmpegPictures(qstest::ReadFile(ref.path), ref.hevc);
        std::vector<std::string> md5s;
        for (const Picture& p : pictures) {
            md5s.push_back(p.md5);
            EXPECT_EQ(p.width, ref.width) << name;
            EXPECT_EQ(p.height, ref.height) << name;
        }
        EXPECT_EQ(md5s, ref.md5s) << name;
    }
}

}  // namespace
