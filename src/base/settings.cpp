#include "base/settings.h"

#include <cstdlib>
#include <cstring>

settings settings_from_env() {
    settings s;
    const char* threads = std::getenv("AE_THREADS");
    if (threads && std::strcmp(threads, "1") == 0) s.threads = 1;
    if (const char* v = std::getenv("AE_MAX_DECODED_MB")) {
        char* end = nullptr;
        double mb = std::strtod(v, &end);
        if (end != v && mb > 0) s.max_decoded_mb = mb;
    }
    s.debug = std::getenv("AE_DEBUG") != nullptr;
    s.debug_frames = std::getenv("AE_DEBUG2") != nullptr;
    return s;
}

// Hosts call one at a time; the workers of a call start after it is set
// and are joined before it goes, and FFmpeg may log from any thread.
static std::atomic<call_scope*> g_running{nullptr};

call_scope::call_scope(const settings& s) : cfg(s), outer(g_running.exchange(this)) {}

call_scope::~call_scope() { g_running.store(outer); }

call_scope* running_call() { return g_running.load(std::memory_order_acquire); }
