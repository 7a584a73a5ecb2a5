// qsdecode: decodes an H.264 or HEVC elementary stream through the plug-in's
// shared library, as a host application would, on the emulated runtime unless
// told to use the system's.
#include <orvane_quicksync_host.h>

#include <CLI/CLI.hpp>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mfxvideo.h>

#include "host.h"
#include "output.h"

namespace {

using namespace qsdecode;

constexpr const char* kTool = "qsdecode";

struct Options {
    std::string input;
    std::string codec;
    bool copyOut = false;
    bool zeroCopy = false;
    std::size_t chunk = 65536;
    std::size_t randomMax = 0;
    std::uint32_t seed = 1;
    std::string output;
    std::string format;
    bool md5 = false;
    std::string library = QSDECODE_DEFAULT_PLUGIN;
    std::string emulator = QSDECODE_DEFAULT_EMULATOR;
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

Codec ChooseCodec(const Options& options) {
    if (!options.codec.empty()) {
        if (auto codec = CodecFromName(options.codec))
            return *codec;
        throw HostError("unknown codec '" + options.codec + "' (known: avc, h264, hevc, h265)");
    }
    const std::size_t dot = options.input.find_last_of('.');
    const std::size_t slash = options.input.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        const std::string ext = Lower(options.input.substr(dot + 1));
        if (ext == "avc" || ext == "jsv" || ext == "26l")
            return Codec::Avc;
        if (auto codec = CodecFromName(ext))
            return *codec;
    }
    throw HostError("cannot tell the codec from the file name " + options.input +
                    " (expected .264, .h264, .avc, .265, .h265 or .hevc); pass --codec avc or --codec hevc");
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw HostError("cannot open " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw HostError("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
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

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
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
    explicit Progress(bool enabled) : enabled_(enabled) {}
    void Show(std::uint64_t sent, std::uint64_t total, std::uint64_t pictures) {
        if (!enabled_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        std::fprintf(stderr, "\r%s: %llu of %llu bytes, %llu pictures\033[K", kTool,
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(pictures));
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear() {
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

int Run(const Options& options, char** argv) {
    const std::vector<std::uint8_t> stream = ReadFile(options.input);
    const Codec codec = ChooseCodec(options);
    const Mode mode = options.copyOut ? Mode::CopyOut : Mode::ZeroCopy;
    const char* factoryName = FactoryName(codec, mode);
    if (!factoryName)
        throw HostError("the plug-in has no copy-out decoder for HEVC; use --zero-copy");

    std::optional<FileFormat> format;
    if (!options.format.empty()) {
        const std::string f = Lower(options.format);
        if (f == "nv12" || f == "raw")
            format = FileFormat::Nv12;
        else if (f == "y4m")
            format = FileFormat::Y4m;
        else
            throw HostError("unknown output format '" + options.format + "' (known: nv12, y4m)");
    } else if (!options.output.empty()) {
        const std::string out = Lower(options.output);
        format = out.size() > 4 && out.compare(out.size() - 4, 4, ".y4m") == 0 ? FileFormat::Y4m
                                                                             : FileFormat::Nv12;
    }
    if (options.output == "-" && options.md5)
        throw HostError("the pictures (-o -) and the --md5 lines cannot both go to standard output");

    if (options.systemMfx && (options.d3d11 || !options.adapters.empty()))
        throw HostError("--d3d11 and --adapters set up the simulated machine, which only the emulated runtime uses");
    ArrangeEnvironment(options, argv);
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
    if (options.verbose)
        std::fprintf(stderr, "%s: plug-in %s, Media SDK runtime %s, factory %s\n", kTool,
                     plugin->Path().c_str(), runtimePath.c_str(), factoryName);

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

    Progress progress(!options.noProgress && !options.quiet && isatty(STDERR_FILENO));
    int failuresShown = 0;
    FeedCallbacks callbacks;
    std::uint64_t index = 0;
    if (options.md5 || writer) {
        callbacks.picture = [&](const Nv12View& picture, std::int32_t) {
            const std::vector<std::uint8_t> packed = PackNv12(picture);
            if (options.md5)
                std::printf("%s\n", FrameMd5Line(index, packed).c_str());
            if (writer)
                writer->Write(packed, picture.width, picture.height);
            ++index;
        };
    }
    callbacks.progress = [&](std::uint64_t sent, const FeedStats& stats) {
        progress.Show(sent, stream.size(), stats.pictures);
    };
    callbacks.failure = [&](std::uint64_t call, std::uint64_t offset, std::int32_t result) {
        progress.Clear();
        if (failuresShown++ < 10)
            std::fprintf(stderr, "%s: Decode call %llu failed (result %d) at byte %llu of %s; going on\n",
                         kTool, static_cast<unsigned long long>(call), result,
                         static_cast<unsigned long long>(offset), options.input.c_str());
        else if (failuresShown == 11)
            std::fprintf(stderr, "%s: more calls failed; the summary counts them\n", kTool);
    };

    PieceSizes pieces(options.chunk, options.randomMax, options.seed);
    FeedStats stats;
    try {
        stats = Feed(decoder, stream, pieces, callbacks);
    } catch (...) {
        progress.Clear();
        throw;
    }
    progress.Clear();
    owner.reset();
    std::fflush(stdout);
    if (writer)
        writer->Close();

    if (!options.quiet) {
        const double rate = stats.seconds > 0 ? static_cast<double>(stats.pictures) / stats.seconds : 0.0;
        std::fprintf(stderr,
                     "%s: %llu pictures in %.3f s, %.1f pictures/s, %llu bytes queued, %llu bytes sent again "
                     "before the decoder started, %llu Decode calls, %llu failed\n",
                     kTool, static_cast<unsigned long long>(stats.pictures), stats.seconds, rate,
                     static_cast<unsigned long long>(stats.bytesQueued),
                     static_cast<unsigned long long>(stats.bytesResent),
                     static_cast<unsigned long long>(stats.calls),
                     static_cast<unsigned long long>(stats.failedCalls));
    }
    if (stats.failedCalls > 0) {
        std::fprintf(stderr, "%s: %llu Decode calls failed after the decoder started\n", kTool,
                     static_cast<unsigned long long>(stats.failedCalls));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Decodes an H.264 or HEVC elementary stream (Annex B) through the Orvane_QuickSync plug-in, "
                 "loaded like a host application loads it, on the emulated Quick Sync runtime by default.",
                 kTool};
    app.add_option("input", options.input, "the stream file")->required();
    app.add_option("-c,--codec", options.codec, "avc (h264) or hevc (h265); default: from the file name");
    auto* copyOut = app.add_flag("--copy-out", options.copyOut, "pictures as pooled copies (H.264 only)");
    app.add_flag("--zero-copy", options.zeroCopy, "pictures in the decoder's locked surface (the default)")
        ->excludes(copyOut);
    app.add_option("--chunk", options.chunk, "bytes per Decode call; 0 = the whole file in one call")
        ->capture_default_str();
    app.add_option("--random-chunks", options.randomMax,
                   "pieces of random sizes from 1 to this many bytes instead of --chunk");
    app.add_option("--seed", options.seed, "seed of the random piece sizes")->capture_default_str();
    app.add_option("-o,--output", options.output, "write the pictures: NV12 frames, or Y4M for *.y4m; - = stdout");
    app.add_option("--format", options.format, "nv12 or y4m, overriding the file name");
    app.add_flag("--md5", options.md5,
                 "print the MD5 of every picture, line for line like ffmpeg -f framemd5 -pix_fmt nv12");
    app.add_option("--library", options.library, "the plug-in's shared library")->capture_default_str();
    app.add_option("--emulator", options.emulator, "the emulated runtime (libmfx.so.1) to load first")
        ->capture_default_str();
    app.add_flag("--system-mfx", options.systemMfx, "use the system's Media SDK runtime instead of the emulator");
    app.add_flag("--d3d11", options.d3d11,
                 "simulated machine: the Intel adapter is hidden from Direct3D 9, so decoding takes the "
                 "Direct3D 11 path (default: Direct3D 9)");
    app.add_option("--adapters", options.adapters,
                   "simulated machine: adapters in DXGI order as hexadecimal vendor ids, each optionally with "
                   ":nod3d9, e.g. 10de,8086:nod3d9");
    app.add_flag("--no-progress", options.noProgress, "no progress line, also on a terminal");
    app.add_flag("-q,--quiet", options.quiet, "no progress line and no summary");
    app.add_flag("-v,--verbose", options.verbose, "say which libraries and factory are used");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)  // --help
            return app.exit(e);
        std::fprintf(stderr, "%s: %s (see --help)\n", kTool, e.what());
        return 2;
    }
    try {
        return Run(options, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
