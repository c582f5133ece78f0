// The options parser on arbitrary text: strict JSON or a message, and every
// accepted document maps into the documented ranges.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    enhance_options opt;
    // Cleared first so that a message left over from an earlier input cannot satisfy the check
    // below.
    clear_err();
    if (parse_options(text.c_str(), &opt) != 0) {
        // A refused document must leave a message in g_err; a refusal with an empty message
        // aborts.
        if (!g_err[0]) std::abort();
        return 0;
    }
    bool eq_ok = false;
    for (const char* name : {"podcast", "music", "voice", "none"})
        eq_ok = eq_ok || std::strcmp(opt.eq, name) == 0;
    // The target check is written as a negated range so that a NaN target also fails it. (x | 1)
    // != 1 is true for every value except 0 and 1, for example 2 | 1 = 3 and -1 | 1 = -1, so each
    // switch must be exactly 0 or 1.
    if (opt.denoise < 0 || opt.denoise > 10 || !(opt.target_lufs >= -70.0 && opt.target_lufs <= 0.0) ||
        (opt.loudnorm | 1) != 1 || (opt.repair_clicks | 1) != 1 || (opt.normalize_peak | 1) != 1 ||
        !eq_ok || opt.jobs < 0 || opt.jobs > 256 || opt.progress_fd < -1) {
        std::fprintf(stderr, "out of range: denoise %d target %g eq %s jobs %d progress_fd %d\n",
                     opt.denoise, opt.target_lufs, opt.eq, opt.jobs, opt.progress_fd);
        std::abort();
    }
    return 0;
}
