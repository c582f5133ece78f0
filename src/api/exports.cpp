// The five exported functions. Each working call reads the environment's
// settings once as it starts and hands them down, and catches everything
// thrown inside, so no exception crosses the C boundary.
#include <cstdio>

extern "C" {
#include <libavformat/version.h>
}

#include "analysis/log_capture.h"
#include "api/answers.h"
#include "audioenhancer.h"
#include "base/error.h"
#include "base/lists.h"
#include "base/options.h"
#include "base/settings.h"
#include "engine/progress.h"

// Runs one working call with the settings as the environment gives them
// now: FFmpeg's messages go to the library's log callback from its first
// step on, nothing thrown escapes, and the calling thread's error text
// becomes the one audioenhancer_last_error returns.
template <typename Fn>
static int working_call(Fn&& fn) noexcept {
    int rc = guarded_all([&] {
        const call_scope call(settings_from_env());
        log_install();
        return fn(call.cfg);
    });
    publish_err();
    return rc;
}

// Runs fn with the call's progress written to the options' "progress_fd",
// when they name one: fn's settings carry the call's side, and the last
// record says how the call ended.
template <typename Fn>
static int with_progress(const char* options, bool batch, const settings& cfg, Fn&& fn) {
    enhance_options opt;
    const int fd = parse_options(options, &opt) == 0 ? opt.progress_fd : -1;
    clear_err();
    progress_report report;
    progress_open(&report, fd, batch);
    if (report.fd < 0) return fn(cfg);
    job_progress job = progress_job(&report, 0, "");
    settings mine = cfg;
    mine.progress = &job;
    const int rc = guarded_all([&] { return fn(mine); });
    progress_end(&report, rc == 0);
    return rc;
}

extern "C" {

AUDIOENHANCER_API const char* audioenhancer_version(void) {
    static char v[160];
    std::snprintf(v, sizeof v, "%s (libavformat %d.%d.%d, RNNoise)", AUDIOENHANCER_VERSION,
                  LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR,
                  LIBAVFORMAT_VERSION_MICRO);
    return v;
}

AUDIOENHANCER_API const char* audioenhancer_last_error(void) { return g_last_error; }

AUDIOENHANCER_API int audioenhancer_probe(const char* path, const char** out_json) {
    return working_call([&](const settings& cfg) { return probe_file(path, cfg, out_json); });
}

AUDIOENHANCER_API int audioenhancer_enhance(const char* in_path, const char* out_path,
                                            const char* options, const char** out_json) {
    return working_call([&](const settings& cfg) {
        return with_progress(options, false, cfg, [&](const settings& mine) {
            return enhance_file(in_path, out_path, options, mine, out_json);
        });
    });
}

AUDIOENHANCER_API int audioenhancer_batch(const char* in_dir, const char* out_dir,
                                          const char* options, const char** out_json) {
    return working_call([&](const settings& cfg) {
        return with_progress(options, true, cfg, [&](const settings& mine) {
            return batch_dir(in_dir, out_dir, options, mine, out_json);
        });
    });
}

}  // extern "C"
