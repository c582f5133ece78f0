// Samples kept between a measurement and the pass that needs them: in
// memory up to a bound, then in an anonymous temporary file, so that what
// a call holds does not grow with the recording's length.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/pcm.h"

// What the kept samples may take in memory when the call does not say
// (AE_MAX_DECODED_MB): some 95 s of stereo at 44.1 kHz. Beyond it a
// temporary file (in the page cache, mostly) costs little next to the
// passes, and a call stays within what FFmpeg's own two-pass loudnorm takes.
constexpr double STORE_MEMORY_MB = 32.0;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct sample_store {
    int channels = 0;
    double bound = 0;        // bytes it may hold in memory
    bool may_forget = false;  // past the bound, forget rather than spill
    bool forgotten = false;   // past the bound with may_forget: nothing kept
    std::vector<std::unique_ptr<float[]>> blocks;  // in memory, full but the last
    int64_t in_last = 0;                           // frames in the last block
    std::unique_ptr<std::FILE, file_closer> file;  // once spilled
    int64_t frames = 0;
};

// Frames of one block, in memory and on disk alike.
constexpr int64_t STORE_BLOCK = 65536;

// Prepares an empty store of channels; bound_mb: its memory (<= 0: the
// default). may_forget: the samples can be had again elsewhere (the input
// decodes to them), so past the bound nothing more is kept.
void store_init(sample_store* s, int channels, double bound_mb, bool may_forget);

// A pcm_sink_fn appending to the store. -1 with "cannot write temporary
// samples: <reason>" when the file cannot be made or written (a full disk).
int store_push(void* s, const float* pcm, int64_t frames);

// Hands every kept sample to sink, in blocks, as often as asked.
int store_play(sample_store* s, pcm_sink sink);

// Whether the store holds the samples (it may have forgotten them).
inline bool store_holds(const sample_store& s) { return !s.forgotten; }
