// qsdecode: decodes H.264 or HEVC, from a raw Annex B stream or a container
// (MP4/MOV, Matroska/WebM, MPEG-TS), through the plug-in's shared library as
// a host application would, on the emulated runtime unless told to use the
// system's.
#include <orvane_quicksync_host.h>

#include <sys/stat.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mfxvideo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "host.h"
#include "input.h"
#include "output.h"

namespace {

using namespace qsdecode;

// A fixed name rather than argv[0], so messages read the same when the tool is started through a
// link or has run itself again.
constexpr const char* kTool = "qsdecode";

// Holds what Parse read, with the defaults for options not given. OptionTable binds its setters to
// these fields by reference. An empty string means "not given" and a later step fills it in or
// picks a default: ResolveLibraries for the two library paths, ChooseOutput for the format, the
// input's content for the codec.
struct Options {
    std::string input;
    std::string codec;
    bool copyOut = false;
    bool zeroCopy = false;
    std::int64_t chunk = 65536;
    // Zero stays the default only, because --random-chunks accepts values from 1 up. PieceSizes
    // receives both this and chunk.
    std::int64_t randomMax = 0;
    std::int64_t seed = 1;
    std::int64_t threads = 0;  // 0: one per core, as libavcodec's automatic count
    bool noEndMarker = false;
    std::int64_t skip = 0;
    std::int64_t frames = -1;  // -1: all
    bool info = false;
    std::string output;
    std::string format;
    std::string pixFmt = "nv12";
    bool md5 = false;
    std::string library;   // empty: found relative to the tool
    std::string emulator;  // likewise
    bool systemMfx = false;
    bool d3d11 = false;
    std::string adapters;
    bool noProgress = false;
    bool quiet = false;
    bool verbose = false;
    bool strict = false;
    bool help = false;
    bool version = false;
};

// A mistake in the command line: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The cast to unsigned char matters: std::tolower is undefined for a negative value, and a plain
// char of a non-ASCII byte can be negative.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns nothing for an unknown name. OptionTable uses that to refuse the option while parsing,
// so when Run converts the same string again it is known to succeed.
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
    // Built before the checks because both refusals in the loop return the same text. The caller
    // turns a non-empty result into a UsageError.
    const std::string why = "malformed --adapters list '" + list +
                            "': expected hexadecimal vendor ids separated by commas, each optionally "
                            "followed by :nod3d9, e.g. 10de,8086:nod3d9";
    std::size_t start = 0;
    for (;;) {
        // Takes one item per turn. For "10de,8086:nod3d9" the comma is at 4, so the first item is
        // "10de" and start becomes 5; the second turn finds no comma and takes "8086:nod3d9". A
        // trailing comma leaves start at the end of the list, which gives an empty item that is
        // refused below.
        const std::size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t colon = item.find(':');
        if (colon != std::string::npos) {
            // Everything from the first colon on must be exactly ":nod3d9", in lower case; a
            // second suffix or another word fails. The suffix is then cut off, so the digit check
            // sees just the id.
            if (item.substr(colon) != ":nod3d9")
                return why;
            item.resize(colon);
        }
        // One to four hexadecimal digits, since a PCI vendor id has 16 bits. A "0x" prefix fails
        // because x is not a hexadecimal digit.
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

// Resolves links and relative parts. A path that cannot be resolved, such as one that does not
// exist, comes back unchanged, so callers can compare two results without handling an error.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<Libraries> CandidateLibraries() {
    // /proc/self/exe is a link to the running program's file. Resolving it gives the folder of the
    // real binary, so starting the tool through a symbolic link elsewhere does not shift the
    // relative paths.
    const std::string here = Folder(RealPath("/proc/self/exe"));
    // Lexically only: the plug-in's SONAME link must stay the name it is loaded by.
    auto at = [&](const char* relative) {
        return std::filesystem::path(here + "/" + relative).lexically_normal().string();
    };
    // The order counts: ResolveLibraries takes the first entry whose plug-in exists and falls back
    // to the first entry. Its error message also indexes exactly these two.
    return {
        {at(QSDECODE_INSTALLED_LIBDIR "/" QSDECODE_PLUGIN_NAME), at(QSDECODE_INSTALLED_PRIVATE_LIBDIR "/libmfx.so.1")},
        {at(QSDECODE_BUILD_PLUGIN_DIR "/" QSDECODE_PLUGIN_NAME), at(QSDECODE_BUILD_EMULATOR_DIR "/libmfx.so.1")},
    };
}

// Fills in the paths the user did not give and leaves the others alone. Throws when the plug-in is
// neither given nor found; options.emulator is then still unset, which PrintVersion reports as not
// found.
void ResolveLibraries(Options& options) {
    const std::vector<Libraries> candidates = CandidateLibraries();
    // Starts at the first candidate so that found is valid even when no plug-in exists. With
    // --library given that is no error, and the emulator's default still needs a layout to come
    // from.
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
    // The default comes from the layout found above, not from the folder of a --library path.
    // Whether the file exists is left for ArrangeEnvironment to check.
    if (options.emulator.empty())
        options.emulator = found->emulator;
}

// The file behind the Media SDK functions the plug-in was bound to.
std::string RuntimeOf(const SharedLibrary& plugin) {
    // dladdr maps the function's address back to the shared object that contains it, which shows
    // the binding that really took place, not the one asked for. When that fails, the text
    // returned does not match the emulator's path, so LoadPlugin refuses the plug-in unless
    // --system-mfx is given.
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
    // Run calls this only after the factory returned null, so it is free to open a session of its
    // own. The answer separates a runtime that opens no hardware session at all from one that
    // does, but where the plug-in found nothing usable.
    const char* codecName = codec == Codec::Avc ? "H.264" : "HEVC";
    std::string why = "no hardware decoding session could be opened: ";
    why += options.systemMfx ? "the system's Media SDK runtime (" : "the emulated runtime (";
    why += runtime + ")";

    using InitFn = mfxStatus (*)(mfxIMPL, mfxVersion*, mfxSession*);
    using QueryImplFn = mfxStatus (*)(mfxSession, mfxIMPL*);
    using CloseFn = mfxStatus (*)(mfxSession);
    // The functions are looked up through the plug-in and not called directly, so the trial uses
    // the runtime that the plug-in sees. If one of the three is missing, no trial is made and the
    // message only says what is not offered.
    auto init = reinterpret_cast<InitFn>(plugin.Symbol("MFXInit"));
    auto queryImpl = reinterpret_cast<QueryImplFn>(plugin.Symbol("MFXQueryIMPL"));
    auto close = reinterpret_cast<CloseFn>(plugin.Symbol("MFXClose"));
    if (init && queryImpl && close) {
        mfxVersion version{};
        // MFXInit reads this as the lowest API version it must provide, so 1.1 keeps the trial
        // from failing merely because the runtime is old.
        version.Major = 1;
        version.Minor = 1;
        mfxSession session = nullptr;
        const mfxStatus status = init(MFX_IMPL_HARDWARE_ANY, &version, &session);
        if (status != MFX_ERR_NONE) {
            why += " opens no hardware session (MFXInit answers " + std::to_string(status) + ")";
        } else {
            mfxIMPL implementation = 0;
            queryImpl(session, &implementation);
            // The session served only to learn the implementation, so it is closed before the
            // message is put together.
            close(session);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(implementation));
            why += std::string(" opens a hardware session (implementation ") + hex + "), but the plug-in found none " +
                   "usable for " + codecName;
        }
    } else {
        why += " offers no hardware implementation for " + std::string(codecName);
    }
    // The simulated machine's settings below mean nothing to the system's runtime, so the message
    // ends here for it.
    if (options.systemMfx)
        return why + "; without Intel graphics that is expected: leave out --system-mfx to use the emulated runtime";

