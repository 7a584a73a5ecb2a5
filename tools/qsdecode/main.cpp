// qsdecode: decodes H.264 or HEVC, from a raw Annex B stream or a container
// (MP4/MOV, Matroska/WebM, MPEG-TS), through the plug-in's shared library as
// a host application would, on the emulated runtime unless told to use the
// system's.
#include <orvane_quicksync_host.h>

#include <CLI/CLI.hpp>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mfxvideo.h>

extern "C" {
#include <libavutil/log.h>
}

#include "host.h"
#include "input.h"
#include "output.h"

namespace {

using namespace qsdecode;

constexpr const char* kTool = "qsdecode";

struct Options {
    std::string input;
    std::string codec;
    bool copyOut = false;
    bool zeroCopy = false;
    std::int64_t chunk = 65536;
    std::int64_t randomMax = 0;
    std::int64_t seed = 1;
    std::int64_t threads = 0;  // 0: one per core, as libavcodec's automatic count
    bool noEndMarker = false;
    std::string output;
    std::string format;
    bool md5 = false;
    std::string library;   // empty: found relative to the tool
    std::string emulator;  // likewise
    bool systemMfx = false;
    bool d3d11 = false;
    std::string adapters;
    bool noProgress = false;
    bool quiet = false;
    bool verbose = false;
};

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<Codec> CodecFromName(const std::string& name) {
    const std::string n = Lower(name);
    if (n == "avc" || n == "h264" || n == "h.264" || n == "264")
        return Codec::Avc;
    if (n == "hevc" || n == "h265" || n == "h.265" || n == "265")
        return Codec::Hevc;
    return std::nullopt;
}

// An --adapters list: hexadecimal PCI vendor ids separated by commas, each
// optionally followed by ":nod3d9". Empty when it is well formed.
std::string CheckAdapters(const std::string& list) {
    const std::string why = "malformed --adapters list '" + list +
                            "': expected hexadecimal vendor ids separated by commas, each optionally "
                            "followed by :nod3d9, e.g. 10de,8086:nod3d9";
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t colon = item.find(':');
        if (colon != std::string::npos) {
            if (item.substr(colon) != ":nod3d9")
                return why;
            item.resize(colon);
        }
        if (item.empty() || item.size() > 4 ||
            !std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
            return why;
        if (comma == std::string::npos)
            return {};
        start = comma + 1;
    }
}

// Where the plug-in and the emulated runtime are, relative to the tool's own
// file: the installed layout first, then the build tree's, so that a moved
// prefix or build folder keeps working.
struct Libraries {
    std::string plugin;
    std::string emulator;
};

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<Libraries> CandidateLibraries() {
    const std::string here = Folder(RealPath("/proc/self/exe"));
    // Lexically only: the plug-in's SONAME link must stay the name it is loaded by.
    auto at = [&](const char* relative) {
        return std::filesystem::path(here + "/" + relative).lexically_normal().string();
    };
    return {
        {at(QSDECODE_INSTALLED_LIBDIR "/" QSDECODE_PLUGIN_NAME), at(QSDECODE_INSTALLED_PRIVATE_LIBDIR "/libmfx.so.1")},
        {at(QSDECODE_BUILD_PLUGIN_DIR "/" QSDECODE_PLUGIN_NAME), at(QSDECODE_BUILD_EMULATOR_DIR "/libmfx.so.1")},
    };
}

void ResolveLibraries(Options& options) {
    const std::vector<Libraries> candidates = CandidateLibraries();
    const Libraries* found = &candidates.front();
    for (const Libraries& c : candidates) {
        if (access(c.plugin.c_str(), F_OK) == 0) {
            found = &c;
            break;
        }
    }
    if (options.library.empty()) {
        if (access(found->plugin.c_str(), F_OK) != 0)
            throw HostError("the plug-in is missing: no " + candidates[0].plugin + " nor " + candidates[1].plugin +
                            " (build the target Orvane_QuickSync, or pass --library PATH)");
        options.library = found->plugin;
    }
    if (options.emulator.empty())
        options.emulator = found->emulator;
}

// The file behind the Media SDK functions the plug-in was bound to.
std::string RuntimeOf(const SharedLibrary& plugin) {
    Dl_info info{};
    void* function = plugin.Symbol("MFXInit");
    if (function && dladdr(function, &info) && info.dli_fname)
        return info.dli_fname;
    return "an unknown library";
}

// What the host can tell about a factory that returned null: whether the
// runtime the plug-in is bound to opens a hardware session for the host itself,
// and the settings of the simulated machine in the environment.
std::string WhyNoSession(const Options& options, Codec codec, const SharedLibrary& plugin,
                         const std::string& runtime) {
    const char* codecName = codec == Codec::Avc ? "H.264" : "HEVC";
    std::string why = "no hardware decoding session could be opened: ";
    why += options.systemMfx ? "the system's Media SDK runtime (" : "the emulated runtime (";
    why += runtime + ")";

    using InitFn = mfxStatus (*)(mfxIMPL, mfxVersion*, mfxSession*);
    using QueryImplFn = mfxStatus (*)(mfxSession, mfxIMPL*);
    using CloseFn = mfxStatus (*)(mfxSession);
    auto init = reinterpret_cast<InitFn>(plugin.Symbol("MFXInit"));
    auto queryImpl = reinterpret_cast<QueryImplFn>(plugin.Symbol("MFXQueryIMPL"));
    auto close = reinterpret_cast<CloseFn>(plugin.Symbol("MFXClose"));
    if (init && queryImpl && close) {
        mfxVersion version{};
        version.Major = 1;
        version.Minor = 1;
        mfxSession session = nullptr;
        const mfxStatus status = init(MFX_IMPL_HARDWARE_ANY, &version, &session);
        if (status != MFX_ERR_NONE) {
            why += " opens no hardware session (MFXInit answers " + std::to_string(status) + ")";
        } else {
            mfxIMPL implementation = 0;
            queryImpl(session, &implementation);
            close(session);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(implementation));
            why += std::string(" opens a hardware session (implementation ") + hex + "), but the plug-in found none " +
                   "usable for " + codecName;
        }
    } else {
        why += " offers no hardware implementation for " + std::string(codecName);
    }
    if (options.systemMfx)
        return why + "; without Intel graphics that is expected: leave out --system-mfx to use the emulated runtime";

