// The plug-in decoding real streams end to end, loaded through its shared
// library and used through the host header only, the way a host does: every
// picture it delivers must be FFmpeg's picture of the same position.
//
// A case's input is a recipe: test streams one after the other, with the
// codec's end-of-sequence ("eos") or end-of-stream ("eob") unit between or
// after them; "NAME/bare" is the stream without the parameter sets it
// starts with. Ending in a marker, every picture must come out.
#include <winsim/d3d_control.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "e2e/support.h"
#include "qstest/pieces.h"

namespace {

enum class Path { D3D9, D3D11 };
enum class Chunking { Whole, Random, OneByte };

struct Case {
    const char* recipe;
    Path path;
    bool copyOut;
    Chunking chunking;
};

std::string Name(const Case& c) {
    static const char* chunkings[] = {"whole", "random", "bytes"};
    std::string recipe = c.recipe;
    for (char& ch : recipe)
        if (ch == ' ' || ch == '/')
            ch = '_';
    return recipe + (c.path == Path::D3D9 ? "_d3d9" : "_d3d11") + (c.copyOut ? "_copyout" : "_zerocopy") + "_" +
           chunkings[static_cast<int>(c.chunking)];
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return Name(info.param);
}

// Names the case in CTest's list too, instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << Name(c);
}

std::vector<Case> AllCases() {
    // Every size and crop, ended by a marker, in whole and random pieces; the
    // 1-byte chunking only where every stream is tiny, where it still crosses
    // every header, slice and marker boundary. The tiny streams also without a
    // marker, as hosts that never flush send them; and the lifecycle recipes:
    // a second sequence that needs more or larger surfaces, or fewer and
    // smaller, and a new stream after a marker, with and without its own
    // parameter sets.
    const char* recipes[] = {
        "avc_320x240 eob", "avc_w200 eob", "avc_crop_rb eob", "avc_crop_tl eob", "avc_640x360 eob",
        "avc_tiny eos", "avc_tiny", "hevc_320x240 eob", "hevc_w200 eob", "hevc_crop_rb eob", "hevc_crop_tl eob",
        "hevc_640x360 eob", "hevc_tiny eos", "hevc_tiny",
        "avc_tiny avc_320x240 eob", "avc_320x240 avc_tiny eob", "avc_tiny avc_tiny_ref8 eos",
        "avc_tiny eos avc_crop_tl eob", "avc_tiny eob avc_tiny/bare eos",
        "hevc_tiny hevc_320x240 eob", "hevc_320x240 hevc_tiny eob", "hevc_tiny hevc_tiny_ref6 eos",
        "hevc_tiny eos hevc_crop_tl eob", "hevc_tiny eob hevc_tiny/bare eos",
    };
    std::vector<Case> cases;
    for (const char* recipe : recipes) {
        const std::string r = recipe;
        const bool hevc = r.rfind("hevc", 0) == 0;
        bool tiny = true;
        std::istringstream tokens(r);
        for (std::string token; tokens >> token;)
            tiny = tiny && (token == "eos" || token == "eob" || token.find("tiny") != std::string::npos);
        for (Path path : {Path::D3D9, Path::D3D11}) {
            for (bool copyOut : {false, true}) {
                if (hevc && copyOut)
                    continue;  // the plug-in has no copy-out factory for HEVC
                for (Chunking chunking : {Chunking::Whole, Chunking::Random, Chunking::OneByte}) {
                    if (chunking == Chunking::OneByte && !tiny)
                        continue;
                    cases.push_back(Case{recipe, path, copyOut, chunking});
                }
            }
        }
    }
    return cases;
}

// The input a recipe describes, and the pictures FFmpeg decodes from its parts.
struct Input {
    std::vector<std::uint8_t> bytes;
    struct Picture {
        std::string md5;
        std::uint32_t width, height;
    };
    std::vector<Picture> pictures;
    bool hevc = false;
    bool flushed = false;          // ends in a marker: nothing may stay inside
    std::uint32_t lastDpb = 0;     // of the last stream, for a recipe without a final marker
    std::size_t lastPictures = 0;
};

// The stream without the parameter-set units before its first other unit.
std::vector<std::uint8_t> WithoutLeadingParameterSets(const std::vector<std::uint8_t>& s, bool hevc) {
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        const unsigned type = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
        const bool parameterSet = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (!parameterSet) {
            const std::size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
            return std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
        }
        i += 2;
    }
    return {};
}

Input MakeInput(const std::string& recipe) {
    Input input;
    input.hevc = recipe.rfind("hevc", 0) == 0;
    std::istringstream tokens(recipe);
    for (std::string token; tokens >> token;) {
        input.flushed = token == "eos" || token == "eob";
        if (input.flushed) {
            // H.264 end of sequence 10 / end of stream 11; HEVC 36 / 37.
            const std::vector<std::uint8_t> marker =
                input.hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(token == "eos" ? 0x48 : 0x4A), 1}
                           : std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(token == "eos" ? 0x0A : 0x0B)};
            input.bytes.insert(input.bytes.end(), marker.begin(), marker.end());
            continue;
        }
        const bool bare = token.size() > 5 && token.compare(token.size() - 5, 5, "/bare") == 0;
        const e2e::Reference ref = e2e::LoadReference(bare ? token.substr(0, token.size() - 5) : token);
        std::vector<std::uint8_t> bytes = qstest::ReadFile(ref.path);
        EXPECT_FALSE(bytes.empty()) << ref.path;
        if (bare)
            bytes = WithoutLeadingParameterSets(bytes, ref.hevc);
        input.bytes.insert(input.bytes.end(), bytes.begin(), bytes.end());
        for (const std::string& md5 : ref.md5s)
            input.pictures.push_back(Input::Picture{md5, ref.width, ref.height});
        input.lastDpb = ref.dpb;
        input.lastPictures = ref.md5s.size();
    }
    return input;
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

