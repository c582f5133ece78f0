// One pass over a recording: a source played from the start, a gain, a
// filter chain, and the sinks that take what comes out (a meter, an
// encoder, a store). Every stage of enhance is such a pass.
#pragma once
#include <initializer_list>
#include <string>

#include "base/settings.h"
#include "engine/graph.h"
#include "engine/store.h"

// A recording that plays again as often as asked: the samples a store
// kept, or, when it kept none, the input decoded anew (a decoder gives the
// same samples every time).
struct replay_source {
    sample_store* store = nullptr;  // used when it holds the samples
    const char* path = nullptr;     // else this input's best audio stream
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;  // what it played the first time
};

// Plays src into sink.
int source_play(const replay_source& src, pcm_sink sink);

// What a pass does to the samples on their way to the sinks.
struct pass_plan {
    double gain_db = 0.0;  // before the chain
    // The chain (empty: none), as one text or cut around a slow filter
    // (parts.pivot set), delay-compensated by delay frames.
    std::string chain;
    chain_parts parts;
    int64_t delay = 0;
    double after_db = 0.0;  // after the chain
    // What the pass costs per frame of the source, counted as it plays
    // (cfg.progress).
    double cost = 0.0;
};

// Hands a block to every sink in turn; a pcm_sink_fn over a tee.
struct pcm_tee {
    pcm_sink sinks[4];
    int count = 0;
};
void tee_add(pcm_tee* t, pcm_sink s);
int tee_push(void* t, const float* pcm, int64_t frames);

// Runs one pass of src through plan into the sinks.
int run_pass(const replay_source& src, const pass_plan& plan, const settings& cfg,
             std::initializer_list<pcm_sink> sinks);
