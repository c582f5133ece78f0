/*
 * Builds FFmpeg loudnorm filter texts into a caller's buffer, clamping the target first; the
 * measured form also carries five figures from an earlier measurement.
 */
#include "enhance/loudnorm.h"

#include <cstdio>

double loudnorm_target(double target) {
    // Comparisons with NaN are false, so NaN lands here too; for example -80 gives -70 and -3
    // gives -5.
    if (!(target >= -70.0)) return -70.0;  // NaN too
    return target > -5.0 ? -5.0 : target;
}

void loudnorm_dynamic(char* buf, size_t size, double target) {
    std::snprintf(buf, size, "loudnorm=I=%.1f:TP=%.1f:LRA=%.0f", loudnorm_target(target),
                  LEVEL_CEILING_DB, LEVEL_RANGE_LU);
}

void loudnorm_second_pass(char* buf, size_t size, double target, const loudnorm_measured& m) {
    std::snprintf(buf, size,
                  "loudnorm=I=%.1f:TP=%.1f:LRA=%.0f:measured_I=%.2f:measured_TP=%.2f:"
                  "measured_LRA=%.2f:measured_thresh=%.2f:offset=%.2f:linear=true:dual_mono=false",
                  loudnorm_target(target), LEVEL_CEILING_DB, LEVEL_RANGE_LU, m.input_i, m.input_tp, m.input_lra, m.input_thresh,
                  m.target_offset);
}
