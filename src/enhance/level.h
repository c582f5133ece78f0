// Levelling to the target loudness, and writing the levelled file, from one
// measurement of what reaches the leveller: loudnorm's own gain where
// loudnorm would level linearly; where only a few dB of peaks stand in the
// way, the gain into a true-peak limiter that lands on the target; else one
// dynamic loudnorm pass, then, when that pass misses the target, the
// limiter. Every decision of the levelling is taken here: the mode, the
// ceiling of each container, the limiter's passes, and the one rewrite of
// a file that came out over its ceiling or off its target.
#pragma once
#include <cstdint>

#include "analysis/loudness.h"
#include "base/settings.h"
#include "engine/pass.h"
#include "enhance/loudnorm.h"

struct AVFormatContext;

// Lossy outputs are levelled half a dB lower: their encoders lift the
// peaks of levelled speech by that much. A written file over the file
// ceiling is written again with less gain.
constexpr double LOSSY_CEILING_DB = -2.0;
constexpr double FILE_CEILING_DB = -1.0;
// Where the levelled samples land: within 0.03 LU of a point 0.02 LU above
// the target.
constexpr double LAND_AIM_LU = 0.02;
constexpr double LAND_TOLERANCE_LU = 0.03;
// A written file further than this from the target is written once more,
// aiming off the target by the miss (the MP3 encoder takes a quarter of a
// dB off).
constexpr double FILE_TOLERANCE_LU = 0.1;
// Deepest the limiter may take the peaks under what the gain asks of them:
// beyond it speech starts to sound squashed, and the output stays below the
// target instead.
constexpr double LIMIT_DEPTH_DB = 9.0;
// Where the gain to the target would lift the peaks at most this far over
// the ceiling (and the range needs no taming), the limiter alone levels.
constexpr double PEAKS_ONLY_DB = 6.0;
// Passes of the search for the limiter's gain (at the input's rate).
constexpr int LIMIT_PASSES = 4;

// loudnorm's rule (af_loudnorm.c): with a valid measurement, linear when
// the gain (target - integrated) keeps the true peak at or under the ceiling
// and the loudness range is at most 11 LU. *gain_db: that gain.
bool level_is_linear(double target, const loudness_stats& m, double* gain_db);

// Moves a measurement by a plain gain: what a gain does to the figures.
void shift_level(loudness_stats* m, double gain_db);

// What the levelling did, for the debug line.
struct level_report {
    const char* mode = "none";  // "none" (off, or nothing to level), "linear", "limited", "dynamic"
    double gain_db = 0.0;       // linear gain, or the gain into the limiter
    int limiter_passes = 0;
    bool deepest = false;  // the limiter's gain stopped at LIMIT_DEPTH_DB
    bool rewritten = false;
};

// One output to level and write.
struct level_job {
    replay_source src;      // what the stages before the leveller gave
    double pre_gain_db = 0; // a plain gain on src first (the peak gain)
    loudness_stats m;       // src's level measurement, that gain included
    bool loudnorm = true;   // off: src, with its gain, is written as it is
    double target = -14.0;
    const char* out_path = nullptr;
    const AVFormatContext* tags_from = nullptr;
};

// What was written.
struct level_outcome {
    loudness_stats after;     // the written file's figures, when measured
    bool measured = false;
    loudness_stats levelled;  // the figures of the levelled samples, as best known
    level_report report;
};

// Levels job.src and writes job.out_path.
int level_write(const level_job& job, const settings& cfg, level_outcome* out);
