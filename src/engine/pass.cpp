/*
 * Runs one pass by building a chain of sinks from the back and playing the source into its head:
 * the output tee, an optional after-gain, an optional filter graph, an optional before-gain and an
 * optional progress tee. With neither chain text nor slow-filter parts, the source feeds the gains
 * straight. Otherwise a graph is set up, fed, finished and released. The tees and gain stages are
 * locals of run_pass, so the sinks that with_gain and counted return are valid only during that
 * call.
 */
#include "engine/pass.h"

#include <cstring>
#include <vector>

#include "base/error.h"
#include "engine/decoder.h"
#include "engine/progress.h"

void tee_add(pcm_tee* t, pcm_sink s) {
    // Sinks without a function are skipped, and once four sinks are held, further ones are not
    // added.
    if (s.fn && t->count < 4) t->sinks[t->count++] = s;
}

int tee_push(void* ctx, const float* pcm, int64_t frames) {
    pcm_tee* t = static_cast<pcm_tee*>(ctx);
    // Stops at the first sink that fails, so later sinks never see that block; the failing sink's
    // error text is left as it set it.
    for (int i = 0; i < t->count; i++)
        if (t->sinks[i].fn(t->sinks[i].ctx, pcm, frames) != 0) return -1;
    return 0;
}

int source_play(const replay_source& src, pcm_sink sink) {
    // A store that still holds its samples replays them; without one, or after it forgot, the
    // input is decoded anew from its path.
    if (src.store && store_holds(*src.store)) return store_play(src.store, sink);
    decoder_state dec;
    int64_t frames = 0;
    if (decode_open(&dec, src.path) != 0 || decode_each(&dec, sink.fn, sink.ctx, &frames) != 0)
        return -1;
    // src.frames is the count from the first play; a decode giving another count, such as 1000
    // frames against 998, fails the pass. A count of 0 skips the check.
    if (src.frames > 0 && frames != src.frames) {
        set_err("input changed while it was read: %s", src.path);
        return -1;
    }
    return 0;
}

namespace {

// A gain on the way: the source's blocks are read-only, so a scaled copy
// goes on.
struct gain_stage {
    float factor = 1.0f;
    int channels = 0;
    pcm_sink next;
    std::vector<float> scratch;
};

int gain_push(void* ctx, const float* pcm, int64_t frames) {
    gain_stage* g = static_cast<gain_stage*>(ctx);
    // scratch is resized per block and reused, so the source's pcm is never written.
    const size_t n = static_cast<size_t>(frames) * g->channels;
    g->scratch.resize(n);
    for (size_t i = 0; i < n; i++) g->scratch[i] = pcm[i] * g->factor;
    return g->next.fn(g->next.ctx, g->scratch.data(), frames);
}

// The sink side of a gain: itself when there is a gain to apply, else next.
pcm_sink with_gain(gain_stage* g, double db, int channels, pcm_sink next) {
    // At exactly 0 dB no stage is added and g stays unused; otherwise g takes the factor (6 dB
    // gives about 1.995), and the returned sink points at g.
    if (db == 0.0) return next;
    g->factor = gain_factor(db);
    g->channels = channels;
    g->next = next;
    return {gain_push, g};
}

// The source's side: the frames counted as work on their way to next, when
// someone follows the progress.
pcm_sink counted(pcm_tee* t, progress_counter* c, pcm_sink next) {
    // Without a job, next is returned as it is; otherwise the counter sits first in the tee, so
    // frames are counted before next receives them.
    if (!c->job) return next;
    tee_add(t, {progress_count, c});
    tee_add(t, next);
    return {tee_push, t};
}

}  // namespace

int run_pass(const replay_source& src, const pass_plan& plan, const settings& cfg,
             std::initializer_list<pcm_sink> sinks) {
    pcm_tee out, in;
    for (const pcm_sink& s : sinks) tee_add(&out, s);
    progress_counter counter{cfg.progress, plan.cost};
    gain_stage after, before;
    // The tail is built first because every earlier stage hands on to it; after_db applies after
    // the graph, or right after gain_db when there is none.
    const pcm_sink tail = with_gain(&after, plan.after_db, src.channels, {tee_push, &out});
    if (plan.chain.empty() && !plan.parts.pivot[0])
        return source_play(src, counted(&in, &counter,
                                        with_gain(&before, plan.gain_db, src.channels, tail)));
    graph_context g;
    // A set pivot means the chain was cut around a slow filter and is built from its parts with
    // cfg; otherwise it is built from the single text.
    int rc = plan.parts.pivot[0]
                 ? graph_setup_parts(&g, plan.parts, src.rate, src.channels, cfg)
                 : graph_setup(&g, plan.chain.c_str(), src.rate, src.channels);
    if (rc != 0) {
        set_err("filter chain failed: %s", g_err);
        return -1;
    }
    // The graph's output goes to tail, so the after-gain and the sinks follow the chain, shifted
    // back by delay frames.
    g.delay = plan.delay;
    g.sink_fn = tail.fn;
    g.sink_ctx = tail.ctx;
    rc = source_play(src, counted(&in, &counter,
                                  with_gain(&before, plan.gain_db, src.channels, {graph_sink, &g})));
    // graph_finish runs only after a clean play, while graph_release runs on both paths.
    if (rc == 0) rc = graph_finish(&g);
    graph_release(&g);
    return rc;
}
