// The plug-in's shared library, loaded the way a host loads it.
#pragma once

#include <orvane_quicksync_host.h>

#include <string>

namespace qstest {

// The library at `path`, opened with dlopen once per path for the process
// and never closed: buffers and worker threads may outlive the decoder
// objects. Null, with dlerror's reason in *error, when it cannot be opened.
void* OpenPlugin(const std::string& path, std::string* error = nullptr);

// One of the library's exported factories; null when it has none of that name.
DecoderContextFactory PluginFactory(void* plugin, const char* name);

}  // namespace qstest
