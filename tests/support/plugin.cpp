/*
 * Opens shared libraries once per path and looks up their factories; a failed open is remembered
 * too, so it is not retried.
 */
#include "qstest/plugin.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

namespace qstest {

void* OpenPlugin(const std::string& path, std::string* error) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<void*, std::string>> opened;  // handle, or why not
    // Held across dlopen, so two threads asking for one path cannot both open it.
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = opened.find(path);
    if (it == opened.end()) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* why = handle ? nullptr : dlerror();
        it = opened.emplace(path, std::make_pair(handle, std::string(why ? why : ""))).first;
    }
    if (error) *error = it->second.second;
    return it->second.first;
}

DecoderContextFactory PluginFactory(void* plugin, const char* name) {
    // dlsym could take a null handle as RTLD_DEFAULT and search the whole process.
    return plugin ? reinterpret_cast<DecoderContextFactory>(dlsym(plugin, name)) : nullptr;
}

}  // namespace qstest
