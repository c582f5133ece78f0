// RNNoise denoise stage, streamed: samples go in as they come and come out,
// at the input's rate and length, a few thousand frames later.
#pragma once
#include <memory>

#include "base/settings.h"
#include "engine/pcm.h"

// Each thread has its RNNoise instances (one per channel), made by its
// first denoise and kept for the stages after it until released.
struct DenoiseState;
// This thread's first instance, null when none exists.
const DenoiseState* denoiser_instance();

// Destroys this thread's instances.
void release_denoiser();

struct denoise_stream;
struct denoise_stream_deleter {
    void operator()(denoise_stream* d) const;
};
using denoise_stream_ptr = std::unique_ptr<denoise_stream, denoise_stream_deleter>;

// Starts a stage at `level` (1..10) whose output goes to out.
int denoise_start(denoise_stream_ptr* d, int sample_rate, int channels, int level, pcm_sink out);
// A pcm_sink_fn: hands frames more frames in.
int denoise_push(void* d, const float* pcm, int64_t frames);
// Flushes the stage: out has then had exactly as many frames as went in.
int denoise_finish(denoise_stream* d);

// A short buffer through the stage at once.
int denoise_pcm(const float* pcm, int64_t frames, int sample_rate, int channels, int level,
                pcm_vector* out);
