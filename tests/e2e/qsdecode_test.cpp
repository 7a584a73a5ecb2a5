// The qsdecode host tool: its host loop against a decoder that checks the
// host contract byte for byte, and the tool itself run as a program on the
// test streams and on the inputs it must refuse.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "e2e/support.h"
#include "host.h"
#include "input.h"
#include "output.h"

namespace {

// CTest runs the tests of this file side by side: every file gets the process id.
std::string TempPath(const std::string& name) {
    // TempDir() ends in a path separator, so the parts are simply joined. One process gets the
    // same path for the same name each time: a later call with that name reuses the file, so what
    // is needed from it must be read first.
    return testing::TempDir() + "qsdecode_" + std::to_string(getpid()) + "_" + name;
}

// ---------------------------------------------------------------------------
// The host loop (Feed) against a decoder that keeps the contract and records
// what it was given. Its "header" is the first kHeader bytes of the stream:
// before it has them all in one call it fails and leaves outputKind alone.
// After that it takes every byte it is given, hands out one picture per 100
// bytes taken, at most one per call, and fails the calls it is told to.
class ContractDecoder final : public DecoderContext {
public:
    // No short piece used by these tests divides evenly into 37, so the header completes in the
    // middle of a piece. With 10-byte pieces the calls carry 10, 20 and 30 bytes and fail, and the
    // call with 40 starts the decoder.
    static constexpr std::size_t kHeader = 37;
    static constexpr std::size_t kBytesPerPicture = 100;

    // The stream is held by reference and must outlive the decoder. The call numbers in
    // failingCalls count from 1, because Decode raises `calls` before it looks them up.
    ContractDecoder(const std::vector<std::uint8_t>& stream, std::set<int> failingCalls)
        : stream_(stream), failingCalls_(std::move(failingCalls)) {}

    // The return value is the number of bytes taken, or DECODE_FAILED. Three things can happen: a
    // start that is refused with nothing kept, a failure that keeps the bytes, and a success with
    // or without a picture. The feeder under test has to tell the first two apart by whether
    // outputKind was written.
    std::int32_t Decode(OutputFrame* frame, std::int32_t* outputKind, const InputData* input) override {
        ++calls;
        // Recorded before any check, so refused and empty calls are in the list too, and
        // lengths[i] belongs to call number i + 1.
        lengths.push_back(input->length);
        if (!started) {
            // Without state, the header must come whole and from the stream's start.
            if (input->length < kHeader || std::memcmp(input->data, stream_.data(), kHeader) != 0)
                return DECODE_FAILED;
            started = true;
        }
        // This comes before the check for failing calls on purpose. A host that sent the bytes of
        // a failed call again would leave them here twice, and the comparison of `received` with
        // the stream would show it.
        received.insert(received.end(), input->data, input->data + input->length);
        *outputKind = OUTPUT_KIND_NONE;
        if (failingCalls_.count(calls))
            return DECODE_FAILED;  // the bytes are kept all the same, as after initialisation they must be
        // Whole hundreds of bytes taken are compared with the pictures already handed out. All
        // 5000 bytes in one call make 50 pictures but return one, so the host needs 49 further
        // calls, which may be empty, to get the rest.
        if (received.size() / kBytesPerPicture > handedOut) {
            // The first luma byte carries the picture's index, which lets the test check the
            // order. It would wrap after 256 pictures; the longest stream fed here makes 50.
            picture_[0] = static_cast<std::uint8_t>(handedOut++);
            frame->plane0 = picture_;
            // The 12-byte buffer holds a 4x2 NV12 picture: 8 bytes of luma, then 4 bytes of
            // interleaved chroma. It is reused by each picture, so a picture has to be looked at
            // before the next Decode call.
            frame->plane1 = picture_ + 8;
            frame->plane2 = nullptr;
            frame->pitch0 = frame->pitch1 = 4;
            frame->pitch2 = 0;
            frame->width = 4;
            frame->height = 2;
            *outputKind = OUTPUT_KIND_SURFACE;
        }
        // An empty call that succeeds returns 0, so 0 is not a failure.
        return static_cast<std::int32_t>(input->length);
    }
    std::int32_t Reserved() override { return RESERVED_RESULT; }
    void Destroy() override {}
    std::int32_t GetOutputBuffer(OutputFrame*, std::int32_t) override { return OUTPUT_BUFFER_NONE; }

    int calls = 0;
    std::vector<std::uint32_t> lengths;  // of every call, in order
    bool started = false;
    std::vector<std::uint8_t> received;
    std::size_t handedOut = 0;

private:
    // A reference, not a copy: it is read only until the header has been matched.
    const std::vector<std::uint8_t>& stream_;
    std::set<int> failingCalls_;
    std::uint8_t picture_[12] = {};
};

// Multiplying by 7 alone would repeat every 256 bytes, and the i / 251 term breaks that period.
// Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256, so data shifted by 256 bytes
// does not compare equal.
std::vector<std::uint8_t> CountingBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A randomMax above 0 asks for pieces of random size up to that limit, otherwise chunk is the
// fixed size. Both 0 means the whole stream in one call.
struct FeedCase {
    const char* name;
    std::size_t chunk;
    std::size_t randomMax;
    std::set<int> failingCalls;
};

// One stream is fed under several ways of cutting it, and the same totals must come out each time.
// In the case with failures, 30-byte pieces start the decoder on call 2 with 60 bytes, so calls 5,
// 6 and 40 all fail after the start.
TEST(QsdecodeHostLoop, SendsEveryByteOnceAfterStartAndDrainsWithEmptyCalls) {
    const std::vector<std::uint8_t> stream = CountingBytes(5000);
    const FeedCase cases[] = {
        {"whole file", 0, 0, {}},
        {"1-byte pieces", 1, 0, {}},
        {"pieces smaller than the header", 10, 0, {}},
        {"random pieces", 0, 64, {}},
        {"failed calls after the start", 30, 0, {5, 6, 40}},
    };
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContractDecoder decoder(stream, c.failingCalls);
        qsdecode::PieceSizes pieces(c.chunk, c.randomMax, 3);
        std::vector<std::uint64_t> failedCalls;
        std::uint64_t pictures = 0;
        qsdecode::FeedCallbacks callbacks;
        // The lambdas capture the loop's locals by reference, which works because Feed makes its
        // calls before it returns. The running count doubles as the index expected in the first
        // luma byte, so a lost, repeated or swapped picture fails here.
        callbacks.picture = [&](const qsdecode::Nv12View& picture, std::int32_t kind) {
            EXPECT_EQ(kind, OUTPUT_KIND_SURFACE);
            EXPECT_EQ(picture.y[0], static_cast<std::uint8_t>(pictures));
            ++pictures;
        };
        callbacks.failure = [&](std::uint64_t call, std::uint64_t, std::int32_t result) {
            EXPECT_EQ(result, DECODE_FAILED);
            failedCalls.push_back(call);
        };
        const qsdecode::FeedStats stats = qsdecode::Feed(&decoder, stream, pieces, callbacks);

        EXPECT_EQ(decoder.received, stream) << "after the start every byte goes exactly once, in order";
        // Calls refused before the start must not be counted as failures. With 10-byte pieces
        // three such calls happen, yet the expected number is 0.
        EXPECT_EQ(stats.failedCalls, c.failingCalls.size());
        // Together with the loop below this proves that the reported set equals the planned one:
        // it has the same size, and each of its members is in failingCalls.
        EXPECT_EQ(std::set<int>(failedCalls.begin(), failedCalls.end()).size(), c.failingCalls.size());
        for (std::uint64_t call : failedCalls)
            EXPECT_TRUE(c.failingCalls.count(static_cast<int>(call))) << "call " << call;
        // Pictures a failed call did not hand out come with later calls, the empty ones included.
        EXPECT_EQ(pictures, stream.size() / ContractDecoder::kBytesPerPicture);
        EXPECT_EQ(stats.pictures, pictures);
        EXPECT_EQ(stats.bytesQueued, stream.size()) << "failed calls after the start keep their bytes too";
        EXPECT_TRUE(stats.started);
        EXPECT_EQ(stats.calls, static_cast<std::uint64_t>(decoder.calls));
        // The 37-byte header needs four pieces of 10. Call 2 repeats 10 bytes, call 3 repeats 20
        // and call 4 repeats 30, which makes 60 bytes sent more than once.
        if (c.chunk == 10) {
            EXPECT_EQ(stats.bytesResent, 10u + 20u + 30u) << "the carried bytes go again with each piece";
        }
    }
}