    std::string settings;
    // environ ends with a null pointer. rfind(prefix, 0) can match only at position 0, so it tests
    // for a prefix. The list includes the variables that ArrangeEnvironment set before the tool
    // ran itself again, so --d3d11 and --adapters show up here too.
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
    // Works out the library path and settings this run needs, compares them with the environment,
    // and replaces the process when they differ. The second start goes through the same steps,
    // finds nothing to change and returns. Run calls it before opening the input, because bytes
    // already taken from a pipe would be lost to the new process.
    const char* current = std::getenv("LD_LIBRARY_PATH");
    const std::string path = current ? current : "";
    std::vector<std::string> entries;
    // Splits at colons and drops empty entries. For "/a::/b", of length 6, it takes "/a", skips
    // the empty entry at 3, takes "/b" from 4 to 6, and ends with start at 7. Using size() in
    // place of npos lets the last entry go through the same code.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t colon = std::min(path.find(':', start), path.size());
        if (colon > start)
            entries.push_back(path.substr(start, colon - start));
        start = colon + 1;
    }
    // Resolved so that the comparison below recognises the folder however an entry of the library
    // path spells it.
    const std::string folder = RealPath(Folder(options.emulator));
    std::vector<std::string> wanted;
    if (!options.systemMfx) {
        if (access(options.emulator.c_str(), R_OK) != 0)
            throw HostError("the emulated runtime is missing: " + options.emulator + ": " + std::strerror(errno) +
                            " (build the target mfx_emulator, pass --emulator PATH, or --system-mfx)");
        wanted.push_back(folder);
    }
    // The emulator's folder is dropped wherever it stands. Normally it was just put first, so this
    // avoids a duplicate; with --system-mfx it is not added, so this removes it. The other entries
    // keep their order.
    for (const std::string& entry : entries)
        if (RealPath(entry) != folder)
            wanted.push_back(entry);

    // The emulator's settings of the simulated machine (emulator/README.md).
    std::vector<std::pair<std::string, std::string>> settings;
    if (options.d3d11)
        settings.emplace_back("QSEMU_HIDE_D3D9", "1");
    if (!options.adapters.empty())
        settings.emplace_back("QSEMU_ADAPTERS", options.adapters);
    // Run has already replaced 0 by a real count, so the emulator is handed a number from 1 to 64.
    if (!options.systemMfx)
        settings.emplace_back("QSEMU_THREADS", std::to_string(options.threads));

    // The order of the entries is part of the comparison, because the first folder that has
    // libmfx.so.1 wins. A setting counts as changed when the variable is missing or its text
    // differs.
    bool changed = wanted != entries;
    for (const auto& [name, value] : settings) {
        const char* now = std::getenv(name.c_str());
        changed = changed || !now || value != now;
    }
    if (!changed)
        return;
    // Without this mark, an environment that never compares equal would make the tool start itself
    // forever.
    if (std::getenv("QSDECODE_ENVIRONMENT_SET"))
        return;  // set once already; the binding check after loading has the last word
    std::string joined;
    for (const std::string& entry : wanted)
        joined += (joined.empty() ? "" : ":") + entry;
    setenv("LD_LIBRARY_PATH", joined.c_str(), 1);
    for (const auto& [name, value] : settings)
        setenv(name.c_str(), value.c_str(), 1);
    setenv("QSDECODE_ENVIRONMENT_SET", "1", 1);
    // execv keeps the process and its open standard streams, takes the environment as setenv left
    // it, and parses the same arguments anew. It returns only on failure, so the throw below needs
    // no condition.
    execv("/proc/self/exe", argv);
    throw HostError(std::string("cannot run itself again with the emulator's settings: ") + std::strerror(errno));
}

// Redraws one status line on standard error in place. It keeps a reference to the input, which
// must outlive it; in Run it is declared later and so destroyed first. The destructor erases the
// line, so an exception that leaves Run does not print its message behind it.
class Progress {
public:
    Progress(bool enabled, const Input& input) : enabled_(enabled), input_(input) {}
    ~Progress() { Clear(); }

