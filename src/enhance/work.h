// What each pass of an enhance costs, per frame of the input: the weights
// of the progress records, so that a host's estimate of the time left from
// them holds. Measured on the bench speech; only their ratios matter.
#pragma once

// The pieces before the leveller, as the chain's stages cost them
// (chain_cost in chain.h).
constexpr double SPECTRAL_COST = 2.9;  // afftdn
constexpr double CLICKS_COST = 6.8;    // adeclick
constexpr double EQ_COST = 0.05;

// The first pass: decoding, meters level meters, RNNoise when denoise, the
// pieces' chain (pieces: what it costs) and the store.
double first_pass_cost(bool denoise, double pieces, int meters);

// One pass of the limiter's search at the input's rate, metered.
double search_pass_cost();

// The dynamic pass: loudnorm at 192 kHz, metered, into a store.
double dynamic_pass_cost();

// The pass that writes out_path: the chain it runs (oversampled: the
// limiter at 192 kHz), the encoder of the container, and the meter on what
// was written.
double write_pass_cost(const char* out_path, bool oversampled);

// Levelling with the limiter: its search, then the write through it.
double limited_level_cost(const char* out_path);

// How many times a levelled out_path is usually written (the rewrite the
// leveller makes when the encoder takes the file off its target).
int usual_writes(const char* out_path);

// What writing out_path is expected to cost before the measurement tells
// how it is levelled: the limiter's levelling, which levels most speech to
// the usual targets, as often as the container is usually written; a plain
// write without loudnorm.
double expected_level_cost(const char* out_path, bool loudnorm);