    std::string settings;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("QSEMU_", 0) == 0 || text.rfind("WINSIM_", 0) == 0)
            settings += (settings.empty() ? "" : " ") + text;
    }
    return why + (settings.empty() ? "; the simulated machine has its default settings"
                                   : "; simulated machine settings: " + settings);
}

// Whichever libmfx.so.1 the process meets first serves every user of that name:
// libavutil, which this tool and the emulator link, needs it at start-up
// already, and the emulator reads the simulated machine's settings from the
// environment when it is loaded. So the library path must name the
// emulator's folder first (or not at all with --system-mfx), and the machine
// settings must be in the environment, before the process starts; when they
// are not, the tool runs itself again with them. Returns only when all is set.
void ArrangeEnvironment(const Options& options, char** argv) {
    const char* current = std::getenv("LD_LIBRARY_PATH");
    const std::string path = current ? current : "";
    std::vector<std::string> entries;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t colon = std::min(path.find(':', start), path.size());
        if (colon > start)
            entries.push_back(path.substr(start, colon - start));
        start = colon + 1;
    }
    const std::string folder = RealPath(Folder(options.emulator));
    std::vector<std::string> wanted;
    if (!options.systemMfx) {
        if (access(options.emulator.c_str(), R_OK) != 0)
            throw HostError("the emulated runtime is missing: " + options.emulator + ": " + std::strerror(errno) +
                            " (build the target mfx_emulator, pass --emulator PATH, or --system-mfx)");
        wanted.push_back(folder);
    }
    for (const std::string& entry : entries)
        if (RealPath(entry) != folder)
            wanted.push_back(entry);

    // The emulator's settings of the simulated machine (emulator/README.md).
    std::vector<std::pair<std::string, std::string>> settings;
    if (options.d3d11)
        settings.emplace_back("QSEMU_HIDE_D3D9", "1");
    if (!options.adapters.empty())
        settings.emplace_back("QSEMU_ADAPTERS", options.adapters);
    if (!options.systemMfx)
        settings.emplace_back("QSEMU_THREADS", std::to_string(options.threads));

    bool changed = wanted != entries;
    for (const auto& [name, value] : settings) {
        const char* now = std::getenv(name.c_str());
        changed = changed || !now || value != now;
    }
    if (!changed)
        return;
    if (std::getenv("QSDECODE_ENVIRONMENT_SET"))
        return;  // set once already; the binding check after loading has the last word
    std::string joined;
    for (const std::string& entry : wanted)
        joined += (joined.empty() ? "" : ":") + entry;
    setenv("LD_LIBRARY_PATH", joined.c_str(), 1);
    for (const auto& [name, value] : settings)
        setenv(name.c_str(), value.c_str(), 1);
    setenv("QSDECODE_ENVIRONMENT_SET", "1", 1);
    execv("/proc/self/exe", argv);
    throw HostError(std::string("cannot run itself again with the emulator's settings: ") + std::strerror(errno));
}

