// The figures a measurement gives, and the rule for a missing one. Light:
// records that carry figures include this, not the meters.
#pragma once

// -999.0 marks a figure not found; anything at or below -900 counts as missing.
struct loudness_stats {
    double integrated = -999.0;  // LUFS
    double lra = 0.0;            // LU
    double threshold = -999.0;   // LUFS
    double true_peak = -999.0;   // dBFS
    double noise_floor = -999.0; // dB
    // Integrated loudness and loudness range to a thousandth, from the
    // meter's frame metadata (the summary prints tenths): what the leveller
    // computes its gain from. Only a level measurement fills them.
    double integrated_fine = -999.0;
    double lra_fine = -1.0;
};

inline bool figure_missing(double v) { return !(v > -900.0); }

// A missing figure (unset, or minus infinity for silence) reads -70 in the
// answers.
inline double or_floor(double v) { return figure_missing(v) ? -70.0 : v; }
