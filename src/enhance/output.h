// Writing the result, and measuring what was written.
#pragma once
#include <cstdint>
#include <memory>

#include "analysis/measure.h"
#include "base/settings.h"

struct AVFormatContext;

// Outputs whose samples are exactly what they are given (WAV, FLAC): their
// loudness can be measured from those samples while the file is written.
bool lossless_output(const char* path);

// What an output is opened for, and the input whose tags, cover and
// chapters it carries over.
struct output_spec {
    int rate = 0;
    int channels = 0;
    const AVFormatContext* source = nullptr;
};

// An output written as its samples come, and its after-measure: with
// threads the encoder runs on a thread of its own and the meter beside it,
// on the samples (WAV, FLAC) or on the encoder's packets. A stream left
// unfinished removes what it wrote; a file at the path stays as it was.
struct output_stream;
struct output_stream_deleter {
    void operator()(output_stream* o) const;
};
using output_stream_ptr = std::unique_ptr<output_stream, output_stream_deleter>;

int output_begin(output_stream_ptr* o, const output_spec& spec, const char* path,
                 const settings& cfg);
// A pcm_sink_fn: hands frames more frames on, waiting while the encoder is
// behind.
int output_push(void* o, const float* pcm, int64_t frames);
// Finishes the file and measures it (the level kind), on the samples or
// packets as they went, else by reading it back. *measured: whether *after
// holds the file's figures (a file that cannot be read back is no failure
// here).
int output_finish(output_stream* o, loudness_stats* after, bool* measured);
