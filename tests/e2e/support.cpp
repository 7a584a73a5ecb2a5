#include "e2e/support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace e2e {

std::string StreamsDir() {
    return QS_E2E_STREAMS_DIR;
}

bool PluginBuilt() {
    return std::strlen(QS_E2E_PLUGIN) > 0;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Reference LoadReference(const std::string& name) {
    Reference ref;
    ref.name = name;
    std::string base = StreamsDir();
    base.append("/").append(name);
    std::ifstream info(base + ".info");
    std::ifstream md5(base + ".md5");
    if (!info || !md5) {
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
    ref.path = base + (ref.hevc ? ".265" : ".264");
    while (std::getline(md5, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ref.md5s.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    EXPECT_FALSE(ref.md5s.empty()) << base << ".md5 lists no picture";
    return ref;
}

std::string Nv12Md5(const std::uint8_t* y, const std::uint8_t* uv, std::int32_t pitch, std::uint32_t width,
                    std::uint32_t height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (std::uint32_t row = 0; row < height; ++row)
        av_md5_update(md5, y + std::ptrdiff_t(row) * pitch, width);
    const std::uint32_t uvWidth = (width + 1) / 2 * 2;
    for (std::uint32_t row = 0; row < height / 2; ++row)
        av_md5_update(md5, uv + std::ptrdiff_t(row) * pitch, uvWidth);
    std::uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

void* Plugin(std::string* error) {
    static std::once_flag once;
    static void* handle = nullptr;
    static std::string why;
    std::call_once(once, [] {
        handle = dlopen(QS_E2E_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            why = dlerror();
    });
    if (error)
        *error = why;
    return handle;
}

DecoderContextFactory Factory(const char* name) {
    void* plugin = Plugin(nullptr);
    return plugin ? reinterpret_cast<DecoderContextFactory>(dlsym(plugin, name)) : nullptr;
}

std::string PluginRuntime() {
    void* plugin = Plugin(nullptr);
    void* function = plugin ? dlsym(plugin, "MFXInit") : nullptr;
    Dl_info info{};
    if (function && dladdr(function, &info) && info.dli_fname)
        return info.dli_fname;
    return {};
}

}  // namespace e2e
