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

// The factor a gain of gain_db multiplies samples by.
float gain_factor(double gain_db);

// Room for cap frames of channels samples in *block, whose contents go;
// -1 ("oom") when it cannot be had.
int pcm_reserve(heap_ptr<float>* block, int64_t* capacity, int64_t cap, int channels);