class EndToEnd : public e2e::WithPlugin<testing::TestWithParam<Case>> {
protected:
    void SetUp() override {
        WithPlugin::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ConfigurePath(GetParam().path);
    }

    static void ConfigurePath(Path path);

    void CheckHeld(const char* when) {
        for (const Held& h : held_)
            EXPECT_EQ(qstest::Nv12Md5(h.y, h.pitch, h.uv, h.pitch, h.width, h.height), h.md5)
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
    const Input input = MakeInput(param.recipe);
    ASSERT_FALSE(input.pictures.empty());
    const std::vector<std::uint8_t>& stream = input.bytes;

    const char* factoryName = input.hevc ? ORVANE_QUICKSYNC_FACTORY_HEVC
                              : param.copyOut ? ORVANE_QUICKSYNC_FACTORY_AVC_COPY
                                              : ORVANE_QUICKSYNC_FACTORY_AVC;
    DecoderContextFactory factory = e2e::Factory(factoryName);
    ASSERT_NE(factory, nullptr) << "the plug-in does not export " << factoryName;
    DecoderContext* decoder = factory();
    ASSERT_NE(decoder, nullptr) << "no hardware decoding session on the simulated machine";
    std::unique_ptr<DecoderContext, void (*)(DecoderContext*)> guard(decoder, [](DecoderContext* d) { d->Destroy(); });
    const std::int32_t pictureKind = param.copyOut ? OUTPUT_KIND_BUFFER : OUTPUT_KIND_SURFACE;

    qstest::RandomPieces randomPieces(static_cast<std::uint32_t>(stream.size()), 1, 3000);
    auto nextPiece = [&](std::size_t remaining) -> std::size_t {
        switch (param.chunking) {
        case Chunking::Whole: return remaining;
        case Chunking::OneByte: return 1;
        case Chunking::Random: return randomPieces.Next(remaining);
        }
        return remaining;
    };

    std::size_t delivered = 0;
    bool started = false;
    std::size_t pending = 0;  // start of the bytes the plug-in has not taken yet (while no stream runs)
    std::size_t sent = 0;
    int failures = 0;

    // One Decode call as a host makes it; returns the outputKind it left.
    auto decode = [&](const std::uint8_t* data, std::size_t length) {
        OutputFrame frame;
        std::memset(&frame, 0xA5, sizeof frame);
        const OutputFrame untouched = frame;
        std::int32_t kind = kUnwritten;
        const InputData piece{data, static_cast<std::uint32_t>(length)};
        const std::int32_t result = decoder->Decode(&frame, &kind, &piece);
        if (kind == kUnwritten) {
            // No stream runs yet, or again after a marker: the header is incomplete.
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
        const std::string md5 = qstest::Nv12Md5(frame.plane0, frame.pitch0, frame.plane1, frame.pitch0, frame.width, frame.height);
        if (delivered < input.pictures.size()) {
            EXPECT_EQ(frame.width, input.pictures[delivered].width);
            EXPECT_EQ(frame.height, input.pictures[delivered].height);
            EXPECT_EQ(md5, input.pictures[delivered].md5) << "picture " << delivered << " differs from FFmpeg's";
        } else {
            ADD_FAILURE() << "picture " << delivered << " is one more than FFmpeg decoded";
        }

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
        // What failed calls carried goes again with this piece.
        sent += nextPiece(stream.size() - sent);
        if (decode(stream.data() + pending, sent - pending) != kUnwritten)
            pending = sent;
    }
    ASSERT_TRUE(started) << "the decoder never started on " << param.recipe;
    EXPECT_EQ(pending, stream.size()) << "the last bytes were never taken";
    // Every call yields at most one picture; the rest come out with empty calls.
    for (std::size_t calls = 0; calls <= input.pictures.size() + 1; ++calls) {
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
    // Ended by a marker, every picture comes out. Without one, the decoder keeps what it
    // holds of the last stream for reordering and its last access unit; any more missing
    // means the stream stalled inside.
    if (input.flushed) {
        EXPECT_EQ(delivered, input.pictures.size()) << delivered << " of " << input.pictures.size() << " pictures delivered";
    } else {
        EXPECT_GE(delivered, input.pictures.size() - input.lastPictures);
        EXPECT_LE(input.pictures.size() - std::min(delivered, input.pictures.size()), input.lastDpb + 1u)
            << delivered << " of " << input.pictures.size() << " pictures delivered";
    }

    guard.reset();  // Destroy
    CheckHeld("after Destroy");

    // The host gives its references back from threads of its own, after the decoder is gone.
    std::vector<std::thread> releasers;
    for (const Held& h : held_)
        releasers.emplace_back([h] {
            EXPECT_EQ(qstest::Nv12Md5(h.y, h.pitch, h.uv, h.pitch, h.width, h.height), h.md5);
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
