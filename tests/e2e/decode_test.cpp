// The plug-in decoding real streams end to end, loaded through its shared
// library and used through the host header only, the way a host does: every
// picture it delivers must be FFmpeg's picture of the same position.
#include <winsim/d3d_control.h>

#include <atomic>
#include <random>
#include <thread>

#include "e2e/support.h"

namespace {

enum class Path { D3D9, D3D11 };
enum class Chunking { Whole, Random, OneByte };

struct Case {
    const char* stream;
    Path path;
    bool copyOut;
    Chunking chunking;
};

std::string Name(const Case& c) {
    static const char* chunkings[] = {"whole", "random", "bytes"};
    return std::string(c.stream) + (c.path == Path::D3D9 ? "_d3d9" : "_d3d11") +
           (c.copyOut ? "_copyout" : "_zerocopy") + "_" + chunkings[static_cast<int>(c.chunking)];
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return Name(info.param);
}

// Names the case in CTest's list too, instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << Name(c);
}

std::vector<Case> AllCases() {
    // Every size and crop in whole and random pieces; the 1-byte chunking only on
    // the tiny streams, where it still crosses every header and slice boundary.
    const char* streams[] = {"avc_320x240", "avc_w200", "avc_crop_rb", "avc_crop_tl", "avc_640x360", "avc_tiny",
                             "hevc_320x240", "hevc_w200", "hevc_crop_rb", "hevc_crop_tl", "hevc_640x360",
                             "hevc_tiny"};
    std::vector<Case> cases;
    for (const char* stream : streams) {
        const bool hevc = std::string(stream).rfind("hevc", 0) == 0;
        const bool tiny = std::string(stream).find("tiny") != std::string::npos;
        for (Path path : {Path::D3D9, Path::D3D11}) {
            for (bool copyOut : {false, true}) {
                if (hevc && copyOut)
                    continue;  // the plug-in has no copy-out factory for HEVC
                for (Chunking chunking : {Chunking::Whole, Chunking::Random, Chunking::OneByte}) {
                    if (chunking == Chunking::OneByte && !tiny)
                        continue;
                    cases.push_back(Case{stream, path, copyOut, chunking});
                }
            }
        }
    }
    return cases;
}

// Decode never writes this into outputKind.
constexpr std::int32_t kUnwritten = 0x7EADBEEF;

// A copy-out picture the host keeps a reference to.
struct Held {
    void* owner;
    OutputBufferRelease release;
    const std::uint8_t* y;
    const std::uint8_t* uv;
    std::int32_t pitch;
    std::uint32_t width, height;
    std::string md5;
    std::size_t index;
};

class EndToEnd : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!e2e::PluginBuilt())
            GTEST_SKIP() << "this build has no shared plug-in library";
        std::string error;
        ASSERT_NE(e2e::Plugin(&error), nullptr) << error;
        winsim::Reset();
        ConfigurePath(GetParam().path);
    }
    void TearDown() override { winsim::Reset(); }

    static void ConfigurePath(Path path);

    void CheckHeld(const char* when) {
        for (const Held& h : held_)
            EXPECT_EQ(e2e::Nv12Md5(h.y, h.uv, h.pitch, h.width, h.height), h.md5)
                << "kept picture " << h.index << " changed " << when;
    }

    std::vector<Held> held_;
};

// The default machine has one Intel adapter that Direct3D 9 lists, so the plug-in
// takes the Direct3D 9 path; hidden from Direct3D 9, it is reached through
// Direct3D 11 (Windows 10 by default).
void EndToEnd::ConfigurePath(Path path) {
    if (path == Path::D3D11) {
        winsim::AdapterConfig intel;
        intel.listedByD3D9 = false;
        winsim::SetAdapters({intel});
    }
}

