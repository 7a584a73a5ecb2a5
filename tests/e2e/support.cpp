/*
 * Locates the pre-made test streams, reads the results expected of them, and gives tests access to
 * the plug-in library. The stream directory and plug-in path are macros, and an empty plug-in path
 * means none was built. Factory and PluginRuntime get their handle through Plugin and drop its
 * error text, so a test that wants the reason for a failed load must call Plugin itself.
 */
#include "e2e/support.h"
#include "qstest/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace e2e {

std::string StreamsDir() {
    return QS_E2E_STREAMS_DIR;
}

bool PluginBuilt() {
    return std::strlen(QS_E2E_PLUGIN) > 0;
}

Reference LoadReference(const std::string& name) {
    Reference ref;
    ref.name = name;
    std::string base = StreamsDir();
    base.append("/").append(name);
    std::ifstream info(base + ".info");
    if (!info || !std::ifstream(base + ".md5")) {
        ADD_FAILURE() << "missing " << base << ".info or .md5 (made by tests/streams/make-streams.sh)";
        return Reference{};
    }
    std::string line;
    while (std::getline(info, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec")
            ref.hevc = value == "hevc";
        else if (key == "width")
            ref.width = std::stoul(value);
        else if (key == "height")
            ref.height = std::stoul(value);
        else if (key == "dpb")
            ref.dpb = std::stoul(value);
    }
    // Chosen only after the whole .info is read, since the codec line may come anywhere; without
    // one, hevc stays false and the path ends in .264.
    ref.path = base + (ref.hevc ? ".265" : ".264");
    ref.md5s = qstest::ReadFrameMd5s(base + ".md5");
    EXPECT_FALSE(ref.md5s.empty()) << base << ".md5 lists no picture";
    return ref;
}

void* Plugin(std::string* error) {
    return qstest::OpenPlugin(QS_E2E_PLUGIN, error);
}

DecoderContextFactory Factory(const char* name) {
    return qstest::PluginFactory(Plugin(nullptr), name);
}

std::string PluginRuntime() {
    void* plugin = Plugin(nullptr);
    // dlsym on a handle also searches that library's dependencies, so the address may lie in
    // another file, which dladdr then names.
    void* function = plugin ? dlsym(plugin, "MFXInit") : nullptr;
    Dl_info info{};
    if (function && dladdr(function, &info) && info.dli_fname)
        return info.dli_fname;
    return {};
}

}  // namespace e2e