// The stream is 36 bytes, one short of the header. Whether it goes as one call, byte by byte or in
// sevens, the carried bytes never reach 37, so the decoder keeps nothing and Feed has to throw.
TEST(QsdecodeHostLoop, InputEndingBeforeTheHeaderIsAnError) {
    const std::vector<std::uint8_t> stream = CountingBytes(ContractDecoder::kHeader - 1);
    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
        ContractDecoder decoder(stream, {});
        qsdecode::PieceSizes pieces(chunk, 0, 1);
        EXPECT_THROW(qsdecode::Feed(&decoder, stream, pieces, {}), qsdecode::HostError) << "chunk " << chunk;
        EXPECT_TRUE(decoder.received.empty());
    }
    // With no input at all, the error must come without a single Decode call.
    const std::vector<std::uint8_t> empty;
    ContractDecoder decoder(empty, {});
    qsdecode::PieceSizes pieces(0, 0, 1);
    EXPECT_THROW(qsdecode::Feed(&decoder, empty, pieces, {}), qsdecode::HostError);
    EXPECT_EQ(decoder.calls, 0);
}

TEST(QsdecodeHostLoop, EachReadIsHandedOnAtOnceAndEveryReadyPictureTakenOut) {
    // A live input: nothing of a read may wait for the next one, and no picture
    // the bytes so far have made may wait inside the decoder.
    const std::vector<std::uint8_t> stream = CountingBytes(5000);
    struct Chunking {
        std::size_t chunk, randomMax;
    };
    // The pieces are smaller than, larger than and unrelated to the reads below. At 65536 a piece
    // exceeds the whole stream, which shows that a partly filled piece is sent and not held back.
    for (const Chunking chunking : {Chunking{10, 0}, Chunking{0, 64}, Chunking{700, 0}, Chunking{65536, 0}}) {
        for (std::size_t block : {std::size_t(1), std::size_t(13), std::size_t(999)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunking.chunk) + ", random " +
                         std::to_string(chunking.randomMax) + ", reads of " + std::to_string(block));
            ContractDecoder decoder(stream, {});
            qsdecode::PieceSizes pieces(chunking.chunk, chunking.randomMax, 3);
            qsdecode::Feeder feeder(&decoder, pieces, {});
            for (std::size_t at = 0; at < stream.size(); at += block) {
                // The last read is shortened to what is left: with reads of 999 bytes the sixth
                // one has only 5.
                const std::size_t size = std::min(block, stream.size() - at);
                const int callsBefore = decoder.calls;
                const bool startedBefore = decoder.started;
                feeder.Bytes(stream.data() + at, size);
                // Until the header is complete the feeder has to carry the bytes itself, so the
                // checks below apply only once the decoder has started.
                if (!decoder.started)
                    continue;
                ASSERT_EQ(decoder.received.size(), at + size) << "bytes of this read wait for the next";
                ASSERT_EQ(decoder.handedOut, decoder.received.size() / ContractDecoder::kBytesPerPicture)
                    << "a ready picture waits for more input";
                // callsBefore is also the index in `lengths` of the first call this read made. The
                // read during which the decoder starts is left out, because its calls may hold
                // carried bytes on top of a piece and so exceed the limit. Empty calls have length
                // 0 and pass.
                for (int call = callsBefore; startedBefore && call < decoder.calls; ++call) {
                    const std::size_t limit = chunking.randomMax ? chunking.randomMax : chunking.chunk;
                    ASSERT_LE(decoder.lengths[call], limit) << "call " << call;
                }
            }
            // The empty argument means no end marker, so the decoder must have received exactly
            // the stream and nothing after it.
            feeder.Finish({});
            EXPECT_EQ(decoder.received, stream);
        }
    }
    // The whole stream in one call is the one way pieces gather across reads.
    ContractDecoder decoder(stream, {});
    // Zero for both sizes asks for one piece, and its end is known only when the input ends. So no
    // call may be made while the six reads arrive, and Finish makes the first one with all 5000
    // bytes.
    qsdecode::PieceSizes whole(0, 0, 1);
    qsdecode::Feeder feeder(&decoder, whole, {});
    for (std::size_t at = 0; at < stream.size(); at += 999)
        feeder.Bytes(stream.data() + at, std::min<std::size_t>(999, stream.size() - at));
    EXPECT_EQ(decoder.calls, 0);
    feeder.Finish({});
    EXPECT_EQ(decoder.lengths.front(), stream.size());
}

TEST(QsdecodeHostLoop, AccessUnitsGoOneACallAndTheEndMarkerFollowsTheLastByte) {
    const std::vector<std::uint8_t> stream = CountingBytes(1000);
    // Each codec has its own five-byte marker. The H.264 one is fed through Finish below and shows
    // up there as the last call with data, of length 5.
    const std::vector<std::uint8_t> marker = qsdecode::EndOfStreamNal(qsdecode::Codec::Avc);
    ASSERT_EQ(marker, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x0B}));
    EXPECT_EQ(qsdecode::EndOfStreamNal(qsdecode::Codec::Hevc), (std::vector<std::uint8_t>{0, 0, 1, 0x4A, 0x01}));

    ContractDecoder decoder(stream, {});
    // At 4096 bytes a piece is larger than any unit here. A feeder that filled its pieces would
    // join units, so the lengths checked below show that the unit boundaries are respected.
    qsdecode::PieceSizes pieces(4096, 0, 1);
    qsdecode::Feeder feeder(&decoder, pieces, {});
    // The first unit is shorter than the "header": it goes again with the second.
    const std::size_t units[] = {20, 300, 1, 679};
    std::size_t at = 0;
    // The sizes add up to the 1000 bytes of the stream. The 20-byte unit is refused, so the second
    // call carries 20 + 300 = 320 bytes; the 1-byte unit must still get a call of its own.
    for (std::size_t size : units) {
        feeder.Unit(stream.data() + at, size);
        at += size;
    }
    const qsdecode::FeedStats stats = feeder.Finish(marker);
    std::vector<std::uint8_t> expected = stream;
    expected.insert(expected.end(), marker.begin(), marker.end());
    EXPECT_EQ(decoder.received, expected);
    // Empty calls that fetch waiting pictures may fall between the units. They are filtered out,
    // so the comparison is only about how the data was divided.
    std::vector<std::uint32_t> withData;
    for (std::uint32_t length : decoder.lengths)
        if (length > 0)
            withData.push_back(length);
    EXPECT_EQ(withData, (std::vector<std::uint32_t>{20, 320, 1, 679, 5}));
    EXPECT_EQ(decoder.lengths.back(), 0u) << "after the marker, empty calls until no picture comes";
    // The marker counts as data for this decoder: 1005 bytes make 10 pictures.
    EXPECT_EQ(stats.pictures, expected.size() / ContractDecoder::kBytesPerPicture);
}

