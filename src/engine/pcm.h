// Samples between the stages: interleaved 32-bit float at full scale 1.0,
// the precision lossy decoders give. Nothing between the decoder and the
// encoder clips or requantizes them; only an encoder that takes integers
// (WAV, FLAC) converts, as it writes.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/owners.h"

// Receives each block of a chain's output (or a decoder's), as interleaved
// float samples. Returns 0, or -1 (after set_err) to stop the run.
using pcm_sink_fn = int (*)(void* ctx, const float* pcm, int64_t frames);

// A sink and its context, as a pass hands its output on.
struct pcm_sink {
    pcm_sink_fn fn = nullptr;
    void* ctx = nullptr;
};

// Gathers blocks into one vector: short buffers only (probes, tests).
struct pcm_vector {
    std::vector<float> samples;
    int channels = 0;
};
int pcm_vector_add(void* ctx, const float* pcm, int64_t frames);

// Converts the samples of one decoded or filtered frame to interleaved
// float, writing channels 0..out_channels-1 of each of its nb_samples frames
// to dst. Integers map by FFmpeg's own rule (s16 / 32768), so 16-bit input
// is exact. Packed input is read with the frame's own channel stride.
// Returns -1 for a sample format without a conversion (nothing is set).
int frame_to_flt(const AVFrame* frame, int out_channels, float* dst);

// Multiplies samples by gain_db; 0 dB leaves them untouched.
void apply_gain(float* pcm, int64_t samples, double gain_db);
