/*
 * Opens a file or standard input, works out whether it holds a raw H.264 or HEVC stream or a
 * container, and hands the coded bytes on piece by piece. Input::Open probes the content and
 * builds one of two readers on a shared pattern: a Source supplies bytes through libavformat's
 * buffered reader, and Next passes on either the raw reads or one filtered packet at a time. On
 * the way, both readers show the access units to a Probe, which runs libavcodec's decoder until a
 * first picture has filled in StreamInfo. Next is called until it returns false, then Finish
 * flushes what the parser and the probe still hold. Failures the user can act on leave as
 * HostError.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace qsdecode {

namespace {

std::string AvError(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

const char* CodecName(Codec codec) {
    return codec == Codec::Avc ? "H.264" : "HEVC";
}

const char* CodecOption(Codec codec) {
    return codec == Codec::Avc ? "h264" : "hevc";
}

// The reason the plug-in cannot take a stream of this pixel format, or
// nothing when it can (8-bit 4:2:0, limited or full range).
std::optional<std::string> Unsupported(int format, Codec codec) {
    // An unknown format, such as AV_PIX_FMT_NONE before the parameters are known, has no
    // descriptor and passes. The probe asks again once its decoder has a format.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!desc)
        return std::nullopt;
    // The log2 fields are shifts of the luma size: 1 and 1 halve both directions (4:2:0), 1 and 0
    // halve the width only (4:2:2). For yuv420p10le the depth is 10 and both shifts are 1, so the
    // text begins "10-bit 4:2:0 HEVC (yuv420p10le)".
    const int depth = desc->comp[0].depth;
    std::string chroma;
    if (desc->nb_components < 3)
        chroma = "4:0:0 (monochrome)";
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
        chroma = "4:2:0";
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
        chroma = "4:2:2";
    else if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
        chroma = "4:4:4";
    else
        chroma = "unusual chroma";
    // Depth and chroma must both match: 8-bit monochrome is refused too, because its text is not
    // "4:2:0".
    if (depth == 8 && chroma == "4:2:0")
        return std::nullopt;
    return std::to_string(depth) + "-bit " + chroma + " " + CodecName(codec) + " (" + desc->name +
           "), but the plug-in decodes 8-bit 4:2:0 only";
}

// Maps libavcodec's chroma position to the 4:2:0 colour tags of the YUV4MPEG2 format. An
// unspecified position takes the default branch.
std::string ChromaTag(int location) {
    switch (location) {
    case AVCHROMA_LOC_CENTER:
        return "420jpeg";
    case AVCHROMA_LOC_TOPLEFT:
        return "420paldv";
    default:
        // H.264 and HEVC site 4:2:0 chroma left (between two luma columns) unless the VUI says otherwise.
        return "420mpeg2";
    }
}

// libavformat names some containers by a list ("mov,mp4,m4a,3gp,3g2,mj2"):
// the entry that is the file's extension, else the first.
std::string ShownName(const std::string& names, const std::string& path) {
    // With the list above, "clip.MP4" gives ext "mp4" and the result "mp4"; "clip.bin" is not in
    // the list and gives "mov". A name without a dot, such as "standard input", also gives the
    // first entry.
    const std::size_t dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string first = names.substr(0, names.find(','));
    if (ext.empty())
        return first;
    // Commas around both the list and the extension make the search match whole entries: "m4" is
    // not found inside "m4a".
    const std::string list = "," + names + ",";
    return list.find("," + ext + ",") != std::string::npos ? ext : first;
}

// The file descriptor behind libavformat's reads. Counts the bytes read for
// the progress line.
struct Source {
    int fd = -1;
    // Set only for a descriptor that Open opened itself, so the destructor leaves standard input
    // open.
    bool owned = false;
    bool seekable = false;
    // Answers AVSEEK_SIZE; stays 0 for anything but a regular file.
    std::uint64_t size = 0;
    std::uint64_t count = 0;  // bytes read so far

    ~Source() {
        if (owned && fd >= 0)
            close(fd);
    }

    // libavformat's read callback. A short read is passed on as it is, so a pipe's data is not
    // held back until the buffer is full.
    static int Read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<Source*>(opaque);
        for (;;) {
            const ssize_t n = read(self->fd, buffer, static_cast<std::size_t>(size));
            if (n > 0) {
                self->count += static_cast<std::uint64_t>(n);
                return static_cast<int>(n);
            }
            // read reports the end as 0, while libavformat expects AVERROR_EOF from a callback.
            if (n == 0)
                return AVERROR_EOF;
            // A read interrupted by a signal before any data arrived is tried again; other errors
            // end the read.
            if (errno != EINTR)
                return AVERROR(errno);
        }
    }

    static std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Source*>(opaque);
        // With AVSEEK_SIZE libavformat asks for the total size and wants no move. AVSEEK_FORCE is
        // only a hint, and has to be masked out below because lseek does not know that bit.
        if (whence & AVSEEK_SIZE)
            return static_cast<std::int64_t>(self->size);
        const off_t at = lseek(self->fd, offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }
};

// Frees the buffer through the context, not through the pointer Open allocated: libavformat may
// have replaced the buffer, for instance while probing. avio_context_free releases the context
// alone, so the buffer has to go first.
struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using IoPtr = std::unique_ptr<AVIOContext, IoDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
// Open containers carry AVFMT_FLAG_CUSTOM_IO, so avformat_close_input leaves the AVIOContext to
// its own IoPtr.
struct FormatDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct BsfDeleter {
    void operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
};

constexpr int kIoBuffer = 1 << 16;

// libavcodec's own decoder, given the first access units, says what FFmpeg
// says of the stream: pixel format, size, profile, and the field order it
// takes from the first picture. Low delay, so that the first picture comes
// out of the first access unit, before the plug-in hands out its own.
class Probe {
public:
    // Throws HostError when the decoder cannot be set up, so a constructed Probe starts with an
    // open decoder.
    explicit Probe(Codec codec) {
        const AVCodecID id = codec == Codec::Avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
        const AVCodec* software = avcodec_find_decoder(id);
        decoder_.reset(software ? avcodec_alloc_context3(software) : nullptr);
        if (!decoder_ || !packet_ || !frame_)
            throw HostError("out of memory for the stream parser");
        // Frame threads would each add a picture of delay, which would work against the low delay
        // flag.
        decoder_->thread_count = 1;
        decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(decoder_.get(), software, nullptr) < 0)
            throw HostError("libavcodec cannot open its own decoder to read the stream's parameters");
    }

    // The decoder's existence is the state: it is released after the first picture, at the end of
    // input, on an unsupported format or after too many units. From then on Unit returns at once.
    bool Done() const { return !decoder_; }

    // One access unit (null at the end). Throws HostError for a pixel
    // format the plug-in cannot decode.
    void Unit(const std::uint8_t* data, int size, StreamInfo& info, const std::string& name) {
        if (!decoder_)
            return;
        // The count rises before the test, so 1000 units are decoded and the next one releases the
        // decoder.
        if (++units_ > kMaxUnits) {
            decoder_.reset();  // a stream libavcodec cannot show a picture of: its fields stay unknown
            return;
        }
        // The packet only borrows the bytes: it holds no buffer reference, so freeing it does not
        // free them, and libavcodec copies them when the packet is sent. The const_cast is needed
        // because AVPacket has no const data field.
        packet_->data = const_cast<std::uint8_t*>(data);
        packet_->size = size;
        // A null packet puts the decoder into draining, so that a picture it still holds can come
        // out. The result is not checked here: a unit that fails to decode yields no picture, and
        // the next one is tried.
        avcodec_send_packet(decoder_.get(), data ? packet_.get() : nullptr);
        const bool got = avcodec_receive_frame(decoder_.get(), frame_.get()) == 0;
        // Checked even without a picture, since the format can be known from the headers alone,
        // and before Learn, so that an unsupported stream never marks the info as known.
        if (decoder_->pix_fmt != AV_PIX_FMT_NONE) {
            if (auto why = Unsupported(decoder_->pix_fmt, info.codec)) {
                decoder_.reset();
                throw HostError(name + ": " + *why);
            }
        }
        if (got)
            Learn(info);
        // After draining, the decoder accepts no more data, so it is released whether or not a
        // picture came.
        if (!data)
            decoder_.reset();
    }

private:
    // Takes over the first picture's properties and ends the probe. Frame rate and sample aspect
    // ratio are filled in only where still 0, so values a container reader has already set take
    // precedence over the stream's own.
    void Learn(StreamInfo& info) {
        const AVCodecContext* c = decoder_.get();
        if (info.rateNum == 0 && c->framerate.num > 0 && c->framerate.den > 0) {
            info.rateNum = c->framerate.num;
            info.rateDen = c->framerate.den;
        }
        if (info.sarNum == 0 && c->sample_aspect_ratio.num > 0 && c->sample_aspect_ratio.den > 0) {
            info.sarNum = c->sample_aspect_ratio.num;
            info.sarDen = c->sample_aspect_ratio.den;
        }
        // Empty for a raw stream; for a container the constructor has set the tag from the
        // stream's parameters, and it stays.
        if (info.container.empty())
            info.chromaTag = ChromaTag(c->chroma_sample_location);
        info.width = static_cast<std::uint32_t>(frame_->width);
        info.height = static_cast<std::uint32_t>(frame_->height);
        const char* profile = avcodec_profile_name(c->codec_id, c->profile);
        info.profile = profile ? profile : "";
        // FFmpeg's command line takes the field order for its output from the first picture.
        info.interlace = frame_->interlaced_frame ? (frame_->top_field_first ? 't' : 'b') : 'p';
        info.known = true;
        av_frame_unref(frame_.get());
        // Must come last: c points into this decoder. With it gone, later units cost nothing.
        decoder_.reset();
    }

    // In low delay the first picture comes with its access unit (after the
    // first key frame: libavcodec skips what comes before it cheaply); this
    // many without one is a stream to give up on rather than decode twice.
    static constexpr int kMaxUnits = 1000;

    std::unique_ptr<AVCodecContext, CodecDeleter> decoder_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> frame_{av_frame_alloc()};
    int units_ = 0;
};

// Reads an elementary stream. The pieces are the bytes as read, not cut at unit boundaries; the
// parser runs beside them only to count pictures and to feed the probe.
class RawInput final : public Input {
public:
    RawInput(std::unique_ptr<Source> source, IoPtr io, Codec codec, const std::string& name)
        : source_(std::move(source)), io_(std::move(io)), probe_(codec) {
        name_ = name;
        info_.codec = codec;
        // The parser needs a codec context to work with, but no open decoder, hence the context
        // allocated without a codec.
        parser_.reset(av_parser_init(codec == Codec::Avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC));
        parserContext_.reset(avcodec_alloc_context3(nullptr));
        if (!parser_ || !parserContext_)
            throw HostError("out of memory for the stream parser");
    }

    bool Next(std::vector<std::uint8_t>& piece) override {
        piece.resize(kIoBuffer);
        // A partial read hands on what a pipe has now, so decoding keeps pace with it.
        const int n = avio_read_partial(io_.get(), piece.data(), kIoBuffer);
        // An empty piece and false mark the end. The last unit is still inside the parser at this
        // point and comes out in Finish.
        if (n == AVERROR_EOF || n == 0) {
            piece.clear();
            return false;
        }
        if (n < 0)
            throw HostError(name_ + ": cannot read: " + AvError(n));
        piece.resize(static_cast<std::size_t>(n));
        bytesRead_ += static_cast<std::uint64_t>(n);
        // Parsing comes before the piece is handed on, so an unsupported format found here leaves
        // as an exception and the caller does not get these bytes.
        Parse(piece.data(), piece.size());
        return true;
    }

    // The parser knows a unit is complete only when the next one begins, so a call without data is
    // needed to get the last one. The probe is drained after it, because that unit may be the one
    // that gives the first picture. Next must not be called afterwards: the parser is gone.
    void Finish() override {
        if (parser_)
            Parse(nullptr, 0);
        parser_.reset();
        probe_.Unit(nullptr, 0, info_, name_);
    }

    bool AccessUnits() const override { return false; }
    const StreamInfo& Info() const override { return info_; }

private:
    // The parser cuts access units from the reads; they are counted, and the
    // first go to the probe.
    void Parse(const std::uint8_t* data, std::size_t size) {
        // Runs at least once, so that the flush with null data and size 0 reaches the parser. One
        // read may end several units: each pass advances by the bytes the parser used.
        do {
            std::uint8_t* unit = nullptr;
            int unitSize = 0;
            const int used = av_parser_parse2(parser_.get(), parserContext_.get(), &unit, &unitSize, data,
                                              static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // Neither bytes used nor a unit returned means no progress, and looping on would never
            // end. For the flush this is a normal outcome, and the size of 0 ends the loop.
            if (used < 0 || (used == 0 && unitSize == 0 && data))
                return;
            data += used;
            size -= static_cast<std::size_t>(used);
            unitBytes_ += static_cast<std::size_t>(used);
            if (unitSize > 0) {
                // A field coded as its own unit counts one half, so a top and a bottom field add
                // up to 0.5 + 0.5 = 1 picture.
                const bool field = parser_->picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
                                   parser_->picture_structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD;
                if (counting_)
                    info_.pictures += field ? 0.5 : 1.0;
                probe_.Unit(unit, unitSize, info_, name_);
                unitBytes_ = 0;
            } else if (unitBytes_ > kMaxUnitBytes) {
                // The parser gathers a unit until the next begins: data without one
                // must not grow it without bound. The count is lost with it.
                parser_.reset(av_parser_init(info_.codec == Codec::Avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC));
                if (!parser_)
                    throw HostError("out of memory for the stream parser");
                // Stays false for the rest of the stream: the total would lack the pictures in the
                // dropped data, so it is held at 0.
                counting_ = false;
                info_.pictures = 0;
                unitBytes_ = 0;
            }
        } while (size > 0);
    }

    // Far beyond any access unit the plug-in takes.
    static constexpr std::size_t kMaxUnitBytes = std::size_t(64) << 20;

    // Members are destroyed in reverse order, so the reader goes before the Source its callbacks
    // point to.
    std::unique_ptr<Source> source_;
    IoPtr io_;
    StreamInfo info_;
    Probe probe_;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser_;
    std::unique_ptr<AVCodecContext, CodecDeleter> parserContext_;
    std::size_t unitBytes_ = 0;  // fed to the parser since its last unit
    bool counting_ = true;
};

// Reads one video stream out of a container and hands on each packet as an Annex B access unit.
// The constructor does the setup and refuses other codecs and pixel formats, so Info has codec,
// container and chroma tag before the first Next.
class ContainerInput final : public Input {
public:
    ContainerInput(std::unique_ptr<Source> source, IoPtr io, const AVInputFormat* format, const std::string& name)
        : source_(std::move(source)), io_(std::move(io)) {
        name_ = name;
        AVFormatContext* context = avformat_alloc_context();
        packet_.reset(av_packet_alloc());
        if (!context || !packet_) {
            avformat_free_context(context);
            throw HostError("out of memory for the container reader");
        }
        // The container reads through io_ and must not close it; the flag leaves that to IoPtr.
        context->pb = io_.get();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        // On failure avformat_open_input frees the context itself.
        int status = avformat_open_input(&context, name.c_str(), format, nullptr);
        if (status < 0)
            throw HostError(name_ + ": cannot read the " + format->name + " container: " + AvError(status));
        format_.reset(context);
        info_.container = format->name;
        info_.containerName = ShownName(format->name, name);
        status = avformat_find_stream_info(format_.get(), nullptr);
        if (status < 0)
            throw HostError(name_ + ": cannot read the " + format->name + " container: " + AvError(status) +
                            PipeHint());

        // The automatic choice among several video streams is libavformat's; packets of the other
        // streams are dropped in Next.
        const int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0)
            throw HostError(name_ + ": no video stream in the " + std::string(format->name) + " container");
        const AVStream* stream = format_->streams[index];
        const AVCodecParameters* par = stream->codecpar;
        stream_ = index;
        const char* filter = nullptr;
        if (par->codec_id == AV_CODEC_ID_H264) {
            info_.codec = Codec::Avc;
            filter = "h264_mp4toannexb";
        } else if (par->codec_id == AV_CODEC_ID_HEVC) {
            info_.codec = Codec::Hevc;
            filter = "hevc_mp4toannexb";
        } else {
            throw HostError(name_ + ": the video stream is " + avcodec_get_name(par->codec_id) +
                            ", but the plug-in decodes H.264 and HEVC only");
        }
        // A format the container does not reveal passes here and is left to the probe.
        if (auto why = Unsupported(par->format, info_.codec))
            throw HostError(name_ + ": " + *why);
        // Built only now because the codec was not known before the container was read.
        probe_.emplace(info_.codec);

        // The average rate is preferred, and r_frame_rate, libavformat's estimate of the base
        // rate, stands in when there is none. If neither is usable the rate stays 0, and the probe
        // may fill it in.
        AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            info_.rateNum = rate.num;
            info_.rateDen = rate.den;
        }
        // The container's aspect ratio is preferred over the one in the codec parameters.
        const AVRational sar = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio
                                                                   : par->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0) {
            info_.sarNum = sar.num;
            info_.sarDen = sar.den;
        }
        info_.chromaTag = ChromaTag(par->chroma_location);

        // Length-prefixed samples (MP4, Matroska) become Annex B; Annex B input passes through.
        const AVBitStreamFilter* bsf = av_bsf_get_by_name(filter);
        AVBSFContext* bsfContext = nullptr;
        if (!bsf || av_bsf_alloc(bsf, &bsfContext) < 0)
            throw HostError(std::string("libavcodec has no ") + filter + " bitstream filter");
        bsf_.reset(bsfContext);
        // The filter reads its input parameters and time base in av_bsf_init, so both have to be
        // set before it.
        if (avcodec_parameters_copy(bsf_->par_in, par) < 0)
            throw HostError("out of memory for the bitstream filter");
        bsf_->time_base_in = stream->time_base;
        status = av_bsf_init(bsf_.get());
        if (status < 0)
            throw HostError(name_ + ": the " + filter + " bitstream filter refuses the stream: " + AvError(status));
    }

    // Asks the filter for output first and reads from the container only when it reports EAGAIN,
    // so everything it has ready is handed out before more goes in. The one packet_ serves both
    // directions and is emptied before each reuse.
    bool Next(std::vector<std::uint8_t>& piece) override {
        for (;;) {
            int status = av_bsf_receive_packet(bsf_.get(), packet_.get());
            if (status == 0) {
                piece.assign(packet_->data, packet_->data + packet_->size);
                av_packet_unref(packet_.get());
                // Each packet counts as one picture, whereas RawInput counts a lone field as half.
                info_.pictures += 1;
                probe_->Unit(piece.data(), static_cast<int>(piece.size()), info_, name_);
                return true;
            }
            if (status == AVERROR_EOF)
                return false;
            if (status != AVERROR(EAGAIN))
                throw HostError(name_ + ": the bitstream filter failed: " + AvError(status));
            // After the flush there is nothing more to read, so a filter that still asks for input
            // ends the stream.
            if (ended_)
                return false;
            status = av_read_frame(format_.get(), packet_.get());
            if (status == AVERROR_EOF) {
                ended_ = true;
                // A null packet tells the filter that the input has ended; the loop then collects
                // what it still holds.
                av_bsf_send_packet(bsf_.get(), nullptr);
                continue;
            }
            if (status < 0)
                throw HostError(name_ + ": cannot read: " + AvError(status) + PipeHint());
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_.get());
                continue;
            }
            status = av_bsf_send_packet(bsf_.get(), packet_.get());
            // On success the filter has taken the contents and this does nothing; on failure they
            // are still here, so the packet is emptied before the status is looked at.
            av_packet_unref(packet_.get());
            if (status < 0)
                throw HostError(name_ + ": the bitstream filter failed: " + AvError(status));
        }
    }

    void Finish() override { probe_->Unit(nullptr, 0, info_, name_); }

    // Each piece is a whole access unit, which suits Feeder::Unit; the pieces of RawInput suit
    // Feeder::Bytes.
    bool AccessUnits() const override { return true; }
    const StreamInfo& Info() const override { return info_; }
    // Counts what came from the descriptor, since the filtered packets do not add up to the
    // container's bytes.
    std::uint64_t BytesRead() const override { return source_->count; }

private:
    // MP4 and MOV keep their index at the end unless made for streaming.
    std::string PipeHint() const {
        if (source_->seekable || info_.container.find("mp4") == std::string::npos)
            return {};
        return " (an MP4 or MOV read from a pipe needs its index before the samples, as "
               "ffmpeg -movflags +faststart writes it)";
    }

    // Declared in the order of need: the container closes before its reader goes.
    std::unique_ptr<Source> source_;
    IoPtr io_;
    std::unique_ptr<AVFormatContext, FormatDeleter> format_;
    std::unique_ptr<AVBSFContext, BsfDeleter> bsf_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    int stream_ = -1;
    bool ended_ = false;
    StreamInfo info_;
    // Optional because a Probe needs the codec at construction; set by the time the constructor
    // succeeds.
    std::optional<Probe> probe_;
};

// The codec a file name suggests, without regard to case. A dot before the last slash belongs to a
// directory: "dir.264/stream" gives nothing.
std::optional<Codec> CodecFromExtension(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "264" || ext == "h264" || ext == "avc" || ext == "jsv" || ext == "26l")
        return Codec::Avc;
    if (ext == "265" || ext == "h265" || ext == "hevc")
        return Codec::Hevc;
    return std::nullopt;
}

}  // namespace

// Source and reader are owned by smart pointers from the start, so a throw at any step below
// releases the buffer and closes a descriptor opened here.
std::unique_ptr<Input> Input::Open(const std::string& path, std::optional<Codec> codec) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? std::string("standard input") : path;
    auto source = std::make_unique<Source>();
    if (standardInput) {
        source->fd = STDIN_FILENO;
    } else {
        source->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source->fd < 0)
            throw HostError(name + ": cannot open: " + std::strerror(errno));
        source->owned = true;
    }
    struct stat status{};
    if (fstat(source->fd, &status) != 0)
        throw HostError(name + ": cannot open: " + std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw HostError(name + ": is a directory, not a stream file");
    // Pipes and devices keep size 0 and seekable false, so they are read forward only. The lseek
    // moves by 0 bytes and merely tests whether seeking works.
    if (S_ISREG(status.st_mode)) {
        source->size = static_cast<std::uint64_t>(status.st_size);
        source->seekable = lseek(source->fd, 0, SEEK_CUR) >= 0;
    }

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer)
        throw HostError("out of memory for the input buffer");
    // The callbacks get the raw Source pointer. It stays valid when the unique_ptr is moved into
    // the input below, because the object itself does not move.
    IoPtr io(avio_alloc_context(buffer, kIoBuffer, 0, source.get(), &Source::Read, nullptr,
                                source->seekable ? &Source::Seek : nullptr));
    // Without a context there is no IoDeleter to free the buffer, so it is freed by hand.
    if (!io) {
        av_free(buffer);
        throw HostError("out of memory for the input buffer");
    }
    io->seekable = source->seekable ? AVIO_SEEKABLE_NORMAL : 0;

    // The content decides; the file name's extension only breaks a tie.
    const AVInputFormat* format = nullptr;
    const int score = av_probe_input_buffer2(io.get(), &format, standardInput ? "" : path.c_str(), nullptr, 0, 0);
    // A failed probe alone is not an error yet: the codec option or the extension may still settle
    // it. Only a real read error ends here, and reaching the end of a short input is not one.
    if (score < 0 && io->error < 0 && io->error != AVERROR_EOF)
        throw HostError(name + ": cannot read: " + AvError(io->error));
    const std::string formatName = format ? format->name : "";
    std::unique_ptr<Input> input;
    // Raw if the content was recognised as such, or if nothing was recognised but the option or
    // the extension names a codec. With no format, "a.265" gives HEVC, and a given codec option
    // wins over the extension.
    if (formatName == "h264" || formatName == "hevc" || (!format && (codec || CodecFromExtension(path)))) {
        Codec raw = formatName == "hevc" ? Codec::Hevc : Codec::Avc;
        if (!format)
            raw = codec ? *codec : *CodecFromExtension(path);
        else if (codec && *codec != raw)
            throw HostError(name + ": --codec " + CodecOption(*codec) + " was given, but the input is an " +
                            CodecName(raw) + " elementary stream");
        // The probe's bytes are still in the reader's buffer: they are handed on first.
        input = std::make_unique<RawInput>(std::move(source), std::move(io), raw, name);
    } else if (format) {
        input = std::make_unique<ContainerInput>(std::move(source), std::move(io), format, name);
        // The container's codec is known only after the constructor has read it, so a
        // contradicting option is found out here.
        if (codec && *codec != input->Info().codec)
            throw HostError(name + ": --codec " + CodecOption(*codec) + " was given, but the container's video stream is " +
                            CodecName(input->Info().codec));
    } else if (status.st_size == 0 && S_ISREG(status.st_mode)) {
        throw HostError(name + ": the file is empty");
    } else {
        throw HostError(name + ": cannot tell what it holds: neither a container that libavformat reads nor "
                               "an H.264 or HEVC elementary stream (pass --codec for a raw stream)");
    }
    input->device_ = status.st_dev;
    input->inode_ = status.st_ino;
    // Only a regular file has a size known beforehand; for anything else it is 0.
    input->size_ = status.st_size > 0 && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    return input;
}

// Builds the one-line summary and leaves out what is not known, for example "H.264 (High) in mp4,
// 1920x1080, SAR 1:1, 29.97 fps, progressive". Size and field order appear only once the probe has
// seen a picture.
std::string Describe(const StreamInfo& info) {
    std::string text = CodecName(info.codec);
    if (!info.profile.empty())
        text += " (" + info.profile + ")";
    if (!info.containerName.empty())
        text += " in " + info.containerName;
    if (info.known)
        text += ", " + std::to_string(info.width) + "x" + std::to_string(info.height);
    if (info.sarNum > 0 && info.sarDen > 0)
        text += ", SAR " + std::to_string(info.sarNum) + ":" + std::to_string(info.sarDen);
    char rate[64];
    // Four significant digits: 30000/1001 prints as 29.97 and 25/1 as 25.
    if (info.rateNum > 0 && info.rateDen > 0)
        std::snprintf(rate, sizeof rate, ", %.4g fps", static_cast<double>(info.rateNum) / info.rateDen);
    else
        std::snprintf(rate, sizeof rate, ", frame rate unknown (25 fps assumed)");
    text += rate;
    if (info.known)
        text += info.interlace == 'p' ? ", progressive"
                                      : info.interlace == 't' ? ", interlaced, top field first"
                                                              : ", interlaced, bottom field first";
    return text;
}

// The marker for Feeder::Finish, with its Annex B start code. H.264 keeps the type in the low five
// bits: 0x0B & 0x1F = 11. HEVC has a two-byte header with the type above the lowest bit of the
// first byte: (0x4A >> 1) & 0x3F = 37.
std::vector<std::uint8_t> EndOfStreamNal(Codec codec) {
    if (codec == Codec::Avc)
        return {0x00, 0x00, 0x00, 0x01, 0x0B};  // nal_unit_type 11, end of stream
    return {0x00, 0x00, 0x01, 0x4A, 0x01};      // nal_unit_type 37, end of bitstream
}

}  // namespace qsdecode