TEST_P(EndToEnd, DeliversFfmpegsPicturesInOrder) {
    const Case& param = GetParam();
    const e2e::Reference ref = e2e::LoadReference(param.stream);
    ASSERT_FALSE(ref.md5s.empty());
    const std::vector<std::uint8_t> stream = e2e::ReadFile(ref.path);
    ASSERT_FALSE(stream.empty()) << ref.path;

    const char* factoryName = ref.hevc ? ORVANE_QUICKSYNC_FACTORY_HEVC
                              : param.copyOut ? ORVANE_QUICKSYNC_FACTORY_AVC_COPY
                                              : ORVANE_QUICKSYNC_FACTORY_AVC;
    DecoderContextFactory factory = e2e::Factory(factoryName);
    ASSERT_NE(factory, nullptr) << "the plug-in does not export " << factoryName;
    DecoderContext* decoder = factory();
    ASSERT_NE(decoder, nullptr) << "no hardware decoding session on the simulated machine";
    std::unique_ptr<DecoderContext, void (*)(DecoderContext*)> guard(decoder, [](DecoderContext* d) { d->Destroy(); });
    const std::int32_t pictureKind = param.copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE;

    std::mt19937 random(static_cast<std::uint32_t>(stream.size()));
    auto nextPiece = [&](std::size_t remaining) -> std::size_t {
        switch (param.chunking) {
        case Chunking::Whole: return remaining;
        case Chunking::OneByte: return 1;
        case Chunking::Random: return std::min<std::size_t>(remaining, std::uniform_int_distribution<std::size_t>(1, 3000)(random));
        }
        return remaining;
    };

    std::size_t delivered = 0;
    bool started = false;
    std::size_t pending = 0;  // start of the bytes the plug-in has not taken yet (before it started)
    std::size_t sent = 0;
    int failures = 0;

    // One Decode call as a host makes it; returns the outputKind it left.
    auto decode = [&](const std::uint8_t* data, std::size_t length) {
        OutputFrame frame;
        std::memset(&frame, 0xA5, sizeof frame);
        const OutputFrame untouched = frame;
        std::int32_t kind = kUnwritten;
        const InputData input{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = decoder->Decode(&frame, &kind, &input);
        if (kind == kUnwritten && !started) {
            EXPECT_EQ(result, DECODE_FAILED) << "a call that left outputKind unwritten must have failed";
            return kind;
        }
        started = true;
        if (result != static_cast<std::int32_t>(length)) {
            ++failures;
            ADD_FAILURE() << "Decode returned " << result << " for " << length << " bytes at " << sent;
        }
        EXPECT_TRUE(kind == OUTPUT_KIND_NONE || kind == pictureKind) << "outputKind " << kind;
        // The reference fields and the word at offset 44 are never written by Decode.
        EXPECT_EQ(std::memcmp(&frame.unused, &untouched.unused, sizeof(OutputFrame) - 44), 0);
        if (kind == OUTPUT_KIND_NONE) {
            EXPECT_EQ(std::memcmp(&frame, &untouched, sizeof frame), 0) << "no picture, yet the frame was written";
            return kind;
        }
        if (kind != pictureKind)
            return kind;
        EXPECT_EQ(frame.plane2, nullptr);
        EXPECT_EQ(frame.pitch1, frame.pitch0);
        EXPECT_EQ(frame.pitch2, 0);
        EXPECT_GE(frame.pitch0, static_cast<std::int32_t>(frame.width));
        EXPECT_EQ(frame.width, ref.width);
        EXPECT_EQ(frame.height, ref.height);
        const std::string md5 = e2e::Nv12Md5(frame.plane0, frame.plane1, frame.pitch0, frame.width, frame.height);
        if (delivered < ref.md5s.size())
            EXPECT_EQ(md5, ref.md5s[delivered]) << "picture " << delivered << " differs from FFmpeg's";
        else
            ADD_FAILURE() << "picture " << delivered << " is one more than FFmpeg decoded";

        if (param.copyOut) {
            CheckHeld("while later pictures arrived");
            // Keep every fourth picture, a handful at a time, as a host that queues frames would.
            if (delivered % 4 == 1 && held_.size() < 8) {
                OutputFrame reference = frame;
                EXPECT_EQ(decoder->GetOutputBuffer(&reference, 2), 0);
                EXPECT_EQ(std::memcmp(&reference, &frame, 44), 0) << "GetOutputBuffer changed the picture fields";
                EXPECT_NE(reference.owner, nullptr);
                EXPECT_NE(reference.addRef, nullptr);
                if (reference.owner && reference.release)
                    held_.push_back(Held{reference.owner, reference.release, frame.plane0, frame.plane1,
                                         frame.pitch0, frame.width, frame.height, md5, delivered});
            }
        }
        ++delivered;
        return kind;
    };

    while (sent < stream.size()) {
        const std::size_t piece = nextPiece(stream.size() - sent);
        if (!started) {
            // The header is still incomplete: what the failed calls carried goes again with this piece.
            sent += piece;
            if (decode(stream.data() + pending, sent - pending) != kUnwritten)
                pending = sent;
        } else {
            decode(stream.data() + sent, piece);
            sent += piece;
        }
    }
    ASSERT_TRUE(started) << "the decoder never started on " << ref.path;
    // Every call yields at most one picture; the rest of the queued bytes come out with empty calls.
    for (std::size_t calls = 0; calls <= ref.md5s.size() + 1; ++calls) {
        if (decode(nullptr, 0) != pictureKind)
            break;
    }
    if (!param.copyOut) {
        OutputFrame frame{};
        EXPECT_EQ(decoder->GetOutputBuffer(&frame, 2), OUTPUT_BUFFER_NONE) << "zero-copy mode keeps no buffer";
    }

    EXPECT_EQ(failures, 0);
    EXPECT_GT(delivered, 0u);
    // The path the pictures came through.
    if (param.path == Path::D3D11) {
        EXPECT_FALSE(winsim::D3D11Devices().empty());
        EXPECT_TRUE(winsim::D3D9Devices().empty());
    } else {
        EXPECT_FALSE(winsim::D3D9Devices().empty());
        EXPECT_TRUE(winsim::D3D11Devices().empty());
    }
    // Not draining, the decoder keeps what it holds for reordering and the last access
    // unit; any more missing means the stream stalled inside.
    EXPECT_LE(ref.md5s.size() - std::min(delivered, ref.md5s.size()), ref.dpb + 1u)
        << delivered << " of " << ref.md5s.size() << " pictures delivered";

    guard.reset();  // Destroy
    CheckHeld("after Destroy");

    // The host gives its references back from threads of its own, after the decoder is gone.
    std::vector<std::thread> releasers;
    for (const Held& h : held_)
        releasers.emplace_back([h] {
            EXPECT_EQ(e2e::Nv12Md5(h.y, h.uv, h.pitch, h.width, h.height), h.md5);
            h.release(h.owner);
        });
    for (std::thread& t : releasers)
        t.join();
    held_.clear();
}

INSTANTIATE_TEST_SUITE_P(Streams, EndToEnd, testing::ValuesIn(AllCases()), CaseName);

TEST(EndToEndSetup, PluginRunsOnTheEmulatedRuntime) {
    if (!e2e::PluginBuilt())
        GTEST_SKIP() << "this build has no shared plug-in library";
    std::string error;
    ASSERT_NE(e2e::Plugin(&error), nullptr) << error;
    const std::string runtime = e2e::PluginRuntime();
    EXPECT_EQ(runtime.rfind(QS_E2E_EMULATOR_DIR "/", 0), 0u)
        << "the plug-in's Media SDK functions come from " << runtime << ", not from " << QS_E2E_EMULATOR_DIR;
}

}  // namespace
