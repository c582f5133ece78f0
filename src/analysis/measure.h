// Loudness, true peak and noise floor of a stream of samples.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/loudness.h"
#include "engine/decoder.h"
#include "engine/graph.h"
#include "engine/pipe.h"

// Probe measures loudness, true peak and noise floor; enhance's measurements
// (the level kind) loudness and true peak alone, with the fine figures; the
// leveller's search (the loudness kind, streams only) loudness alone.
enum class measure_kind { full, level, loudness };

// Chain the full measurement runs: astats takes the double samples ebur128
// hands on, as in FFmpeg's own command line, so the samples are converted
// once. The level measurement runs MEASURE_LEVEL_CHAIN, the same meter with
// its frame metadata.
extern const char* const MEASURE_CHAIN;
extern const char* const MEASURE_LEVEL_CHAIN;

// A short buffer measured at once: a stream fed with it.
int measure_pcm(const float* pcm, int64_t frames, int sample_rate, int channels,
                const settings& cfg, loudness_stats* out,
                measure_kind kind = measure_kind::full);

// Parses ebur128/astats log text into *out (reset to the unset values first).
// Returns 0 when an integrated loudness of -900 or more was read.
int parse_measurement(const char* text, loudness_stats* out);

// A measurement fed block by block as the caller goes. With threads its
// graph runs on a worker of its own, under its own capture; on one thread
// inside the pushes, capturing only around its own calls.
struct meter_meta {
    double integrated = -999.0;
    double lra = -1.0;
};
struct measure_stream {
    block_queue queue;
    worker thread;
    std::string text;
    meter_meta meta;
    bool started = false;  // the worker runs
    int channels = 0;
    measure_kind kind = measure_kind::full;
    graph_context graph;  // on one thread
    bool here = false;    // the graph above runs
    // With threads, small blocks (a decoder's frames) are gathered into
    // larger ones before they cross to the worker.
    std::vector<float> gathered;
    int64_t gathered_frames = 0;
    ~measure_stream();    // cancels and joins what still runs
};
int measure_stream_start(measure_stream* m, int sample_rate, int channels, const settings& cfg,
                         measure_kind kind = measure_kind::full);
// Hands on frames of interleaved samples. False when a meter has failed
// (the stream is then finished with -1).
bool measure_stream_push(measure_stream* m, const float* pcm, int64_t frames);
bool measure_stream_push(measure_stream* m, const block_ptr& block);
int measure_stream_finish(measure_stream* m, loudness_stats* out);

// A measure_stream as a pass's sink: what it was given, and whether a
// meter failed (the measurement, not the pass).
struct meter_sink {
    measure_stream stream;
    bool ok = false;
    std::string why;  // the meter's own message, when it failed
};
int meter_sink_start(meter_sink* m, int sample_rate, int channels, const settings& cfg,
                     measure_kind kind);
// A pcm_sink_fn: never fails the pass, only the measurement.
int meter_sink_push(void* m, const float* pcm, int64_t frames);
// -1 unless every meter ran and gave figures: with the meter's own message
// (a graph that could not be built or run), else with failure.
int meter_sink_finish(meter_sink* m, loudness_stats* out, const char* failure);

// Measures an open input as it decodes; none of the decoded audio is held.
// With threads (cfg) the meters run on a worker fed from the decoder.
// Returns 0, -1 when decoding failed or MEASURE_FAILED (g_err set).
constexpr int MEASURE_FAILED = -2;
int measure_decoded(decoder_state* dec, const settings& cfg, loudness_stats* out,
                    measure_kind kind = measure_kind::full);