TEST(QsdecodeOutput, Md5LineHasFfmpegsLayoutAndY4mSplitsTheChromaPairs) {
    // A 4x2 picture with a pitch of 6: padding must not enter the sum or the file.
    const std::uint8_t y[] = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99};
    // One chroma row serves both luma rows, since 4:2:0 halves the height. It holds the pairs
    // 10,20 and 11,21, and the two bytes of 99 are padding.
    const std::uint8_t uv[] = {10, 20, 11, 21, 99, 99};
    // The view takes pitch 6, width 4 and height 2. Packing keeps 4 bytes of each row, giving 8 of
    // luma and 4 of chroma, the 12 bytes named in the size column below.
    const std::vector<std::uint8_t> packed = qsdecode::PackNv12(qsdecode::Nv12View{y, uv, 6, 4, 2});
    EXPECT_EQ(packed, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21}));
    // The picture number 7 fills both timestamp columns, followed by a duration of 1, the packed
    // size and the sum. The spaces matter, because whole lines are later compared with ffmpeg's.
    EXPECT_EQ(qsdecode::FrameMd5Line(7, packed),
              "0,          7,          7,        1,       12, " + qstest::Nv12Md5(y, 6, uv, 6, 4, 2));

    const std::string path = TempPath("output.y4m");
    {
        qsdecode::PictureWriter writer(path, qsdecode::FileFormat::Y4m);
        // The header is made of these parameters and the picture size, which the writer learns
        // from Write. They are therefore set before the first picture.
        writer.SetY4m(qsdecode::Y4mParams{30000, 1001, 4, 3, "420paldv"});
        writer.Write(packed, 4, 2);
        writer.Write(packed, 4, 2);
        // A 2x4 picture has the same 12 bytes as a 4x2 one, so only a check of the dimensions can
        // notice the change. The expected file below holds two frames, which proves that the
        // refused picture left nothing behind.
        EXPECT_THROW(writer.Write(packed, 2, 4), std::runtime_error) << "a Y4M file holds one size";
        writer.Close();
    }
    const std::vector<std::uint8_t> file = qstest::ReadFile(path);
    const std::string header = "YUV4MPEG2 W4 H2 F30000:1001 Ip A4:3 C420paldv\n";
    // The interleaved pairs 10,20,11,21 become the plane 10,11 followed by the plane 20,21. The
    // luma rows stay as they are.
    const std::vector<std::uint8_t> frame = {'F', 'R', 'A', 'M', 'E', '\n', 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21};
    std::vector<std::uint8_t> expected(header.begin(), header.end());
    expected.insert(expected.end(), frame.begin(), frame.end());
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(file, expected);
}

// ---------------------------------------------------------------------------
// The tool as a program.

struct ToolRun {
    // Stays -1 only until the command has run; afterwards it is the exit status, or 128 plus the
    // signal number.
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
// Calls can be nested when a command passes through two shells.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A file that does not exist gives an empty string and no error. The tests that poll a child's
// output depend on this, as the file may not be there yet.
std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs qsdecode with the arguments (already quoted as needed), with `env`
// put before it on the shell command line (e.g. "VAR=1", "env -u VAR") and
// standard input read from `input`.
ToolRun RunTool(const std::string& arguments, const std::string& env = "", const std::string& input = "/dev/null") {
    // Both names are the same for each run in a process, so a new run overwrites the previous
    // output. The texts are copied into ToolRun before returning, and earlier results stay valid.
    const std::string out = TempPath("stdout.txt");
    const std::string err = TempPath("stderr.txt");
    const std::string command = env + " " + Quote(QS_E2E_QSDECODE) + " " + arguments + " >" + Quote(out) + " 2>" +
                                Quote(err) + " <" + Quote(input);
    ToolRun run;
    const int raw = std::system(command.c_str());
    // A shell reports a child killed by a signal as 128 plus its number. When the shell itself was
    // replaced by the tool, the signal arrives here directly and is mapped to the same value, so a
    // crash looks alike in both cases.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
}

// Newlines are dropped and empty lines kept. A newline at the very end of the text adds no extra
// line, so the count is that of the lines printed.
std::vector<std::string> Lines(const std::string& text, bool skipComments) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!(skipComments && !line.empty() && line[0] == '#'))
            lines.push_back(line);
    return lines;
}

std::string WriteTemp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = TempPath(name);
    // The stream is a temporary and is destroyed at the end of this statement. The file is thus
    // flushed and closed before its path goes to another process.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

class QsdecodeTool : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so a build without the shared library
    // reports these tests as skipped and not as failed.
    void SetUp() override {
        if (!e2e::PluginBuilt())
            GTEST_SKIP() << "this build has no shared plug-in library";
    }
};

// The MD5 column of framemd5 lines (the tool's, or ffmpeg's without its comments).
std::vector<std::string> Md5Column(const std::string& text) {
    // The sum is whatever follows the last space of a line. A line without spaces is taken whole,
    // because npos + 1 wraps to 0.
    std::vector<std::string> column;
    for (const std::string& line : Lines(text, true))
        column.push_back(line.substr(line.find_last_of(' ') + 1));
    return column;
}

// Every picture delivered is FFmpeg's picture of the same position, and at
// most `undelivered` are missing at the end (0: every picture comes out).
void ExpectPicturesOf(const std::vector<std::string>& got, const std::vector<std::string>& want,
                      std::size_t undelivered) {
    // An assertion, since the loop below indexes `want` by positions in `got`. It leaves only this
    // helper: the calling test goes on.
    ASSERT_LE(got.size(), want.size());
    EXPECT_GE(got.size() + undelivered, want.size()) << "too many pictures not delivered";
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "picture " << i;
}

// One run of the tool on a stream named without its extension; LoadReference supplies the path.
// The env text goes in front of the command, and an empty one changes nothing.
struct ToolCase {
    const char* stream;
    const char* arguments;
    const char* env;
    int threads;  // decoder threads of the emulated runtime
};