    void Show(std::uint64_t pictures) {
        if (!enabled_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // At most ten redraws a second, however often the feeder reports. The test comes before
        // any text is built, so the skipped calls cost little.
        if (now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string line =
            std::string("\r") + kTool + ": " + std::to_string(pictures) + (pictures == 1 ? " picture" : " pictures");
        char text[96];
        // Right after the start the elapsed time is too small to divide by sensibly, so the rate
        // waits for 0.2 seconds and the ETA below for 0.5.
        if (seconds > 0.2) {
            std::snprintf(text, sizeof text, ", %.1f pictures/s", static_cast<double>(pictures) / seconds);
            line += text;
        }
        const std::uint64_t size = input_.Size();
        // Capped at the size so that the percentage stays within 100 and size - read, which is
        // unsigned, cannot wrap. An unknown size of 0 makes both values 0 and skips the percentage
        // and the ETA.
        const std::uint64_t read = std::min(input_.BytesRead(), size);
        if (size > 0 && read > 0) {
            std::snprintf(text, sizeof text, ", %d%% of input", static_cast<int>(100.0 * read / size));
            line += text;
            if (seconds > 0.5) {
                // Assumes that the rest goes as fast as the part read so far. After 10 seconds
                // with 25 of 100 bytes read, 10 * 75 / 25 gives 30 seconds, shown as 0:30. The 0.5
                // rounds to the nearest second.
                const auto eta = static_cast<long>(seconds * static_cast<double>(size - read) / read + 0.5);
                std::snprintf(text, sizeof text, ", ETA %ld:%02ld", eta / 60, eta % 60);
                line += text;
            }
        }
        // The line starts with a carriage return and has no newline, so the next one overwrites
        // it. The escape sequence erases to the end of the line; otherwise a shorter text would
        // leave the tail of a longer one.
        std::fputs((line + "\033[K").c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
    }
    // Before any other message and before the summary.
    void Clear() {
        // Writes only when a line is on the screen, so no escape sequences reach standard error
        // when progress is disabled.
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

// What -o and --format ask for; no writer for a null output.
struct OutputChoice {
    bool null = true;
    FileFormat format = FileFormat::Raw;
    Layout layout = Layout::Nv12;
};

// An explicit --format wins over the file's extension. Its aliases were already replaced in
// OptionTable ("i420" by "yuv", "raw" by "nv12"), so only the main names are compared here, in
// lower case.
OutputChoice ChooseOutput(const Options& options) {
    OutputChoice choice;
    std::string format = Lower(options.format);
    if (format.empty()) {
        const std::string out = Lower(options.output);
        auto endsWith = [&](const char* ext) {
            const std::size_t n = std::strlen(ext);
            // The name must be longer than the extension, so a file called just ".y4m" does not
            // match and needs --format.
            return out.size() > n && out.compare(out.size() - n, n, ext) == 0;
        };
        if (out.empty() || out == "/dev/null")
            format = "null";
        else if (out == "-" || endsWith(".nv12") || endsWith(".raw"))
            format = "nv12";
        else if (endsWith(".y4m"))
            format = "y4m";
        else if (endsWith(".yuv"))
            format = "yuv";
        else if (endsWith(".md5"))
            format = "md5";
        else
            throw HostError("cannot tell how to write " + options.output +
                            " from its name: qsdecode writes Y4M (*.y4m), raw I420 (*.yuv), raw NV12 (*.nv12, "
                            "*.raw, or - for standard output) and an MD5 (*.md5); give --format for another name");
    }
    // FileFormat stays Raw for both nv12 and yuv; the layout tells them apart. --pix-fmt affects
    // this choice only for md5, since the names of the other formats already settle it.
    choice.null = format == "null";
    if (format == "y4m")
        choice.format = FileFormat::Y4m;
    else if (format == "md5")
        choice.format = FileFormat::Md5;
    choice.layout = format == "yuv" || (format == "md5" && Lower(options.pixFmt) == "yuv420p") ? Layout::Yuv420p
                                                                                                : Layout::Nv12;
    // Without -o, the formats that write pictures would have no destination. MD5 is exempt because
    // Run sends it to standard output.
    if (!choice.null && options.output.empty() && choice.format != FileFormat::Md5)
        throw UsageError("--format " + options.format + " needs an output: -o FILE, or -o - for standard output");
    return choice;
}

// Writing over the input would destroy it before it is read: refused, as
// FFmpeg refuses it, also through a hard or symbolic link.
void RefuseOutputOverInput(const Input& input, const std::string& output, bool toStandardOutput) {
    // Run calls this after opening the input, which supplies the device and inode, and before it
    // creates the PictureWriter, which replaces an existing file. An output that does not exist
    // yet fails stat and passes.
    struct stat status{};
    bool same = false;
    std::string shown = output;
    if (!output.empty() && output != "-" && stat(output.c_str(), &status) == 0)
        same = status.st_dev == input.Device() && status.st_ino == input.Inode();
    // Covers a shell redirection onto the input, where no output name shows the clash. Only
    // regular files count, because input and output may well be the same terminal.
    if (!same && toStandardOutput && fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        same = status.st_dev == input.Device() && status.st_ino == input.Inode();
        shown = "standard output";
    }
    if (same)
        throw HostError(shown + " is the input file " + input.Name() + ": refused, the input is left as it is");
}

// Shows a whole number without decimals and half a picture with one: 12 gives "12", 12.5 gives
// "12.5". Halves arise because a single field counts as half a picture.
std::string PictureCount(double count) {
    char text[32];
    std::snprintf(text, sizeof text, count == static_cast<double>(static_cast<std::uint64_t>(count)) ? "%.0f" : "%.1f",
                  count);
    return text;
}

struct Outcome {
    FeedStats stats;
    bool stopped = false;     // --frames was reached
    std::uint64_t kept = 0;   // pictures written or hashed
};

// Feeds the whole input; each picture past --skip and within --frames goes to `take`.
Outcome Decode(const Options& options, Input& input, DecoderContext* decoder, Codec codec,
               const std::function<void(const Nv12View&, std::uint64_t)>& take, Progress& progress) {
    // Input pieces go to the feeder, which calls back with pictures, progress and failures. The
    // callbacks share the locals of this function by reference, so they must not be used after it
    // returns. The picture callback ends the loop below by setting outcome.stopped.
    Outcome outcome;
    int failuresShown = 0;
    bool infoShown = false;
    // Prints the stream line once. It is tried at several points because the information becomes
    // known at a moment that depends on the input; calls before that, and after the line is out,
    // do nothing.
    auto showInfo = [&] {
        if (!infoShown && !options.quiet && input.Info().known) {
            progress.Clear();
            std::fprintf(stderr, "%s: %s: %s\n", kTool, input.Name().c_str(), Describe(input.Info()).c_str());
            infoShown = true;
        }
    };
    FeedCallbacks callbacks;
    std::uint64_t index = 0;
    callbacks.picture = [&](const Nv12View& picture, std::int32_t) {
        // Counts skipped pictures too, so take receives the position in the whole output. With
        // --skip 2 --frames 3, pictures 0 and 1 are dropped, 2 to 4 are taken, and the third one
        // kept sets stopped.
        const std::uint64_t at = index++;
        // The stopped test is needed besides the loop's own, because one piece of input can
        // release several pictures; those after the last one wanted are dropped here.
        if (at < static_cast<std::uint64_t>(options.skip) || outcome.stopped)
            return;
        showInfo();
        take(picture, at);
        ++outcome.kept;
        outcome.stopped = options.frames >= 0 && outcome.kept >= static_cast<std::uint64_t>(options.frames);
    };
    callbacks.progress = [&](const FeedStats& stats) { progress.Show(stats.pictures); };
    callbacks.failure = [&](std::uint64_t call, std::uint64_t offset, std::int32_t result) {
        progress.Clear();
        // The first ten failures are shown one by one. The eleventh finds the counter at 10,
        // raises it to 11 and prints the notice below; later ones print nothing.
        if (failuresShown++ < 10)
            std::fprintf(stderr, "%s: %s: Decode call %llu failed (result %d) at byte %llu of the stream; going on\n",
                         kTool, input.Name().c_str(), static_cast<unsigned long long>(call), result,
                         static_cast<unsigned long long>(offset));
        else if (failuresShown == 11)
            std::fprintf(stderr, "%s: more calls failed; the summary counts them\n", kTool);
    };

    // The casts lose nothing: the option table limits chunk and randomMax to 0x7FFFFFFF and the
    // seed to 32 bits, with no negative values.
    PieceSizes pieces(static_cast<std::size_t>(options.chunk), static_cast<std::size_t>(options.randomMax),
                      static_cast<std::uint32_t>(options.seed));
    Feeder feeder(decoder, pieces, callbacks);
    std::vector<std::uint8_t> piece;
    try {
        // The picture callback checks the limit only after it has kept a picture, so a limit of
        // zero has to be set before any input is read.
        if (options.frames == 0) {
            outcome.stopped = true;
        }
        // stopped is tested first, so that no further piece is read once enough pictures are out.
        while (!outcome.stopped && input.Next(piece)) {
            showInfo();
            // A container's piece is a whole access unit and must stay together. Blocks of a raw
            // stream end at arbitrary bytes, so the feeder may cut them to the sizes that --chunk
            // or --random-chunks ask for.
            if (input.AccessUnits())
                feeder.Unit(piece.data(), piece.size());
            else
                feeder.Bytes(piece.data(), piece.size());
        }
        // After --frames the input has not ended, so neither the input's closing check nor the
        // end-of-stream NAL unit applies. Otherwise the input's Finish comes first, so that its
        // error appears before the decoder is told of the end.
        if (outcome.stopped) {
            outcome.stats = feeder.Stop();
        } else {
            input.Finish();
            showInfo();
            outcome.stats = feeder.Finish(options.noEndMarker ? std::vector<std::uint8_t>{} : EndOfStreamNal(codec));
        }
    } catch (const HostError& e) {
        progress.Clear();
        const std::string text = e.what();
        // Adds the input's name unless the message already starts with it, so the user sees it
        // exactly once. Only HostError is treated this way; other exceptions pass through
        // unchanged.
        if (text.rfind(input.Name() + ": ", 0) == 0)
            throw;
        throw HostError(input.Name() + ": " + text);
    }
    progress.Clear();
    showInfo();
    return outcome;
}

// The summary, and what a damaged stream cost. True when the stream was damaged.
bool Summarise(const Options& options, const Input& input, const Outcome& outcome) {
    const FeedStats& stats = outcome.stats;
    if (!options.quiet) {
        // A run without measured time shows a rate of 0 instead of dividing by zero.
        const double rate = stats.seconds > 0 ? static_cast<double>(stats.pictures) / stats.seconds : 0.0;
        std::fprintf(stderr, "%s: %llu %s in %.3f s, %.1f pictures/s\n", kTool,
                     static_cast<unsigned long long>(stats.pictures), stats.pictures == 1 ? "picture" : "pictures",
                     stats.seconds, rate);
        if (options.verbose)
            std::fprintf(stderr,
                         "%s: %llu bytes queued, %llu bytes sent again before the decoder started, "
                         "%llu Decode calls, %llu failed\n",
                         kTool, static_cast<unsigned long long>(stats.bytesQueued),
                         static_cast<unsigned long long>(stats.bytesResent),
                         static_cast<unsigned long long>(stats.calls),
                         static_cast<unsigned long long>(stats.failedCalls));
    }
    // Without the marker the last pictures stay inside by design; after --frames the rest was not read.
    const double expected = input.Info().pictures;
    // The count is compared only when all pictures should have come out and the input could count
    // its own. An expected count of 0 means unknown, not empty.
    const bool counted = !options.noEndMarker && !outcome.stopped && expected > 0;
    // The half allows for a single field left over. With 12.5 expected, 12 pictures are enough, as
    // 12 + 0.5 is not below 12.5; with 100 expected, 99 are too few.
    const bool missing = counted && static_cast<double>(stats.pictures) + 0.5 < expected;
    if (stats.failedCalls == 0 && !missing)
        return false;
    // Reported even with --quiet, which suppresses only the ordinary summary. Refused calls and
    // missing pictures are separate findings, so the text may hold either or both.
    std::string text = input.Name() + ": damaged stream:";
    if (stats.failedCalls > 0)
        text += " " + std::to_string(stats.failedCalls) + " Decode " + (stats.failedCalls == 1 ? "call" : "calls") +
                " refused, each dropping what the decoder held up to the next sequence header" +
                (missing ? ";" : "");
    if (missing)
        text += " " + std::to_string(stats.pictures) + " of the " + PictureCount(expected) +
                " pictures in the input came out";
    std::fprintf(stderr, "%s: %s%s\n", kTool, text.c_str(), options.strict ? "" : " (--strict makes this exit 3)");
    return true;
}

// --info: what the stream is, from libavcodec's look at its first picture; the plug-in is not loaded.
int PrintInfo(const Options& options, std::optional<Codec> forced) {
    const std::unique_ptr<Input> input = Input::Open(options.input, forced);
    std::vector<std::uint8_t> piece;
    // The pieces are thrown away: reading them is what fills in the stream information. The loop
    // ends as soon as that is known, so a long input is not read through.
    while (!input->Info().known && input->Next(piece)) {
    }
    // The input ended before its first picture could be described. Finish may throw the reason; if
    // it does not, the line below shows what is known.
    if (!input->Info().known)
        input->Finish();
    std::printf("%s\n", Describe(input->Info()).c_str());
    return 0;
}

// Where each picture kept goes: its --md5 line, the output file.
struct PictureSink {
    // The references and the writer pointer are borrowed from Run, whose objects outlive the sink.
    // Take gets each kept picture once, in output order.
    const Options& options;
    const StreamInfo& info;  // complete by the first picture: the parameter sets come before it
    PictureWriter* writer;
    bool first = true;

    void Take(const Nv12View& picture, std::uint64_t index) {
        if (!options.md5 && !writer)
            return;  // decode only: the picture is not even read
        // Copied once into a packed buffer that serves both the hash and the writer.
        const std::vector<std::uint8_t> packed = PackNv12(picture);
        if (options.md5) {
            // The header carries the picture's size, so it cannot be printed before the first
            // picture arrives. If no picture is kept, no header appears either.
            if (first)
                std::fputs(FrameMd5HeaderLines(Md5Header(picture)).c_str(), stdout);
            const Layout layout = Lower(options.pixFmt) == "yuv420p" ? Layout::Yuv420p : Layout::Nv12;
            // A line per picture as it comes, also into a pipe.
            std::printf("%s\n", FrameMd5Line(index, InLayout(packed, picture.width, picture.height, layout)).c_str());
            std::fflush(stdout);
        }
        if (writer) {
            // The stream's parameters must reach the writer before its first picture. The call is
            // made for every format, not only Y4M.
            if (first)
                writer->SetY4m(Y4m());
            writer->Write(packed, picture.width, picture.height);
        }
        // Cleared last because the MD5 header and the writer's setup both depend on it; clearing
        // it between them would skip the second.
        first = false;
    }

    FrameMd5Header Md5Header(const Nv12View& picture) const {
        FrameMd5Header header;
        // An unknown rate leaves the header's own defaults in place. Numerator and denominator are
        // taken together, so a known value is never mixed with a default.
        if (info.rateNum > 0) {
            header.rateNum = info.rateNum;
            header.rateDen = info.rateDen;
        }
        header.width = picture.width;
        header.height = picture.height;
        header.sarNum = info.sarNum;
        header.sarDen = info.sarDen;
        return header;
    }

    Y4mParams Y4m() const {
        Y4mParams params;
        // Same rule as in Md5Header: without a known rate the defaults of Y4mParams stand, while
        // the aspect ratio is passed on even when it is 0 for unknown.
        if (info.rateNum > 0) {
            params.rateNum = info.rateNum;
            params.rateDen = info.rateDen;
        }
        params.sarNum = info.sarNum;
        params.sarDen = info.sarDen;
        params.chroma = info.chromaTag;
        params.interlace = info.interlace;
        return params;
    }
};

// The emulated runtime (unless --system-mfx) and the plug-in, loaded as a host loads them.
struct Plugin {
    // Members are destroyed in reverse order, so the plug-in's object goes before that of the
    // runtime it is bound to. Swapping these two declarations would reverse that.
    std::optional<SharedLibrary> runtime;
    std::optional<SharedLibrary> library;
    std::string runtimePath;  // the file the plug-in's Media SDK functions come from
};

Plugin LoadPlugin(const Options& options) {
    Plugin loaded;
    // Loaded by its path first, for a clear error when it cannot be; the library path
    // makes it the libmfx.so.1 of the whole process.
    if (!options.systemMfx) {
        try {
            loaded.runtime.emplace(options.emulator, true);
        } catch (const HostError& e) {
            throw HostError(std::string("the emulated runtime cannot be loaded: ") + e.what());
        }
    }
    try {
        loaded.library.emplace(options.library, false);
    } catch (const HostError& e) {
        // Looked at only after loading failed, to tell a missing file, where building it helps,
        // from one that exists but cannot be loaded.
        if (access(options.library.c_str(), F_OK) != 0)
            throw HostError(std::string("the plug-in is missing: ") + e.what() +
                            " (build the target Orvane_QuickSync, or pass --library PATH)");
        throw HostError(std::string("the plug-in cannot be loaded: ") + e.what());
    }
    loaded.runtimePath = RuntimeOf(*loaded.library);
    // Loading the emulator does not prove that the plug-in uses it, as another libmfx.so.1 may
    // have come first in the process. Both paths are resolved, so a link to the same file is
    // accepted.
    if (!options.systemMfx && RealPath(loaded.runtimePath) != RealPath(options.emulator))
        throw HostError("the plug-in was bound to the Media SDK runtime " + loaded.runtimePath +
                        ", not to the emulated one (" + options.emulator + ")");
    return loaded;
}

// Checks that need only the options come first, then the environment, the input, the plug-in, and
// the output last, so an early failure leaves an existing output file untouched. The options are
// taken by value because the thread count and the library paths are filled in here. Returns the
// exit status; errors are thrown to main.
int Run(Options options, char** argv) {
    const OutputChoice out = ChooseOutput(options);
    // Catches both ways in which --md5 lines would mix with other data: -o - in any format, and
    // the md5 format without a file, which falls back to standard output.
    if (options.md5 && (options.output == "-" || (out.format == FileFormat::Md5 && !out.null &&
                                                   (options.output.empty() || options.output == "-"))))
        throw UsageError("the pictures (-o -) and the --md5 lines cannot both go to standard output");
    if (options.systemMfx && (options.d3d11 || !options.adapters.empty()))
        throw UsageError("--d3d11 and --adapters set up the simulated machine, which only the emulated runtime uses");
    std::optional<Codec> forced;
    if (!options.codec.empty())
        forced = CodecFromName(options.codec);
    // Answered before the libraries are looked for, so --info works where no plug-in or emulator
    // is installed.
    if (options.info)
        return PrintInfo(options, forced);
    if (options.threads == 0) {
        // A count already in the emulator's environment stands, as before --threads existed.
        const char* set = std::getenv("QSEMU_THREADS");
        // Text that is no number gives 0 and falls outside 1 to 64, like an unset variable. After
        // the tool has run itself again, this reads back the count chosen the first time, so
        // ArrangeEnvironment sees no change.
        const long fromEnvironment = set ? std::strtol(set, nullptr, 10) : 0;
        options.threads = fromEnvironment >= 1 && fromEnvironment <= 64
                              ? fromEnvironment
                              : std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 16);
    }
    ResolveLibraries(options);
    // Before any input is read: the tool may run itself again here.
    ArrangeEnvironment(options, argv);

    const std::unique_ptr<Input> input = Input::Open(options.input, forced);
    // True for any data on standard output, including the --md5 lines, because those too would
    // overwrite an input that standard output was redirected to.
    const bool toStandardOutput = options.md5 || options.output == "-" ||
                                  (!out.null && out.format == FileFormat::Md5 && options.output.empty());
    RefuseOutputOverInput(*input, options.output, toStandardOutput);
    const Codec codec = input->Info().codec;
    const Mode mode = options.copyOut ? Mode::CopyOut : Mode::ZeroCopy;
    // The factory depends on both codec and mode. A null name means that the pair has no factory,
    // which is reported before anything is loaded.
    const char* factoryName = FactoryName(codec, mode);
    if (!factoryName)
        throw HostError("the plug-in has no copy-out decoder for HEVC; leave out --copy-out");

    const Plugin plugin = LoadPlugin(options);
    if (options.verbose) {
        const StreamInfo& info = input->Info();
        std::fprintf(stderr, "%s: %s: %s %s, plug-in %s, Media SDK runtime %s, factory %s, %lld decoder threads\n",
                     kTool, input->Name().c_str(), codec == Codec::Avc ? "H.264" : "HEVC",
                     info.container.empty() ? "elementary stream" : ("in " + info.container).c_str(),
                     plugin.library->Path().c_str(), plugin.runtimePath.c_str(), factoryName,
                     static_cast<long long>(options.threads));
    }

    auto factory = reinterpret_cast<DecoderContextFactory>(plugin.library->Symbol(factoryName));
    if (!factory)
        throw HostError(plugin.library->Path() + " does not export " + factoryName);
    // The decoder's code lives in the plug-in, so it has to be destroyed while that is loaded. Its
    // owner is declared after plugin, which gives this order on an exception as well.
    DecoderContext* decoder = factory();
    if (!decoder)
        throw HostError(WhyNoSession(options, codec, *plugin.library, plugin.runtimePath));
    // Destroy ends the object on every way out, exceptions included.
    std::unique_ptr<DecoderContext, void (*)(DecoderContext*)> owner(decoder,
                                                                     [](DecoderContext* d) { d->Destroy(); });

    std::optional<PictureWriter> writer;
    // An empty output name gets this far only for the md5 format, since ChooseOutput refuses it
    // for the others; "-" then selects standard output.
    if (!out.null)
        writer.emplace(options.output.empty() ? std::string("-") : options.output, out.format, out.layout);

    Progress progress(!options.noProgress && !options.quiet && isatty(STDERR_FILENO), *input);
    // The information is held by reference and read when the first picture arrives, so the sink
    // sees what the input has learnt by then and not just what was known on opening.
    PictureSink sink{options, input->Info(), writer ? &*writer : nullptr};
    auto take = [&sink](const Nv12View& picture, std::uint64_t index) { sink.Take(picture, index); };
    const Outcome outcome = Decode(options, *input, decoder, codec, take, progress);
    // Ends the decoder before the output is completed and the summary printed. An exception in
    // Decode skips this line, and the owner's destructor does the same work.
    owner.reset();
    std::fflush(stdout);
    if (writer)
        writer->Close();
    const bool damaged = Summarise(options, *input, outcome);
    // Summarise has already printed the damage, whatever the options say; --strict changes only
    // the exit status.
    return damaged && options.strict ? 3 : 0;
}

// ---------------------------------------------------------------------------
// The command line.

std::int64_t Number(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end points at the first character not read, so "12k" and "0x10" are refused, the latter
    // because base 10 stops at the x. strtoll skips leading blanks, hence the separate test of the
    // first character. A negative number parses and then fails the range check where the range
    // starts at 0 or 1.
    if (text.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(text[0])))
        throw UsageError(option + " takes a whole number from " + range + ", not '" + text + "'");
    if (value < low || value > high)
        throw UsageError(option + " " + text + " is out of range: it takes " + range);
    return value;
}

// Compares without regard to case but returns the text as typed, so callers lower it again before
// comparing. The known list may hold aliases that the names shown to the user leave out, such as
// "i420".
std::string OneOf(const std::string& option, const std::string& text, std::initializer_list<const char*> known,
                  const char* names) {
    for (const char* name : known)
        if (Lower(text) == name)
            return text;
    throw UsageError("unknown " + option + " '" + text + "' (known: " + names + ")");
}

// One row per option. A null value marks a flag, which Parse calls with an empty text; otherwise
// the text completes the message "needs a value".
struct OptionRule {
    char shortName;    // 0: none
    const char* name;  // the long name without "--"
    const char* value; // what the value is, for messages; null for a flag
    std::function<void(const std::string& option, const std::string& value)> set;
};

// The setters keep references to the fields of o, so the table must not be used after that object
// is gone or moved from. An option given twice simply sets its field again, so the last one
// counts.
std::vector<OptionRule> OptionTable(Options& o) {
    auto flag = [](bool& target) { return [&target](const std::string&, const std::string&) { target = true; }; };
    auto text = [](std::string& target) {
        return [&target](const std::string&, const std::string& value) { target = value; };
    };
    // The limits are copied into the setter, while the target is held by reference. The setter
    // passes on the option's name, so the error shows the short or long form the user typed.
    auto number = [](std::int64_t& target, std::int64_t low, std::int64_t high) {
        return [&target, low, high](const std::string& option, const std::string& value) {
            target = Number(option, value, low, high);
        };
    };
    return {
        {'c', "codec", "the codec (h264 or hevc)",
         [&o](const std::string& option, const std::string& value) {
             // Checked while parsing so that a bad name is a usage error with status 2, whatever
             // the rest of the command line says.
             if (!CodecFromName(value))
                 throw UsageError("unknown codec '" + value + "' for " + option + " (known: h264 or avc, hevc or h265)");
             o.codec = value;
         }},
        {0, "chunk", "a size in bytes", number(o.chunk, 0, 0x7FFFFFFF)},
        {0, "random-chunks", "a size in bytes", number(o.randomMax, 1, 0x7FFFFFFF)},
        {0, "seed", "a number", number(o.seed, 0, 0xFFFFFFFF)},
        {0, "no-end-marker", nullptr, flag(o.noEndMarker)},
        {0, "skip", "a number of pictures", number(o.skip, 0, INT64_MAX)},
        {0, "frames", "a number of pictures", number(o.frames, 0, INT64_MAX)},
        {0, "info", nullptr, flag(o.info)},
        {'o', "output", "the output file", text(o.output)},
        {'f', "format", "the output format",
         [&o](const std::string& option, const std::string& value) {
             // Aliases are replaced right here, so ChooseOutput has to know only one name for each
             // format.
             o.format = OneOf(option, value, {"y4m", "yuv", "i420", "nv12", "raw", "md5", "null"},
                              "y4m, yuv, nv12, md5, null");
             if (Lower(o.format) == "i420")
                 o.format = "yuv";
             if (Lower(o.format) == "raw")
                 o.format = "nv12";
         }},
        {0, "pix-fmt", "a pixel format",
         [&o](const std::string& option, const std::string& value) {
             // As with --format, the alias is replaced at once, so later code compares with
             // "yuv420p" alone.
             o.pixFmt = OneOf(option, value, {"nv12", "yuv420p", "i420"}, "nv12, yuv420p");
             if (Lower(o.pixFmt) == "i420")
                 o.pixFmt = "yuv420p";
         }},
        {0, "md5", nullptr, flag(o.md5)},
        {0, "copy-out", nullptr, flag(o.copyOut)},
        {0, "zero-copy", nullptr, flag(o.zeroCopy)},
        {0, "threads", "a number of threads", number(o.threads, 1, 64)},
        {0, "system-mfx", nullptr, flag(o.systemMfx)},
        {0, "library", "a file", text(o.library)},
        {0, "emulator", "a file", text(o.emulator)},
        {0, "d3d11", nullptr, flag(o.d3d11)},
        {0, "adapters", "a list of vendor ids",
         [&o](const std::string&, const std::string& value) {
             const std::string why = CheckAdapters(value);
             if (!why.empty())
                 throw UsageError(why);
             o.adapters = value;
         }},
        {'q', "quiet", nullptr, flag(o.quiet)},
        {'v', "verbose", nullptr, flag(o.verbose)},
        {0, "no-progress", nullptr, flag(o.noProgress)},
        {0, "strict", nullptr, flag(o.strict)},
        {'h', "help", nullptr, flag(o.help)},
        {0, "version", nullptr, flag(o.version)},
    };
}

// Long options as --name VALUE or --name=VALUE, short ones as -x VALUE;
// "--" ends the options; "-" is standard input.
Options Parse(int argc, char** argv) {
    // The table writes straight into this object, so both live in this function and the table is
    // finished with when the result is returned. Throws UsageError for any mistake.
    Options options;
    const std::vector<OptionRule> table = OptionTable(options);
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" is special; after it every argument is taken as the input, even one
        // that starts with a dash.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // An argument shorter than two characters cannot be an option, which is how a single "-"
        // becomes the input.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (!options.input.empty())
                throw UsageError("one input at a time: '" + options.input + "' was given, then '" + arg + "'");
            options.input = arg;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool attached = false;
        const OptionRule* rule = nullptr;
        if (arg[1] == '-') {
            // Splits at the first equals sign, so the value may contain more of them:
            // "--output=a=b.y4m" sets "a=b.y4m".
            const std::size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                attached = true;
            }
            for (const OptionRule& s : table)
                if (name == std::string("--") + s.name)
                    rule = &s;
        } else {
            for (const OptionRule& s : table)
                if (s.shortName == arg[1])
                    rule = &s;
            name = arg.substr(0, 2);
            // The rest of a short option's argument is its value: "-oout.yuv" gives "-o" and
            // "out.yuv". A flag takes none, so "-qv" loses its rule and is reported in full as
            // unknown.
            if (rule && arg.size() > 2) {
                if (!rule->value)
                    rule = nullptr;  // flags do not combine
                else {
                    value = arg.substr(2);
                    attached = true;
                }
            }
            if (!rule)
                name = arg;
        }
        if (!rule)
            throw UsageError("unknown option " + name);
        if (!rule->value) {
            if (attached)
                throw UsageError(name + " takes no value (got " + arg + ")");
            rule->set(name, "");
            continue;
        }
        if (!attached) {
            if (i + 1 >= argc)
                throw UsageError(name + " needs a value: " + rule->value);
            // The next argument is taken whatever it looks like. That makes "-o -" work, and a
            // negative number reaches the range check instead of being read as an option.
            value = argv[++i];
        }
        rule->set(name, value);
    }
    // Help and version need no input, so they leave before the checks below. A mistake in any
    // argument, even a later one, has already been thrown by then.
    if (options.help || options.version)
        return options;
    if (options.copyOut && options.zeroCopy)
        throw UsageError("--copy-out and --zero-copy exclude each other");
    if (options.input.empty())
        throw UsageError("no input given");
    return options;
}

// The whole text is one printf format with the tool's name as its two arguments' worth of use kept
// to the usage line, so a literal percent sign would have to be doubled. The options and defaults
// listed here are written by hand and must follow Options and OptionTable.
void PrintHelp() {
    std::printf(
        "Usage: %s [options] INPUT\n"
        "Decodes H.264 or HEVC through the Orvane_QuickSync plug-in, loaded as a host application\n"
        "loads it, on the emulated Quick Sync runtime. INPUT is a raw Annex B stream or a container\n"
        "(MP4, MOV, Matroska, MPEG-TS, ...); - reads standard input.\n"
        "\n"
        "Input:\n"
        "  -c, --codec CODEC       h264 or hevc, for a raw stream whose content does not say;\n"
        "                          an input of the other codec is refused\n"
        "      --chunk BYTES       at most this many bytes per Decode call, 0 for the whole input in\n"
        "                          one call (default 65536; a container goes one access unit a call)\n"
        "      --random-chunks MAX pieces of random sizes from 1 to MAX bytes instead\n"
        "      --seed N            seed of the random sizes (default 1)\n"
        "      --no-end-marker     do not end the stream with the end-of-stream NAL unit (the\n"
        "                          pictures held for reordering then stay inside)\n"
        "      --skip N            leave out the first N pictures\n"
        "      --frames N          stop after N pictures\n"
        "      --info              print what the stream is (codec, profile, size, SAR, frame rate,\n"
        "                          field order) and stop\n"
        "\n"
        "Output (none by default: decode only):\n"
        "  -o, --output FILE       write the pictures to FILE, - for standard output; an existing\n"
        "                          FILE is replaced, but never the input\n"
        "  -f, --format FORMAT     y4m, yuv (raw planar I420, as ffmpeg -pix_fmt yuv420p -f rawvideo),\n"
        "                          nv12 (raw NV12), md5 (one MD5 of all raw pictures, as ffmpeg -f md5;\n"
        "                          standard output without -o) or null; by default from FILE's\n"
        "                          extension: .y4m, .yuv, .nv12 or .raw, .md5; nv12 for -\n"
        "      --md5               a framemd5 line per picture on standard output, with its # header:\n"
        "                          the same as ffmpeg -i INPUT -f framemd5 -pix_fmt nv12 - for a raw stream\n"
        "      --pix-fmt FORMAT    nv12 or yuv420p: the layout that --md5 and --format md5 hash\n"
        "                          (default nv12; yuv420p matches ffmpeg without -pix_fmt)\n"
        "\n"
        "Decoder:\n"
        "      --zero-copy         pictures in the decoder's locked surface (the default)\n"
        "      --copy-out          pictures as pooled copies (H.264 only)\n"
        "      --threads N         decoder threads of the emulated runtime, 1 to 64 (default: one per\n"
        "                          core, at most 16, or QSEMU_THREADS when set)\n"
        "      --d3d11             simulated machine: decode on the Direct3D 11 path (default 9)\n"
        "      --adapters LIST     simulated machine: adapters in DXGI order as hexadecimal vendor ids,\n"
        "                          each optionally with :nod3d9, e.g. 10de,8086:nod3d9\n"
        "      --system-mfx        use the system's Media SDK runtime instead of the emulator\n"
        "      --library FILE      the plug-in (default: found from qsdecode's folder, installed or built)\n"
        "      --emulator FILE     the emulated runtime (default: the one beside the plug-in found)\n"
        "\n"
        "Messages:\n"
        "  -q, --quiet             no stream line, progress line or summary\n"
        "  -v, --verbose           name the libraries used, show the input queue's figures, and let\n"
        "                          libavcodec and libavformat log\n"
        "      --no-progress       no progress line, also on a terminal\n"
        "      --strict            exit with status 3 when the stream was damaged\n"
        "  -h, --help              this text\n"
        "      --version           the versions of qsdecode and of the libraries it uses\n"
        "\n"
        "Exit status: 0 when the input was decoded (a damaged stream too: the summary says what\n"
        "was lost), 1 on an error, 2 on a mistake in the command line, 3 with --strict when a Decode\n"
        "call was refused or fewer pictures came out than the input holds.\n",
        kTool);
}

// The version is packed into one number with eight bits each for minor and micro: 0x010203 becomes
// "1.2.3".
std::string AvVersion(unsigned version) {
    return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "." +
           std::to_string(AV_VERSION_MICRO(version));
}

void PrintVersion() {
    std::printf("%s %s\n", kTool, QSDECODE_VERSION);
    // A fresh set of options, so the paths printed are the ones found by default, not those of
    // --library or --emulator.
    Options options;
    std::string plugin;
    // A missing plug-in is part of the answer here, not an error, so the exit status stays 0.
    try {
        ResolveLibraries(options);
        plugin = RealPath(options.library);
    } catch (const HostError&) {
        plugin = "not found";
    }
    std::printf("plug-in: %s\n", plugin.c_str());
    std::printf("emulated runtime: %s\n",
                access(options.emulator.c_str(), F_OK) == 0 ? RealPath(options.emulator).c_str() : "not found");
    std::printf("Media SDK API: %d.%d\n", MFX_VERSION_MAJOR, MFX_VERSION_MINOR);
    // These functions ask the libraries loaded now, while the Media SDK line above shows the
    // version of the headers the tool was built with.
    std::printf("libavformat %s, libavcodec %s, libavutil %s\n", AvVersion(avformat_version()).c_str(),
                AvVersion(avcodec_version()).c_str(), AvVersion(avutil_version()).c_str());
}

}  // namespace

// Turns every outcome into an exit status: 2 for usage errors from Parse or Run, 1 for other
// exceptions, otherwise the value Run returns. Help is tested before version, so it wins when both
// are given.
int main(int argc, char** argv) {
    // libavcodec (in the emulated runtime too: one libavutil serves the
    // process) and libavformat speak only with -v; qsdecode says what failed.
    av_log_set_level(AV_LOG_QUIET);

    Options options;
    try {
        options = Parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", kTool, e.what(), kTool);
        return 2;
    }
    if (options.help) {
        PrintHelp();
        return 0;
    }
    if (options.version) {
        PrintVersion();
        return 0;
    }
    if (options.verbose)
        av_log_set_level(AV_LOG_INFO);
    try {
        return Run(options, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", kTool, e.what(), kTool);
        return 2;
    } catch (const std::exception& e) {
        // Lines already printed to standard output are pushed out first, so they appear before the
        // error when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