class Progress {
public:
    Progress(bool enabled, const Input& input) : enabled_(enabled), input_(input) {}
    ~Progress() { Clear(); }

    void Show(std::uint64_t pictures) {
        if (!enabled_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string line = std::string("\r") + kTool + ": " + std::to_string(pictures) + " pictures";
        char text[96];
        if (seconds > 0.2) {
            std::snprintf(text, sizeof text, ", %.1f pictures/s", static_cast<double>(pictures) / seconds);
            line += text;
        }
        const std::uint64_t size = input_.Size();
        const std::uint64_t read = std::min(input_.BytesRead(), size);
        if (size > 0 && read > 0) {
            std::snprintf(text, sizeof text, ", %d%% of input", static_cast<int>(100.0 * read / size));
            line += text;
            if (seconds > 0.5) {
                const auto eta = static_cast<long>(seconds * static_cast<double>(size - read) / read + 0.5);
                std::snprintf(text, sizeof text, ", ETA %ld:%02ld", eta / 60, eta % 60);
                line += text;
            }
        }
        std::fputs((line + "\033[K").c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
    }
    // Before any other message and before the summary.
    void Clear() {
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    const Input& input_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

std::optional<FileFormat> ChooseFormat(const Options& options) {
    if (!options.format.empty())
        return Lower(options.format) == "y4m" ? FileFormat::Y4m : FileFormat::Nv12;
    if (options.output.empty())
        return std::nullopt;
    if (options.output == "-")
        return FileFormat::Nv12;
    const std::string out = Lower(options.output);
    auto endsWith = [&](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return out.size() > n && out.compare(out.size() - n, n, ext) == 0;
    };
    if (endsWith(".y4m"))
        return FileFormat::Y4m;
    if (endsWith(".nv12") || endsWith(".raw"))
        return FileFormat::Nv12;
    throw HostError("cannot tell how to write " + options.output +
                    ": qsdecode writes Y4M (*.y4m) and raw NV12 frames (*.nv12, *.raw, or - for standard "
                    "output); pass --format y4m or --format nv12 for another name");
}

int Run(Options options, char** argv) {
    const std::optional<FileFormat> format = ChooseFormat(options);
    if (options.output == "-" && options.md5)
        throw HostError("the pictures (-o -) and the --md5 lines cannot both go to standard output");
    if (options.systemMfx && (options.d3d11 || !options.adapters.empty()))
        throw HostError("--d3d11 and --adapters set up the simulated machine, which only the emulated runtime uses");
    if (options.threads == 0) {
        // A count already in the emulator's environment stands, as before --threads existed.
        const char* set = std::getenv("QSEMU_THREADS");
        const long fromEnvironment = set ? std::strtol(set, nullptr, 10) : 0;
        options.threads = fromEnvironment >= 1 && fromEnvironment <= 64
                              ? fromEnvironment
                              : std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 16);
    }
    ResolveLibraries(options);
    // Before any input is read: the tool may run itself again here.
    ArrangeEnvironment(options, argv);

    std::optional<Codec> forced;
    if (!options.codec.empty())
        forced = CodecFromName(options.codec);
    const std::unique_ptr<Input> input = Input::Open(options.input, forced);
    const Codec codec = input->Info().codec;
    const Mode mode = options.copyOut ? Mode::CopyOut : Mode::ZeroCopy;
    const char* factoryName = FactoryName(codec, mode);
    if (!factoryName)
        throw HostError("the plug-in has no copy-out decoder for HEVC; use --zero-copy");

    // Loaded by its path first, for a clear error when it cannot be; the library path
    // makes it the libmfx.so.1 of the whole process.
    std::optional<SharedLibrary> runtime;
    if (!options.systemMfx) {
        try {
            runtime.emplace(options.emulator, true);
        } catch (const HostError& e) {
            throw HostError(std::string("the emulated runtime cannot be loaded: ") + e.what());
        }
    }
    std::optional<SharedLibrary> plugin;
    try {
        plugin.emplace(options.library, false);
    } catch (const HostError& e) {
        if (access(options.library.c_str(), F_OK) != 0)
            throw HostError(std::string("the plug-in is missing: ") + e.what() +
                            " (build the target Orvane_QuickSync, or pass --library PATH)");
        throw HostError(std::string("the plug-in cannot be loaded: ") + e.what());
    }
    const std::string runtimePath = RuntimeOf(*plugin);
    if (!options.systemMfx && RealPath(runtimePath) != RealPath(options.emulator))
        throw HostError("the plug-in was bound to the Media SDK runtime " + runtimePath + ", not to the emulated one (" +
                        options.emulator + ")");
    if (options.verbose) {
        const StreamInfo& info = input->Info();
        std::fprintf(stderr, "%s: %s: %s %s, plug-in %s, Media SDK runtime %s, factory %s, %lld decoder threads\n",
                     kTool, input->Name().c_str(), codec == Codec::Avc ? "H.264" : "HEVC",
                     info.container.empty() ? "elementary stream" : ("in " + info.container).c_str(),
                     plugin->Path().c_str(), runtimePath.c_str(), factoryName,
                     static_cast<long long>(options.threads));
    }

    auto factory = reinterpret_cast<DecoderContextFactory>(plugin->Symbol(factoryName));
    if (!factory)
        throw HostError(plugin->Path() + " does not export " + factoryName);
    DecoderContext* decoder = factory();
    if (!decoder)
        throw HostError(WhyNoSession(options, codec, *plugin, runtimePath));
    // Destroy ends the object on every way out, exceptions included.
    std::unique_ptr<DecoderContext, void (*)(DecoderContext*)> owner(decoder,
                                                                     [](DecoderContext* d) { d->Destroy(); });

    std::optional<PictureWriter> writer;
    if (!options.output.empty())
        writer.emplace(options.output, *format);

    Progress progress(!options.noProgress && !options.quiet && isatty(STDERR_FILENO), *input);
    int failuresShown = 0;
    FeedCallbacks callbacks;
    std::uint64_t index = 0;
    if (options.md5 || writer) {
        callbacks.picture = [&](const Nv12View& picture, std::int32_t) {
            const std::vector<std::uint8_t> packed = PackNv12(picture);
            if (options.md5) {
                // A line per picture as it comes, also into a pipe.
                std::printf("%s\n", FrameMd5Line(index, packed).c_str());
                std::fflush(stdout);
            }
            if (writer) {
                if (index == 0) {
                    // Known by now: the stream's parameter sets came before its first picture.
                    const StreamInfo& info = input->Info();
                    Y4mParams params;
                    if (info.rateNum > 0) {
                        params.rateNum = info.rateNum;
                        params.rateDen = info.rateDen;
                    }
                    params.sarNum = info.sarNum;
                    params.sarDen = info.sarDen;
                    params.chroma = info.chromaTag;
                    writer->SetY4m(params);
                }
                writer->Write(packed, picture.width, picture.height);
            }
            ++index;
        };
    }
    callbacks.progress = [&](const FeedStats& stats) { progress.Show(stats.pictures); };
    callbacks.failure = [&](std::uint64_t call, std::uint64_t offset, std::int32_t result) {
        progress.Clear();
        if (failuresShown++ < 10)
            std::fprintf(stderr, "%s: %s: Decode call %llu failed (result %d) at byte %llu of the stream; going on\n",
                         kTool, input->Name().c_str(), static_cast<unsigned long long>(call), result,
                         static_cast<unsigned long long>(offset));
        else if (failuresShown == 11)
            std::fprintf(stderr, "%s: more calls failed; the summary counts them\n", kTool);
    };

    PieceSizes pieces(static_cast<std::size_t>(options.chunk), static_cast<std::size_t>(options.randomMax),
                      static_cast<std::uint32_t>(options.seed));
    Feeder feeder(decoder, pieces, callbacks);
    FeedStats stats;
    std::vector<std::uint8_t> piece;
    try {
        while (input->Next(piece)) {
            if (input->AccessUnits())
                feeder.Unit(piece.data(), piece.size());
            else
                feeder.Bytes(piece.data(), piece.size());
        }
        input->Finish();
        stats = feeder.Finish(options.noEndMarker ? std::vector<std::uint8_t>{} : EndOfStreamNal(codec));
    } catch (const HostError& e) {
        progress.Clear();
        const std::string text = e.what();
        if (text.rfind(input->Name() + ": ", 0) == 0)
            throw;
        throw HostError(input->Name() + ": " + text);
    }
    progress.Clear();
    owner.reset();
    std::fflush(stdout);
    if (writer)
        writer->Close();

    if (!options.quiet) {
        const double rate = stats.seconds > 0 ? static_cast<double>(stats.pictures) / stats.seconds : 0.0;
        std::fprintf(stderr, "%s: %llu pictures in %.3f s, %.1f pictures/s\n", kTool,
                     static_cast<unsigned long long>(stats.pictures), stats.seconds, rate);
        if (options.verbose)
            std::fprintf(stderr,
                         "%s: %llu bytes queued, %llu bytes sent again before the decoder started, "
                         "%llu Decode calls, %llu failed\n",
                         kTool, static_cast<unsigned long long>(stats.bytesQueued),
                         static_cast<unsigned long long>(stats.bytesResent),
                         static_cast<unsigned long long>(stats.calls),
                         static_cast<unsigned long long>(stats.failedCalls));
    }
    if (stats.failedCalls > 0) {
        std::fprintf(stderr, "%s: %s: %llu Decode calls failed after the decoder started\n", kTool,
                     input->Name().c_str(), static_cast<unsigned long long>(stats.failedCalls));
        return 1;
    }
    return 0;
}

CLI::Validator Check(std::function<std::string(const std::string&)> check, const char* name) {
    return CLI::Validator(std::move(check), "", name);
}

}  // namespace

int main(int argc, char** argv) {
    // libavcodec (in the emulated runtime too: one libavutil serves the
    // process) and libavformat speak only with -v; qsdecode says what failed.
    av_log_set_level(AV_LOG_QUIET);

    Options options;
    CLI::App app{"Decodes H.264 or HEVC through the Orvane_QuickSync plug-in, loaded like a host application "
                 "loads it, on the emulated Quick Sync runtime by default. The input is a raw Annex B stream "
                 "(.264, .h264, .265, .hevc, or any name: the content decides) or a container that libavformat "
                 "reads (MP4/MOV, Matroska/WebM, MPEG-TS, ...); - reads standard input.",
                 kTool};
    app.set_version_flag("--version", std::string(kTool) + " " + QSDECODE_VERSION);
    app.add_option("input", options.input, "the input file, or - for standard input")->required();
    app.add_option("-c,--codec", options.codec,
                   "avc (h264) or hevc (h265) for a raw stream; default: from the content")
        ->check(Check(
            [](const std::string& text) {
                return CodecFromName(text) ? std::string()
                                           : "unknown codec '" + text + "' (known: avc, h264, hevc, h265)";
            },
            "CODEC"));
    auto* copyOut = app.add_flag("--copy-out", options.copyOut, "pictures as pooled copies (H.264 only)");
    app.add_flag("--zero-copy", options.zeroCopy, "pictures in the decoder's locked surface (the default)")
        ->excludes(copyOut);
    app.add_option("--chunk", options.chunk,
                   "bytes per Decode call for a raw stream; 0 = the whole input in one call (held in memory); "
                   "container input goes one access unit per call")
        ->check(CLI::Range(std::int64_t(0), std::int64_t(0x7FFFFFFF)))
        ->capture_default_str();
    app.add_option("--random-chunks", options.randomMax,
                   "pieces of random sizes from 1 to this many bytes instead of --chunk (raw streams)")
        ->check(CLI::Range(std::int64_t(1), std::int64_t(0x7FFFFFFF)));
    app.add_option("--seed", options.seed, "seed of the random piece sizes")
        ->check(CLI::Range(std::int64_t(0), std::int64_t(0xFFFFFFFF)))
        ->capture_default_str();
    app.add_option("--threads", options.threads,
                   "decoder threads of the emulated runtime; default: QSEMU_THREADS when set, else one per core, "
                   "at most 16 (as libavcodec's automatic count)")
        ->check(CLI::Range(std::int64_t(1), std::int64_t(64)));
    app.add_flag("--no-end-marker", options.noEndMarker,
                 "do not append the end-of-stream NAL unit after the last input byte (by default it is, so "
                 "that the decoder delivers the pictures it still holds)");
    app.add_option("-o,--output", options.output,
                   "write the pictures: Y4M for *.y4m, raw NV12 frames for *.nv12 or *.raw; - = standard output "
                   "(raw NV12). Y4M carries the frame rate of the container or the stream's timing (25:1 when "
                   "neither has one), the sample aspect ratio and the chroma siting");
    app.add_option("--format", options.format, "nv12 or y4m, whatever the output's name")
        ->check(Check(
            [](const std::string& text) {
                const std::string f = Lower(text);
                return f == "nv12" || f == "raw" || f == "y4m"
                           ? std::string()
                           : "unknown output format '" + text + "' (known: nv12, y4m)";
            },
            "FORMAT"));
    app.add_flag("--md5", options.md5,
                 "print one line per picture; its MD5 (the last column) equals, picture for picture, that of "
                 "ffmpeg -i INPUT -f framemd5 -pix_fmt nv12 - (compare the last columns, e.g. with "
                 "diff <(qsdecode --md5 IN | cut -d, -f6) <(ffmpeg -i IN -f framemd5 -pix_fmt nv12 - | "
                 "grep -v '^#' | cut -d, -f6))");
    app.add_option("--library", options.library,
                   "the plug-in's shared library; default: " QSDECODE_PLUGIN_NAME " in " QSDECODE_INSTALLED_LIBDIR
                   " from qsdecode's folder (installed), else in the build tree's src/");
    app.add_option("--emulator", options.emulator,
                   "the emulated runtime (libmfx.so.1) to load first; default: the one beside the plug-in found "
                   "(" QSDECODE_INSTALLED_PRIVATE_LIBDIR " from qsdecode's folder, or the build tree's emulator/)");
    app.add_flag("--system-mfx", options.systemMfx, "use the system's Media SDK runtime instead of the emulator");
    app.add_flag("--d3d11", options.d3d11,
                 "simulated machine: the Intel adapter is hidden from Direct3D 9, so decoding takes the "
                 "Direct3D 11 path (default: Direct3D 9)");
    app.add_option("--adapters", options.adapters,
                   "simulated machine: adapters in DXGI order as hexadecimal vendor ids, each optionally with "
                   ":nod3d9, e.g. 10de,8086:nod3d9")
        ->check(Check(CheckAdapters, "LIST"));
    app.add_flag("--no-progress", options.noProgress, "no progress line, also on a terminal");
    app.add_flag("-q,--quiet", options.quiet, "no progress line and no summary: stderr stays empty on success");
    app.add_flag("-v,--verbose", options.verbose,
                 "say which libraries and factory are used, show the queue figures, and let libavcodec and "
                 "libavformat log");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)  // --help, --version
            return app.exit(e);
        std::fprintf(stderr, "%s: %s (see --help)\n", kTool, e.what());
        return 2;
    }
    if (options.verbose)
        av_log_set_level(AV_LOG_INFO);
    try {
        return Run(options, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