TEST_F(QsdecodeTool, Md5LinesEqualFfmpegsFramemd5LineForLine) {
    const ToolCase cases[] = {
        {"avc_320x240", "--zero-copy --chunk 4096", "", 1},
        {"avc_crop_tl", "--copy-out --random-chunks 3000 --seed 7", "", 1},
        {"avc_w200", "--copy-out --chunk 0", "", 1},
        {"hevc_crop_rb", "--chunk 0", "", 1},
        {"hevc_tiny", "--chunk 1", "", 1},
        {"avc_crop_rb", "--d3d11 --copy-out --chunk 1000", "", 1},
        {"hevc_w200", "--d3d11 --random-chunks 500 --seed 3", "", 1},
        {"avc_640x360", "--chunk 700 --no-end-marker", "", 1},
        {"hevc_640x360", "--chunk 65536", "", 4},
        // Without the emulator's folder on the library path the tool puts it there itself.
        {"avc_640x360", "--chunk 65536", "env -u LD_LIBRARY_PATH", 2},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " " + c.arguments);
        const e2e::Reference ref = e2e::LoadReference(c.stream);
        // The case's arguments come after the common ones and the input comes last. The mode, the
        // piece sizes and the thread count vary between the cases, but the pictures expected do
        // not.
        const ToolRun run = RunTool(std::string("--md5 --threads ") + std::to_string(c.threads) + " " +
                                        c.arguments + " " + Quote(ref.path),
                                    c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string reference = Slurp(e2e::StreamsDir() + "/" + c.stream + ".md5");
        // Whole lines are compared here, so timestamps, duration and size have to match as well as
        // the sums. Other tests use Md5Column where only the pictures count.
        const std::vector<std::string> got = Lines(run.out, true);
        const std::vector<std::string> want = Lines(reference, true);
        // Without the end marker the decoder keeps what it holds for reordering, and a picture per thread.
        const bool marker = std::string(c.arguments).find("--no-end-marker") == std::string::npos;
        // With the marker nothing may be missing. Without it up to the reorder depth plus one
        // picture per thread may stay behind; a depth of 4 and one thread, for example, would
        // allow 5.
        ExpectPicturesOf(got, want, marker ? 0 : ref.dpb + c.threads);
        if (!marker) {
            // Strictly fewer pictures are required, so the case would fail if --no-end-marker had
            // no effect.
            EXPECT_LT(got.size(), want.size()) << "without the marker the last pictures stay inside";
        } else {
            // The whole output, its # header included, is ffmpeg's -f framemd5 -pix_fmt nv12.
            EXPECT_EQ(run.out, reference);
        }
        // The summary must count the pictures that were really printed, so the number is taken
        // from the output and not from the reference.
        EXPECT_NE(run.err.find(std::to_string(got.size()) + " pictures in"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line when stderr is not a terminal";
        EXPECT_EQ(run.err.find("Decode calls"), std::string::npos) << "queue figures only with -v: " << run.err;
    }
}

struct InputCase {
    const char* what;
    const char* stream;  // file name in the streams folder
    const char* md5;     // its framemd5 by ffmpeg -i
    bool standardInput;
    const char* arguments;
};

TEST_F(QsdecodeTool, ContainersRawStreamsUnderAnyNameAndStandardInputDecodeToFfmpegsPictures) {
    const InputCase cases[] = {
        {"H.264 in MP4", "ctr_avc_mp4.mp4", "ctr_avc_mp4.md5", false, ""},
        {"H.264 in MOV, copy-out", "ctr_avc_mov.mov", "ctr_avc_mov.md5", false, "--copy-out"},
        {"H.264 in Matroska, Direct3D 11", "ctr_avc_mkv.mkv", "ctr_avc_mkv.md5", false, "--d3d11"},
        {"H.264 in MPEG-TS", "ctr_avc_ts.ts", "ctr_avc_ts.md5", false, ""},
        {"HEVC in MP4", "ctr_hevc_mp4.mp4", "ctr_hevc_mp4.md5", false, ""},
        {"HEVC in Matroska", "ctr_hevc_mkv.mkv", "ctr_hevc_mkv.md5", false, ""},
        {"HEVC in MPEG-TS from standard input", "ctr_hevc_ts.ts", "ctr_hevc_ts.md5", true, ""},
        {"H.264 in Matroska from standard input", "ctr_avc_mkv.mkv", "ctr_avc_mkv.md5", true, ""},
        {"raw H.264 from standard input", "avc_320x240.264", "avc_320x240.md5", true, "--chunk 333"},
        {"raw HEVC from standard input", "hevc_320x240.265", "hevc_320x240.md5", true, "--random-chunks 900"},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = e2e::StreamsDir() + "/" + c.stream;
        // For standard input the path moves from the argument to the shell's redirection and the
        // tool sees only a dash. It then has no file name to go by, and a container has to be read
        // without a regular file argument.
        const ToolRun run = RunTool(std::string("--md5 --threads 1 ") + c.arguments + " " +
                                        (c.standardInput ? std::string("-") : Quote(path)),
                                    "", c.standardInput ? path : "/dev/null");
        EXPECT_EQ(run.status, 0) << run.err;
        // Only the sums are compared, so the timestamps a container gives its pictures play no
        // part.
        ExpectPicturesOf(Md5Column(run.out), Md5Column(Slurp(e2e::StreamsDir() + "/" + c.md5)), 0);
    }

    // The content decides, not the name.
    const e2e::Reference ref = e2e::LoadReference("hevc_640x360");
    // An HEVC stream under a neutral extension: neither the name nor an option tells the tool
    // which codec it is.
    const std::string renamed = WriteTemp("clip.bin", qstest::ReadFile(ref.path));
    const ToolRun run = RunTool("--md5 --threads 1 " + Quote(renamed));
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectPicturesOf(Md5Column(run.out), ref.md5s, 0);
}

// qsdecode -q --md5 --threads 1 [extra] - with its standard input on a pipe
// and its MD5 lines going to `out`: the child, and the pipe's end to write
// (child -1 when it could not start).
struct PipedTool {
    // The caller owns both members: it must close `input` to end the tool's input and then wait
    // for `child`, or the process is left unreaped.
    pid_t child;
    int input;
};
// The argument vector is built from copies of the strings, and the dash that selects standard
// input goes last. The parent returns at once while the child runs, so the output file fills up in
// the background.
PipedTool StartOnPipe(std::vector<std::string> extra, const std::string& out) {
    std::vector<std::string> args = {"qsdecode", "-q", "--md5", "--threads", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-");
    int toTool[2];
    if (pipe(toTool) != 0) return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        // After dup2 the child closes both original ends. If it kept the writing end open, its own
        // standard input would never reach end of file, even after the test had closed its side.
        dup2(toTool[0], STDIN_FILENO);
        close(toTool[0]);
        close(toTool[1]);
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, STDOUT_FILENO);
        // execv wants a null-terminated array of writable strings. The pointers lead into `args`,
        // which stays alive until the process image is replaced.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QS_E2E_QSDECODE, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test process, which would otherwise run or be written twice; 127 is
        // the shell's status for a command that cannot be run.
        _exit(127);
    }
    // The parent gives up the reading end, so the tool holds the only one. If the tool dies, a
    // write fails instead of blocking forever on a full pipe. A failed fork also passes here and
    // is reported as child -1.
    close(toTool[0]);
    return {child, toTool[1]};
}

// Output must start while the input is still coming: the test writes the
// first half of a stream into the tool's standard input, waits until the
// first MD5 line is out, and only then writes the rest.
TEST_F(QsdecodeTool, PicturesComeOutBeforeAPipedInputEnds) {
    for (const char* name : {"avc_640x360", "hevc_640x360"}) {
        SCOPED_TRACE(name);
        const e2e::Reference ref = e2e::LoadReference(name);
        const std::vector<std::uint8_t> stream = qstest::ReadFile(ref.path);
        const std::string out = TempPath(std::string(name) + "_piped.md5");
        // Pieces far smaller than half the stream.
        const PipedTool tool = StartOnPipe({"--chunk", "4096"}, out);
        ASSERT_GE(tool.child, 0);
        const std::size_t half = stream.size() / 2;
        // A blocking write returns only when all bytes are in the pipe. Half a stream larger than
        // the pipe's buffer therefore means that the tool is already reading.
        ASSERT_EQ(write(tool.input, stream.data(), half), static_cast<ssize_t>(half));
        bool early = false;
        for (int waited = 0; waited < 300 && !early; ++waited) {  // up to 30 s on a loaded machine
            early = Slurp(out).find('\n') != std::string::npos;
            if (!early)
                usleep(100 * 1000);
        }
        // An expectation and not an assertion: after a failure the rest is still written, the pipe
        // closed and the child reaped.
        EXPECT_TRUE(early) << "no picture while half of the stream was in the pipe";
        ASSERT_EQ(write(tool.input, stream.data() + half, stream.size() - half),
                  static_cast<ssize_t>(stream.size() - half));
        // Closing has to come before waitpid. The tool waits for more input while the pipe is
        // open, and each side would wait for the other.
        close(tool.input);
        int status = 0;
        waitpid(tool.child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ExpectPicturesOf(Md5Column(Slurp(out)), ref.md5s, 0);
    }
}

TEST_F(QsdecodeTool, WritesRawNv12AndY4m) {
    const e2e::Reference ref = e2e::LoadReference("avc_crop_rb");
    // NV12 has a full luma plane and half as many chroma bytes, hence 3 / 2; a 320x240 picture
    // takes 115200 bytes. The cast comes first so that the product is computed in size_t.
    const std::size_t frameSize = std::size_t(ref.width) * ref.height * 3 / 2;
    const std::string nv12 = TempPath("out.nv12");
    const std::string y4m = TempPath("out.y4m");
    const ToolRun raw = RunTool("-q -o " + Quote(nv12) + " " + Quote(ref.path));
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.err, "") << "-q prints nothing on success";
    const std::vector<std::uint8_t> frames = qstest::ReadFile(nv12);
    ASSERT_EQ(frames.size() % frameSize, 0u);
    const std::size_t count = frames.size() / frameSize;
    // Asserted because the loop below uses the index for the reference sums as well.
    ASSERT_EQ(count, ref.md5s.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* y = frames.data() + i * frameSize;
        // The file has no padding, so the width is the pitch of both planes, and the chroma starts
        // right after width * height bytes of luma.
        EXPECT_EQ(qstest::Nv12Md5(y, ref.width, y + ref.width * ref.height, ref.width, ref.width, ref.height), ref.md5s[i])
            << "frame " << i << " of the NV12 file";
    }

    const ToolRun run = RunTool("--copy-out -q -o " + Quote(y4m) + " " + Quote(ref.path));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = Slurp(y4m);
    const std::string header = "YUV4MPEG2 W" + std::to_string(ref.width) + " H" + std::to_string(ref.height) + " ";
    // The space that ends the expected text closes the height, so a longer number with the same
    // first digits does not match.
    EXPECT_EQ(text.compare(0, header.size(), header), 0) << text.substr(0, 40);
    const std::size_t headerEnd = text.find('\n') + 1;
    // Each frame is the six bytes of "FRAME" and its newline, then the picture. With the count
    // taken from the NV12 file, the size check fails on a missing or extra frame.
    EXPECT_EQ(text.size() - headerEnd, count * (6 + frameSize)) << "the same pictures as the NV12 file";
}

struct Y4mCase {
    const char* stream;
    const char* header;  // after "YUV4MPEG2 W.. H.. "
};

TEST_F(QsdecodeTool, Y4mHeaderCarriesTheStreamsRateAspectAndSitingAndReadsBackInFfmpeg) {
    const Y4mCase cases[] = {
        // VUI timing of 30000/1001 and a 4:3 sample aspect ratio in the SPS.
        {"param_ntsc_sar43.264", "F30000:1001 Ip A4:3 C420mpeg2"},
        // No timing anywhere: the stated fallback of 25:1.
        {"param_hevc_no_timing.265", "F25:1 Ip A1:1 C420mpeg2"},
        // The container's frame rate.
        {"ctr_avc_mkv.mkv", "F25:1 Ip A1:1 C420mpeg2"},
    };
    for (const Y4mCase& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string path = e2e::StreamsDir() + "/" + c.stream;
        const std::string y4m = TempPath("header.y4m");
        const ToolRun run = RunTool("-q --threads 1 -o " + Quote(y4m) + " " + Quote(path));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string text = Slurp(y4m);
        const std::string line = text.substr(0, text.find('\n'));
        EXPECT_EQ(line, "YUV4MPEG2 W320 H240 " + std::string(c.header));

        // The tool's own sums serve as the reference. The planar Y4M pictures are turned back into
        // NV12 by ffmpeg, which only reorders the chroma bytes, so a right file gives the same
        // sums.
        const ToolRun md5 = RunTool("--md5 -q --threads 1 " + Quote(path));
        const std::string readBack = TempPath("readback.md5");
        // The system's FFmpeg, away from the emulator that the library path names for the tests.
        const std::string ffmpeg = "env -u LD_LIBRARY_PATH ffmpeg -hide_banner -nostdin -loglevel error -y -i " +
                                   Quote(y4m) + " -f framemd5 -pix_fmt nv12 " + Quote(readBack);
        ASSERT_EQ(std::system(ffmpeg.c_str()), 0);
        EXPECT_EQ(Md5Column(Slurp(readBack)), Md5Column(md5.out)) << "ffmpeg reads the Y4M back to the same pictures";
    }
}

TEST_F(QsdecodeTool, ProgressLineOnATerminalIsClearedBeforeTheSummary) {
    const e2e::Reference ref = e2e::LoadReference("avc_640x360");
    // script(1) gives the tool a terminal as its standard error.
    const std::string captured = TempPath("terminal.txt");
    // Two levels of quoting: the inner ones protect the paths in the command that script hands to
    // a shell, the outer one makes that command a single argument. The tool's standard output goes
    // to /dev/null inside, so only its standard error reaches the terminal. With -e script returns
    // the tool's status.
    const std::string command = "script -qec " +
                                Quote(Quote(QS_E2E_QSDECODE) + " --threads 1 " + Quote(ref.path) + " >/dev/null") +
                                " " + Quote(captured) + " </dev/null >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = Slurp(captured);
    const std::size_t progress = text.find("\rqsdecode: ");
    ASSERT_NE(progress, std::string::npos) << text;
    EXPECT_NE(text.find("% of input", progress), std::string::npos) << "the size of a file is known: " << text;
    const std::size_t summary = text.find(" pictures in ");
    ASSERT_NE(summary, std::string::npos) << text;
    // Both searches run backwards from the summary: one for any carriage return, the other for one
    // followed by the erase-line sequence and the tool's prefix. Equal positions mean that no
    // progress text was drawn in between, so none of it can remain beside the summary.
    EXPECT_EQ(text.rfind("\r\033[Kqsdecode: ", summary), text.rfind('\r', summary))
        << "the last redraw before the summary is the clearing one: " << text;
}

TEST_F(QsdecodeTool, VersionNamesTheProjectVersionAndTheLibraries) {
    const ToolRun run = RunTool("--version");
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = Lines(run.out, false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("qsdecode ") + QS_E2E_VERSION);
    // The slash after the label requires an absolute path, so the output tells which library file
    // was really loaded.
    EXPECT_NE(run.out.find("plug-in: /"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("libOrvane_QuickSync.so.") + QS_E2E_VERSION), std::string::npos) << run.out;
    // The major version comes from the headers this test was compiled with, and the dot after it
    // keeps a longer number from matching.
    EXPECT_NE(run.out.find("libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "."), std::string::npos)
        << run.out;
}

// The arguments are a std::string because they are put together from quoted paths at run time. In
// the table status 2 goes with command-line mistakes such as unknown options and bad numbers, and
// status 1 with files the tool cannot decode, missing libraries and sessions that do not open.
struct ErrorCase {
    const char* what;
    std::string arguments;
    const char* env;
    int status;
    const char* message;  // part of the one-line error
};

TEST_F(QsdecodeTool, RefusesWithOneLineAndNonZeroStatus) {
    const e2e::Reference ref = e2e::LoadReference("avc_tiny");
    const std::vector<std::uint8_t> stream = qstest::ReadFile(ref.path);
    // Twelve bytes are enough to be taken for an H.264 stream but not for the decoder to start, so
    // the refusal has to come from the feeding and name the count.
    const std::string truncated =
        WriteTemp("qsdecode_truncated.264", std::vector<std::uint8_t>(stream.begin(), stream.begin() + 12));
    const std::string garbage = WriteTemp("qsdecode_garbage.264", CountingBytes(3000));
    // The same bytes as the .264 file under another extension. The messages expected differ: this
    // one is refused because its content is unknown, while the other gets as far as the decoder
    // and fails to start it.
    const std::string unknown = WriteTemp("qsdecode_garbage.bin", CountingBytes(3000));
    const std::string empty = WriteTemp("qsdecode_empty.bin", {});
    const std::string file = Quote(ref.path);
    const std::string streams = e2e::StreamsDir() + "/";
    const ErrorCase cases[] = {
        {"missing file", "/nonexistent/stream.264", "", 1, "/nonexistent/stream.264: cannot open: No such file"},
        {"directory", Quote(e2e::StreamsDir()), "", 1, "streams: is a directory"},
        {"empty file", Quote(empty), "", 1, "qsdecode_empty.bin: the file is empty"},
        {"neither container nor stream", Quote(unknown), "", 1, "qsdecode_garbage.bin: cannot tell what it holds"},
        {"no video stream", Quote(streams + "param_audio_only.mka"), "", 1, "param_audio_only.mka: no video stream"},
        {"unsupported codec", Quote(streams + "param_vp9.webm"), "", 1,
         "param_vp9.webm: the video stream is vp9, but the plug-in decodes H.264 and HEVC only"},
        {"10-bit H.264", Quote(streams + "param_avc_10bit.264"), "", 1, "param_avc_10bit.264: 10-bit 4:2:0 H.264"},
        {"10-bit HEVC", Quote(streams + "param_hevc_10bit.265"), "", 1, "param_hevc_10bit.265: 10-bit 4:2:0 HEVC"},
        {"4:2:2 H.264 in MP4", Quote(streams + "param_avc_422.mp4"), "", 1, "param_avc_422.mp4: 8-bit 4:2:2 H.264"},
        {"output the tool cannot write", "-o out.mp4 " + file, "", 1,
         "cannot tell how to write out.mp4 from its name: qsdecode writes Y4M (*.y4m), raw I420 (*.yuv)"},
        {"HEVC has no copy-out factory", "--copy-out " + Quote(streams + "hevc_tiny.265"), "", 1,
         "no copy-out decoder for HEVC"},
        {"forced codec against the content", "--codec hevc " + file, "", 1,
         "avc_tiny.264: --codec hevc was given, but the input is an H.264 elementary stream"},
        {"forced codec against the container", "-c h264 " + Quote(streams + "ctr_hevc_mkv.mkv"), "", 1,
         "ctr_hevc_mkv.mkv: --codec h264 was given, but the container's video stream is HEVC"},
        {"plug-in not found", "--library /nonexistent/libOrvane_QuickSync.so " + file, "", 1,
         "the plug-in is missing"},
        {"emulator not found", "--emulator /nonexistent/libmfx.so.1 " + file, "", 1,
         "the emulated runtime is missing"},
        {"emulated runtime opens no session", file, "QSEMU_INIT_STATUS=-3", 1,
         "no hardware decoding session could be opened: the emulated runtime"},
        {"no Intel adapter on the simulated machine", "--adapters 10de " + file, "", 1,
         "no hardware decoding session could be opened: the emulated runtime"},
        {"machine settings with the system runtime", "--system-mfx --d3d11 " + file, "", 2,
         "only the emulated runtime uses"},
        {"system runtime on a machine without Intel graphics", "--system-mfx " + file, "env -u LD_LIBRARY_PATH", 1,
         "no hardware decoding session could be opened: the system's Media SDK runtime"},
        {"input ends inside the header", Quote(truncated), "", 1,
         "qsdecode_truncated.264: the input ended after 12 bytes before the decoder could start"},
        {"input without a header", "--chunk 100 " + Quote(garbage), "", 1, "before the decoder could start"},
        {"no input", "", "", 2, "no input given (see qsdecode --help)"},
        {"unknown option before the input", "--bogus " + file, "", 2, "unknown option --bogus"},
        {"unknown short option", "-x " + file, "", 2, "unknown option -x"},
        {"option without its value", file + " -o", "", 2, "-o needs a value: the output file"},
        {"flag with a value", "--md5=yes " + file, "", 2, "--md5 takes no value (got --md5=yes)"},
        {"two inputs", file + " " + file, "", 2, "one input at a time"},
        {"bad number", "--chunk many " + file, "", 2, "--chunk takes a whole number from 0 to 2147483647, not 'many'"},
        {"not a number", "--threads abc " + file, "", 2, "--threads takes a whole number from 1 to 64, not 'abc'"},
        {"negative chunk", "--chunk -1 " + file, "", 2, "--chunk -1 is out of range: it takes 0 to 2147483647"},
        {"negative random chunks", "--random-chunks=-3 " + file, "", 2,
         "--random-chunks -3 is out of range: it takes 1 to 2147483647"},
        {"negative seed", "--seed -5 " + file, "", 2, "--seed -5 is out of range"},
        {"no threads", "--threads 0 " + file, "", 2, "--threads 0 is out of range: it takes 1 to 64"},
        {"negative frames", "--frames -1 " + file, "", 2, "--frames -1 is out of range"},
        {"unknown codec", "--codec vp9 " + file, "", 2, "unknown codec 'vp9'"},
        {"unknown output format", "--format mp4 -o x " + file, "", 2, "unknown --format 'mp4' (known: y4m, yuv"},
        {"a format that needs a file", "--format y4m " + file, "", 2, "--format y4m needs an output"},
        {"pictures and MD5 lines on standard output", "--md5 -o - " + file, "", 2, "cannot both go to standard output"},
        {"malformed adapter list", "--adapters zz " + file, "", 2, "malformed --adapters list 'zz'"},
        {"malformed adapter option", "--adapters 8086:nod3d11 " + file, "", 2, "malformed --adapters list"},
        {"both modes", "--copy-out --zero-copy " + file, "", 2, "--copy-out and --zero-copy exclude each other"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunTool(c.arguments, c.env);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::vector<std::string> lines = Lines(run.err, false);
        // Asserted because lines.back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        // The plug-in may write its own error trace first; the tool's verdict is the last line.
        EXPECT_EQ(lines.back().rfind("qsdecode: ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(c.message), std::string::npos) << lines.back();
        // A refusal must leave standard output empty, so that a program reading the pictures or
        // sums never gets a partial result.
        EXPECT_EQ(run.out, "");
    }
}

// ---------------------------------------------------------------------------
// Live input, outputs against FFmpeg's, the input kept safe, damaged streams.

// The access units of a raw stream, as libavcodec's parser cuts them.
std::vector<std::vector<std::uint8_t>> AccessUnits(const std::vector<std::uint8_t>& stream, bool hevc) {
    // The parser is given the stream and reports how much it used and whether a unit is complete.
    // It recognises a unit's end by the start of the next one, so the last unit comes out only
    // when the end of input is signalled.
    AVCodecParserContext* parser = av_parser_init(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    std::vector<std::vector<std::uint8_t>> units;
    const std::uint8_t* data = stream.data();
    std::size_t size = stream.size();
    for (bool last = false; !last;) {
        // When all bytes are used the loop runs once more with a null pointer and size 0, which is
        // how av_parser_parse2 is told to give out what it still holds.
        last = size == 0;
        std::uint8_t* unit = nullptr;
        int unitSize = 0;
        const int used = av_parser_parse2(parser, context, &unit, &unitSize, last ? nullptr : data,
                                          static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may stop before the end of the data, at a unit's boundary. The next call
        // continues from there, and the unit is copied below because its memory belongs to the
        // parser or the input.
        data += used;
        size -= static_cast<std::size_t>(used);
        if (unitSize > 0)
            units.emplace_back(unit, unit + unitSize);
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

// A stream written into a pipe one access unit at a time, at 25 a second:
// the pictures must keep pace, a few behind (the reorder depth), not wait for
// a block to fill or for the end. After each unit the writer waits until the
// pictures it allows for have come out (the wait is bounded only to end a
// failing run), so the check is on pictures, not on timings.
TEST_F(QsdecodeTool, APipeWrittenAtTwentyFivePicturesASecondComesOutAFewPicturesBehind) {
    for (const char* name : {"avc_640x360", "hevc_640x360"}) {
        SCOPED_TRACE(name);
        const e2e::Reference ref = e2e::LoadReference(name);
        const std::vector<std::vector<std::uint8_t>> units = AccessUnits(qstest::ReadFile(ref.path), ref.hevc);
        // The test counts units written against pictures that came out, which works only if each
        // unit makes exactly one picture.
        ASSERT_EQ(units.size(), ref.md5s.size());
        const std::string out = TempPath(std::string(name) + "_paced.md5");
        // The child truncates the file only once it runs. Lines left by an earlier round in this
        // process could otherwise be counted as pictures that came out early.
        std::remove(out.c_str());
        // The default piece size: far larger than a picture.
        const PipedTool tool = StartOnPipe({}, out);
        // No --chunk is passed, so a feeder that waited for a full piece would fall behind at
        // once.
        ASSERT_GE(tool.child, 0);
        // A unit is known to be whole when the next one begins, and the decoder
        // holds up to its reorder depth for display order.
        const std::size_t depth = ref.dpb;
        std::size_t worst = 0;
        bool kept = true;
        for (std::size_t k = 0; k < units.size() && kept; ++k) {
            ASSERT_EQ(write(tool.input, units[k].data(), units[k].size()), static_cast<ssize_t>(units[k].size()));
            usleep(40 * 1000);
            // With a depth of 4, six units written make 6 - 4 = 2 pictures due, and the first four
            // make none due. The comparison comes first because the unsigned subtraction would
            // wrap.
            const std::size_t due = k + 1 > depth ? k + 1 - depth : 0;
            std::size_t out_now = 0;
            for (int waited = 0; waited < 2000; ++waited) {  // up to 20 s on a loaded machine
                out_now = Md5Column(Slurp(out)).size();
                if (out_now >= due)
                    break;
                usleep(10 * 1000);
            }
            // The number written minus the number out, with the latter limited to the former so
            // that the difference cannot wrap. Six written and three out counts as 3 behind. It is
            // only printed; the check itself uses `due`.
            worst = std::max(worst, k + 1 - std::min(k + 1, out_now));
            // A miss ends the loop through its condition instead of leaving the test, so the pipe
            // is still closed and the child reaped.
            kept = out_now >= due;
            EXPECT_TRUE(kept) << "after unit " << k << " was written only " << out_now << " pictures came out, "
                              << due << " were due";
        }
        close(tool.input);
        int status = 0;
        waitpid(tool.child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ExpectPicturesOf(Md5Column(Slurp(out)), ref.md5s, 0);
        std::printf("%s: at most %zu pictures behind the writer (reorder depth %u)\n", name, worst, ref.dpb);
    }
}

// The system's ffmpeg, away from the emulator that the library path names for the tests.
int Ffmpeg(const std::string& arguments) {
    // Returns the raw result of std::system, where 0 means that ffmpeg ran and succeeded. -y lets
    // it overwrite the files of earlier cases, and -nostdin keeps it away from the test's input.
    return std::system(("env -u LD_LIBRARY_PATH ffmpeg -hide_banner -nostdin -loglevel error -y " + arguments).c_str());
}

// Pairs the arguments of both programs that should give identical output. Without OUT in `ours`
// the tool's standard output is compared instead of a file.
struct AgainstFfmpeg {
    const char* what;
    const char* stream;
    std::string ours;    // qsdecode's arguments before the input; OUT is its output file
    std::string theirs;  // ffmpeg's after -i INPUT; OUT is its output file
    std::size_t skip;    // picture lines of ffmpeg's framemd5 to leave out (--skip)
};

TEST_F(QsdecodeTool, OutputsEqualFfmpegsByteForByte) {
    const AgainstFfmpeg cases[] = {
        {"framemd5 of yuv420p with its header", "hevc_w200.265", "--md5 --pix-fmt yuv420p", "-f framemd5", 0},
        {"framemd5 of nv12, SAR and NTSC rate in the header", "param_ntsc_sar43.264", "--md5",
         "-f framemd5 -pix_fmt nv12", 0},
        {"md5 of the whole output, nv12", "avc_crop_rb.264", "-o OUT.md5", "-f md5 -pix_fmt nv12", 0},
        {"md5 of the whole output, yuv420p, to standard output", "hevc_320x240.265", "-f md5 --pix-fmt i420",
         "-f md5", 0},
        {"planar I420 for .yuv", "avc_crop_rb.264", "-o OUT.yuv", "-pix_fmt yuv420p -f rawvideo", 0},
        {"planar I420 by --format", "hevc_crop_rb.265", "-f yuv -o OUT.bin", "-pix_fmt yuv420p -f rawvideo", 0},
        {"--frames", "avc_640x360.264", "--frames 7 -o OUT.yuv", "-frames:v 7 -pix_fmt yuv420p -f rawvideo", 0},
        {"--skip and --frames", "hevc_640x360.265", "--skip 3 --frames 5 --md5", "-frames:v 8 -f framemd5 -pix_fmt nv12",
         3},
        {"--frames 0", "avc_320x240.264", "--frames 0 -o OUT.yuv", "-frames:v 0 -pix_fmt yuv420p -f rawvideo", 0},
    };
    for (const AgainstFfmpeg& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = Quote(e2e::StreamsDir() + "/" + c.stream);
        // OUT.EXT in the arguments names the output file, with its extension.
        const std::size_t at = c.ours.find("OUT");
        std::string arguments = c.ours;
        std::string oursFile = TempPath("ours.out");
        // Turns the placeholder into a real path and keeps its extension, since the tool may
        // choose the format by it. In "-o OUT.yuv" the word starts at 3 and ends at 10, the
        // extension is ".yuv", and the word is replaced by the quoted path of ours.yuv. With no
        // space after it, find returns npos and min takes the length.
        if (at != std::string::npos) {
            const std::size_t end = std::min(c.ours.find(' ', at), c.ours.size());
            oursFile = TempPath("ours" + c.ours.substr(at + 3, end - at - 3));
            arguments.replace(at, end - at, Quote(oursFile));
        }
        const std::string theirsFile = TempPath("theirs.out");
        // Without this a run that wrote nothing could be compared with the file of an earlier
        // case.
        std::remove(oursFile.c_str());
        const ToolRun run = RunTool("-q --threads 2 " + arguments + " " + input);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string ours = c.ours.find("OUT") != std::string::npos ? Slurp(oursFile) : run.out;
        ASSERT_EQ(Ffmpeg("-i " + input + " " + c.theirs + " " + Quote(theirsFile)), 0);
        std::string theirs = Slurp(theirsFile);
        if (c.skip > 0) {
            // ffmpeg's header, then its picture lines from the first one kept.
            std::string kept;
            std::size_t pictureLines = 0;
            for (const std::string& line : Lines(theirs, false))
                if (line[0] == '#' || pictureLines++ >= c.skip)
                    kept += line + "\n";
            theirs = kept;
        }
        // Two empty outputs would compare equal, so emptiness is accepted only in the case that
        // asks for no pictures.
        EXPECT_FALSE(ours.empty() && std::string(c.what) != "--frames 0");
        // Compared as a plain condition so that a failure prints the sizes and the first 400
        // bytes, not whole video files.
        EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against ffmpeg's " << theirs.size() << "\n"
                                    << ours.substr(0, 400) << "\n---\n" << theirs.substr(0, 400);
    }
}

// FFmpeg's command line writes the field order of the first decoded picture
// into its Y4M header; qsdecode writes the same.
TEST_F(QsdecodeTool, Y4mFieldOrderIsFfmpegs) {
    struct Case {
        const char* what;
        const char* encode;  // ffmpeg options making the H.264 stream
        char expected;       // Y4M's I tag, as FFmpeg 5.1 writes it for this stream
    };
    const Case cases[] = {
        {"progressive", "", 'p'},
        // libx264's interlaced coding without picture timing: libavcodec takes
        // the field order from the field POCs, equal here, hence bottom first.
        {"interlaced, tff=1", "-flags +ildct+ilme -x264opts tff=1", 'b'},
        {"interlaced, top first from the source", "-flags +ildct+ilme -top 1", 't'},
        {"interlaced, bff=1", "-flags +ildct+ilme -x264opts bff=1", 'b'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = TempPath("fields.264");
        // Six generated pictures are encoded for each case, and ffmpeg and the tool then read the
        // same file. The encoder options alone decide how the fields are signalled.
        ASSERT_EQ(Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6 -c:v libx264 " + std::string(c.encode) +
                         " " + Quote(stream)),
                  0);
        const std::string theirs = TempPath("fields_ffmpeg.y4m");
        ASSERT_EQ(Ffmpeg("-i " + Quote(stream) + " " + Quote(theirs)), 0);
        const std::string ours = TempPath("fields_ours.y4m");
        const ToolRun run = RunTool("-q -o " + Quote(ours) + " " + Quote(stream));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string theirsHeader = Slurp(theirs).substr(0, Slurp(theirs).find('\n'));
        const std::string oursHeader = Slurp(ours).substr(0, Slurp(ours).find('\n'));
        // Checks ffmpeg's own answer first. If another ffmpeg judged the stream differently, this
        // line fails and shows that the expectation, not the tool, is the cause.
        EXPECT_NE(theirsHeader.find(std::string(" I") + c.expected + " "), std::string::npos) << theirsHeader;
        // The tool's header has to be a prefix of ffmpeg's, which may go on with further tags.
        // Size, rate, field order, aspect and chroma tag are thereby compared in one step.
        EXPECT_EQ(theirsHeader.rfind(oursHeader, 0), 0u) << "ours: " << oursHeader << "\nffmpeg's: " << theirsHeader;
        const ToolRun info = RunTool("--info " + Quote(stream));
        EXPECT_NE(info.out.find(c.expected == 'p' ? "progressive" : c.expected == 't' ? "top field first"
                                                                                         : "bottom field first"),
                  std::string::npos)
            << info.out;
    }
}

TEST_F(QsdecodeTool, StreamInformationIsFfprobesAndComesBeforeThePictures) {
    struct Case {
        const char* stream;
        const char* line;
    };
    const Case cases[] = {
        {"param_ntsc_sar43.264", "H.264 (High), 320x240, SAR 4:3, 29.97 fps, progressive"},
        {"hevc_crop_rb.265", "HEVC (Main), "},
        {"ctr_avc_mkv.mkv", "H.264 (High) in matroska, 320x240, SAR 1:1, 25 fps, progressive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string path = e2e::StreamsDir() + "/" + c.stream;
        const ToolRun info = RunTool("--info " + Quote(path));
        EXPECT_EQ(info.status, 0) << info.err;
        // Only the beginning has to match, which allows the HEVC case to leave its size to the
        // ffprobe comparison below.
        EXPECT_EQ(info.out.rfind(c.line, 0), 0u) << info.out;
        // The size and profile are ffprobe's.
        const std::string probe = TempPath("probe.txt");
        // The csv writer without section names prints one line such as High,320,240, which is
        // split at the commas below. The fields come in this order whatever the stream.
        ASSERT_EQ(std::system(("env -u LD_LIBRARY_PATH ffprobe -v error -select_streams v:0 -show_entries "
                               "stream=profile,width,height -of csv=p=0 " +
                               Quote(path) + " >" + Quote(probe))
                                  .c_str()),
                  0);
        std::string profile, width, height;
        std::istringstream fields(Lines(Slurp(probe), false).at(0));
        std::getline(fields, profile, ',');
        std::getline(fields, width, ',');
        std::getline(fields, height, ',');
        EXPECT_NE(info.out.find(" (" + profile + ")"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(", " + width + "x" + height + ","), std::string::npos) << info.out;

        const ToolRun run = RunTool("--threads 1 --md5 " + Quote(path));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.err, false);
        // Exactly two lines: the stream information and then the summary. The first must repeat
        // what --info printed, with the program's name and the path in front.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], "qsdecode: " + path + ": " + Lines(info.out, false).at(0));
        EXPECT_NE(lines[1].find(" pictures in "), std::string::npos);
    }
}

TEST_F(QsdecodeTool, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
    const e2e::Reference ref = e2e::LoadReference("avc_tiny");
    const std::vector<std::uint8_t> bytes = qstest::ReadFile(ref.path);
    const std::string input = WriteTemp("same.h264", bytes);
    const std::string hard = TempPath("hard.h264");
    const std::string symbolic = TempPath("symbolic.y4m");
    // link and symlink fail when the name exists, so leftovers of an earlier round are removed
    // first.
    std::remove(hard.c_str());
    std::remove(symbolic.c_str());
    ASSERT_EQ(link(input.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), symbolic.c_str()), 0);
    // The directory and the name are separated so that a case can put /./ between them: a
    // different text for the same file, which a comparison of names would miss.
    const std::string dir = input.substr(0, input.rfind('/'));
    const std::string name = input.substr(input.rfind('/') + 1);
    struct Case {
        const char* what;
        std::string arguments;
        std::string redirect;  // of the tool's standard output, appended to the command line
    };
    // The spellings, links and redirections all lead to one file, so the tool has to recognise the
    // file itself and not its name. With a redirection it never sees a name for that side at all.
    const Case cases[] = {
        {"the same name", "--format y4m -o " + Quote(input) + " " + Quote(input), ""},
        {"another spelling", "-f nv12 -o " + Quote(dir + "/./" + name) + " " + Quote(input), ""},
        {"a hard link", "-f nv12 -o " + Quote(hard) + " " + Quote(input), ""},
        {"a symbolic link", "-o " + Quote(symbolic) + " " + Quote(input), ""},
        {"standard input to its own file", "-f nv12 -o " + Quote(input) + " -", " <" + Quote(input)},
        {"standard output appending to the input", "--md5 " + Quote(input), " >>" + Quote(input)},
        {"raw pictures appending to the input", "-o - " + Quote(input), " >>" + Quote(input)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = TempPath("same_err.txt");
        // Built by hand instead of with RunTool, which sends standard output to its own file.
        // Standard input comes from /dev/null unless the case redirects it already.
        const int raw = std::system(
            (Quote(QS_E2E_QSDECODE) + " -q " + c.arguments + " 2>" + Quote(err) + c.redirect +
             (c.redirect.find('<') == std::string::npos ? " </dev/null" : ""))
                .c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
        EXPECT_NE(Slurp(err).find("is the input file"), std::string::npos) << Slurp(err);
        // Checked after each case, before the next one uses the same file, so a change is reported
        // under the case that made it.
        EXPECT_EQ(qstest::ReadFile(input), bytes) << "the input was changed";
    }
    // An existing output that is another file is replaced.
    const std::string other = WriteTemp("other.yuv", CountingBytes(10'000'000));
    // The old file held 10,000,000 bytes. The exact size expected below leaves no room for any of
    // them after the new pictures.
    const ToolRun run = RunTool("-q -o " + Quote(other) + " " + Quote(input));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(qstest::ReadFile(other).size(), ref.md5s.size() * ref.width * ref.height * 3 / 2);
}

TEST_F(QsdecodeTool, ADamagedStreamDecodesOnAndTheSummarySaysWhatWasLost) {
    const std::string streams = e2e::StreamsDir() + "/";
    const std::vector<std::uint8_t> tiny = qstest::ReadFile(streams + "avc_tiny.264");
    const std::vector<std::uint8_t> tenBit = qstest::ReadFile(streams + "param_avc_10bit.264");
    // A sequence the hardware refuses between two it decodes: the calls that meet it fail.
    std::vector<std::uint8_t> mixed = tiny;
    // The 10-bit sequence stands in the middle, so the decoder has to recover after it and deliver
    // the second good sequence in full.
    mixed.insert(mixed.end(), tenBit.begin(), tenBit.end());
    mixed.insert(mixed.end(), tiny.begin(), tiny.end());
    const std::string refused = WriteTemp("refused.264", mixed);
    // The same file is decoded twice: with --strict the damage gives status 3, and without it,
    // further down, the status is 0 and only the summary tells.
    const ToolRun strict = RunTool("--threads 1 -q --strict " + Quote(refused));
    EXPECT_EQ(strict.status, 3) << strict.err;
    EXPECT_NE(strict.err.find("damaged stream"), std::string::npos) << "said also with -q";
    // The refused sequence's pictures are the ones missing: both good sequences come out whole.
    const ToolRun run = RunTool("--threads 1 --md5 " + Quote(refused));
    // The sums of the good stream, taken twice in a row, are the whole expected output. A picture
    // lost at either join, or one from the refused sequence, would break the equality.
    const std::vector<std::string> tinyMd5 = e2e::LoadReference("avc_tiny").md5s;
    std::vector<std::string> twice = tinyMd5;
    twice.insert(twice.end(), tinyMd5.begin(), tinyMd5.end());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Md5Column(run.out), twice);
    const std::string last = Lines(run.err, false).back();
    EXPECT_EQ(last.rfind("qsdecode: " + refused + ": damaged stream: ", 0), 0u) << run.err;
    EXPECT_NE(last.find("Decode calls refused"), std::string::npos) << last;
    // The total of 34 includes the refused sequence's pictures, while the first number counts only
    // those delivered. The difference is what the reader learns was lost.
    EXPECT_NE(last.find(std::to_string(twice.size()) + " of the 34 pictures in the input came out"), std::string::npos)
        << last;
}

TEST_F(QsdecodeTool, HelpIsShortGroupedAndInWords) {
    const ToolRun run = RunTool("--help");
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = Lines(run.out, false);
    // Asserted because lines[0] is read next; the number only guards against a help text that is
    // nearly empty.
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Usage: qsdecode [options] INPUT");
    for (const char* group : {"Input:", "Output", "Decoder:", "Messages:", "Exit status:"})
        EXPECT_NE(run.out.find(std::string("\n") + group), std::string::npos) << group;
    // These are marks of a generated option list: type names, ranges, default values and
    // constraints. The help has to put such things in words, so none of them may appear anywhere
    // in it.
    for (const char* notation : {"INT", "TEXT", "[0 -", "=65536", "REQUIRED", "Excludes"})
        EXPECT_EQ(run.out.find(notation), std::string::npos) << notation;
    // Fixes the line break and the indentation of the continued description as well as the
    // wording, so rewrapping the help means changing this text too.
    EXPECT_NE(run.out.find("an existing\n                          FILE is replaced"), std::string::npos);
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace
