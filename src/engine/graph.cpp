/*
 * Runs interleaved float samples through an FFmpeg filter chain held in a graph_context.
 * source_args resets the context and builds the abuffer arguments, then graph_build parses the
 * chain between an abuffer source and an abuffersink and configures it. graph_push cuts input into
 * GRAPH_CHUNK-frame AVFrames through a staging buffer, and each send drains the sink at once.
 * drain_sink either passes frames to a next stage's queue or drops the first `delay` frames and
 * converts the rest for sink_fn. graph_finish sends the staged tail, the delay's silence and end
 * of stream, then joins any stages; run_chain does all of this for one short buffer.
 */
#include "engine/graph_stages.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "base/error.h"
#include "engine/pipe.h"

// Channel-layout word for the source: FFmpeg's default layout for the count.
static void layout_word(int channels, char* buf, size_t size) {
    // Exactly one channel is named "mono" rather than FFmpeg's default description.
    if (channels == 1) {
        std::snprintf(buf, size, "mono");
        return;
    }
    AVChannelLayout layout;
    // Counts below 2 other than 1 (zero, negative) get the default stereo layout; 6 gets the
    // default six-channel layout's name.
    av_channel_layout_default(&layout, channels > 2 ? channels : 2);
    // Falls back to "stereo" when the description does not fit in buf.
    if (av_channel_layout_describe(&layout, buf, size) < 0) std::snprintf(buf, size, "stereo");
    av_channel_layout_uninit(&layout);
}

// Parses chain between a source made from src_args (an "abuffer" of the
// given arguments) and a sink taking any format, and configures the graph.
// Messages name the chain as shown (the caller's text), chain when null.
int graph_build(graph_context* g, const char* chain, const char* src_args, const char* shown) {
    if (!shown) shown = chain;
    filter_graph_ptr graph(avfilter_graph_alloc());
    if (!graph) {
        set_err("oom");
        return -1;
    }
    AVFilterInOut* raw_in = nullptr;
    AVFilterInOut* raw_out = nullptr;
    int rc = avfilter_graph_parse2(graph.get(), chain, &raw_in, &raw_out);
    // The raw lists are put into owners before rc is checked, so they are freed on every path,
    // parse failure included.
    filter_inout_ptr inputs(raw_in), outputs(raw_out);
    if (rc < 0) {
        set_err("filtergraph parse failed: %s", shown);
        return -1;
    }
    // The chain must leave exactly one pad open at each end; a chain with two open outputs fails
    // here.
    if (!inputs || inputs->next || !outputs || outputs->next) {
        set_err("filtergraph must have exactly one input and one output: %s", shown);
        return -1;
    }
    const char* src_name = "abuffer";
    const AVFilter* src_filter = avfilter_get_by_name(src_name);
    AVFilterContext* src = nullptr;
    if (!src_filter ||
        avfilter_graph_create_filter(&src, src_filter, "src", src_args, nullptr, graph.get()) <
            0) {
        set_err("cannot create %s", src_name);
        return -1;
    }
    AVFilterContext* sink = nullptr;
    if (avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "snk", nullptr,
                                     nullptr, graph.get()) < 0) {
        set_err("cannot create abuffersink");
        return -1;
    }
    if (avfilter_link(src, 0, inputs->filter_ctx, inputs->pad_idx) < 0) {
        set_err("link source failed");
        return -1;
    }
    if (avfilter_link(outputs->filter_ctx, outputs->pad_idx, sink, 0) < 0) {
        set_err("link sink failed");
        return -1;
    }
    // The in/out lists are no longer needed once both links exist, and are freed before
    // configuring.
    inputs.reset();
    outputs.reset();
    if (avfilter_graph_config(graph.get(), nullptr) < 0) {
        set_err("filtergraph config failed: %s", shown);
        return -1;
    }
    frame_ptr frame(av_frame_alloc());
    if (!frame) {
        set_err("oom");
        return -1;
    }
    // Nothing reaches g until every step has worked; on failure the local owner frees the graph
    // together with src and sink, which belong to it.
    g->graph = std::move(graph);
    g->src = src;
    g->sink = sink;
    g->frame = std::move(frame);
    g->debug = debug_on();
    return 0;
}

// Must run before graph_build: it zeroes *g, which graph_build does not. For 48000 Hz stereo the
// args read "sample_rate=48000:channel_layout=stereo:sample_fmt=flt:time_base=1/48000", so a pts
// counts frames.
void source_args(graph_context* g, int sample_rate, int channels, char* args, size_t size) {
    *g = graph_context{};
    char layout[64];
    layout_word(channels, layout, sizeof layout);
    std::snprintf(args, size, "sample_rate=%d:channel_layout=%s:sample_fmt=flt:time_base=1/%d",
                  sample_rate, layout, sample_rate);
    g->sample_rate = sample_rate;
    g->channels = channels;
}

int graph_setup(graph_context* g, const char* chain, int sample_rate, int channels) {
    char args[300];
    source_args(g, sample_rate, channels, args, sizeof args);
    return graph_build(g, chain, args);
}

// Converts one output frame and hands it to the sink, past the delay.
static int deliver_frame(graph_context* g, const AVFrame* f) {
    // With no sink_fn the frames are only counted, and never converted.
    int64_t n = f->nb_samples;
    if (!g->sink_fn) {
        g->out_frames += n;
        return 0;
    }
    int count = f->ch_layout.nb_channels;
    // A frame's own channel count is used when it lies in 1..8, else the graph's input count.
    int channels = (count >= 1 && count <= 8) ? count : g->channels;
    if (n > g->scratch_cap && pcm_reserve(&g->scratch, &g->scratch_cap, n, channels) != 0)
        return -1;
    if (frame_to_flt(f, channels, g->scratch.get()) != 0) {
        set_err("unsupported filter output format %d", f->format);
        return -1;
    }
    call_scope* call = running_call();
    // The relaxed load skips the exchange once logged; the exchange lets only one caller print the
    // first-output line.
    if (call && call->cfg.debug_frames && !call->first_out_logged.load(std::memory_order_relaxed) &&
        !call->first_out_logged.exchange(true))
        std::fprintf(stderr, "[AE] first out fmt=%d och=%d nf=%lld sr=%d\n", f->format, channels,
                     static_cast<long long>(n), f->sample_rate);
    g->out_frames += n;
    return g->sink_fn(g->sink_ctx, g->scratch.get(), n);
}

// Takes every frame the sink has ready. Anything but a frame ends the drain.
// The first `delay` frames of output are dropped here.
int drain_sink(graph_context* g) {
    AVFrame* f = g->frame.get();
    int got;
    // Any nonzero return ends the loop and is judged after it.
    while ((got = av_buffersink_get_frame(g->sink, f)) == 0) {
        int rc = 0;
        // With a later stage the frame is handed on whole: its reference moves into a new frame,
        // leaving f empty for the next get, and neither metadata, delay nor sink are applied here.
        if (g->next) {
            // On to the next stage's thread.
            frame_ptr moved(av_frame_alloc());
            if (!moved) {
                av_frame_unref(f);
                set_err("oom");
                return -1;
            }
            av_frame_move_ref(moved.get(), f);
            if (!queue_push(&g->next->in, std::move(moved))) {
                g->stopped = true;
                set_err("filter stage stopped");
                return -1;
            }
            continue;
        }
        if (g->meta_fn && f->metadata) g->meta_fn(g->meta_ctx, f->metadata);
        // With delay 100 and nothing dropped, a 4096-frame output loses 100 and its last 3996 are
        // delivered; a 60-frame output is dropped whole and nothing is delivered.
        if (g->dropped < g->delay) {
            // The delay itself stays: graph_finish pushes that much silence.
            int64_t left = g->delay - g->dropped;
            int64_t drop = f->nb_samples < left ? f->nb_samples : left;
            g->dropped += drop;
            if (drop < f->nb_samples) {
                // Keep the frame's tail: shift its samples down.
                int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
                int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
                int ch = f->ch_layout.nb_channels;
                int64_t keep = f->nb_samples - drop;
                // Planar formats shift each channel's plane by drop*bps bytes; interleaved ones
                // shift the single plane by drop*bps*ch bytes.
                if (planar) {
                    for (int c = 0; c < ch; c++)
                        std::memmove(f->extended_data[c], f->extended_data[c] + drop * bps,
                                     static_cast<size_t>(keep * bps));
                } else {
                    std::memmove(f->data[0], f->data[0] + drop * bps * ch,
                                 static_cast<size_t>(keep * bps * ch));
                }
                f->nb_samples = static_cast<int>(keep);
                rc = deliver_frame(g, f);
            }
        } else {
            rc = deliver_frame(g, f);
        }
        // Unreferenced before rc is checked, so an error still leaves the work frame empty.
        av_frame_unref(f);
        if (rc != 0) return -1;
    }
    // Anything but "wants input" or "drained" (a filter out of memory) would
    // otherwise cut the audio short without a word.
    if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) {
        char text[64];
        av_strerror(got, text, sizeof text);
        set_err("buffersink: %s", text);
        return -1;
    }
    return 0;
}

// Sends n staged (or silent, with pcm == nullptr) frames into the graph.
static int send_chunk(graph_context* g, const float* pcm, int64_t n) {
    char text[64];
    AVFrame* f = g->frame.get();
    // Clears what the previous chunk left before the fields are set anew.
    av_frame_unref(f);
    f->nb_samples = static_cast<int>(n);
    f->format = AV_SAMPLE_FMT_FLT;
    f->sample_rate = g->sample_rate;
    av_channel_layout_default(&f->ch_layout, g->channels);
    // pts is the count of frames sent so far, silence included, in the 1/sample_rate time base.
    f->pts = g->in_frames;
    int rc = av_frame_get_buffer(f, 0);
    if (rc < 0) {
        av_strerror(rc, text, sizeof text);
        set_err("frame alloc: %s", text);
        return -1;
    }
    // Interleaved float keeps every channel in data[0]: 4096 frames of stereo are 4096*2*4 = 32768
    // bytes.
    const size_t bytes = static_cast<size_t>(n) * g->channels * sizeof(float);
    if (pcm)
        std::memcpy(f->data[0], pcm, bytes);
    else
        std::memset(f->data[0], 0, bytes);
    g->in_frames += n;
    if (g->debug)
        std::fprintf(stderr, "[AE] add frame fmt=%d sr=%d ch=%lld nf=%lld\n", f->format,
                     f->sample_rate, static_cast<long long>(g->channels),
                     static_cast<long long>(n));
    rc = av_buffersrc_add_frame(g->src, f);
    if (rc < 0) {
        // On failure the frame's buffer is released here so the work frame is empty again.
        av_frame_unref(f);
        av_strerror(rc, text, sizeof text);
        set_err("buffersrc add: %s", text);
        return -1;
    }
    // Draining after every send keeps output from piling up inside the graph.
    return drain_sink(g);
}

static int push_frames(graph_context* g, const float* in, int64_t frames) {
    const int ch = g->channels;
    int64_t room = 0;
    // The staging buffer is allocated once, for one chunk; room is not kept.
    if (!g->staging && pcm_reserve(&g->staging, &room, GRAPH_CHUNK, ch) != 0) return -1;
    while (frames > 0) {
        // Whole chunks straight from the caller's block, the rest staged.
        if (g->staged == 0 && frames >= GRAPH_CHUNK) {
            if (send_chunk(g, in, GRAPH_CHUNK) != 0) return -1;
            in += GRAPH_CHUNK * ch;
            frames -= GRAPH_CHUNK;
            continue;
        }
        // With 1000 staged and 5000 given, n is 3096 and completes a chunk; the next pass stages
        // the other 1904.
        int64_t n = GRAPH_CHUNK - g->staged < frames ? GRAPH_CHUNK - g->staged : frames;
        std::memcpy(g->staging.get() + g->staged * ch, in, static_cast<size_t>(n) * ch * sizeof(float));
        g->staged += n;
        in += n * ch;
        frames -= n;
        if (g->staged == GRAPH_CHUNK) {
            // Reset before sending, so a failed send does not leave a full chunk staged.
            g->staged = 0;
            if (send_chunk(g, g->staging.get(), GRAPH_CHUNK) != 0) return -1;
        }
    }
    return 0;
}

int graph_push(graph_context* g, const float* in, int64_t frames) {
    // A failure in starting stages or pushing returns whatever fail_stages gives.
    if (start_stages(g) != 0 || push_frames(g, in, frames) != 0) return fail_stages(g);
    return 0;
}

// Lets a decoder or another graph feed this graph directly as its sink.
int graph_sink(void* g, const float* pcm, int64_t frames) {
    return graph_push(static_cast<graph_context*>(g), pcm, frames);
}

static int finish_frames(graph_context* g) {
    // The tail chunk may be shorter than GRAPH_CHUNK.
    if (g->staged > 0) {
        int64_t n = g->staged;
        g->staged = 0;
        if (send_chunk(g, g->staging.get(), n) != 0) return -1;
    }
    // A delay of 5000 frames goes in as 4096 then 904 frames of silence.
    for (int64_t pad = g->delay; pad > 0;) {
        int64_t n = pad < GRAPH_CHUNK ? pad : GRAPH_CHUNK;
        if (send_chunk(g, nullptr, n) != 0) return -1;
        pad -= n;
    }
    char text[64];
    // A null frame marks end of stream so the filters give up what they hold; the last drain takes
    // it.
    int rc = av_buffersrc_add_frame(g->src, nullptr);
    if (rc < 0) {
        av_strerror(rc, text, sizeof text);
        set_err("buffersrc flush: %s", text);
        return -1;
    }
    return drain_sink(g);
}

int graph_finish(graph_context* g) {
    if (start_stages(g) != 0 || finish_frames(g) != 0) return fail_stages(g);
    // Closing the queue lets the next stage see the end; after the join the count comes from the
    // last stage, since this graph only forwarded its frames.
    if (g->next) {
        queue_close(&g->next->in);
        if (join_stages(g) != 0) return -1;
        g->out_frames = last_stage(g)->out_frames;
    }
    // An empty result is an error unless may_be_empty was set.
    if (g->out_frames <= 0 && !g->may_be_empty) {
        set_err("filtergraph produced no output");
        return -1;
    }
    return 0;
}

void graph_release(graph_context* g) {
    // Stages first: their threads still read this graph's frames.
    g->next.reset();
    g->frame.reset();
    g->graph.reset();
    *g = graph_context{};
}

int run_chain(const char* chain, const float* pcm, int64_t frames, int sample_rate,
              int channels, pcm_vector* out) {
    graph_context g;
    if (graph_setup(&g, chain, sample_rate, channels) != 0) return -1;
    // The output's channel count is the sink's.
    AVChannelLayout layout{};
    out->channels = channels;
    // The sink's layout is only available because the graph was configured in graph_setup; counts
    // outside 1..8 keep the input count.
    if (av_buffersink_get_ch_layout(last_stage(&g)->sink, &layout) >= 0 &&
        layout.nb_channels >= 1 && layout.nb_channels <= 8)
        out->channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    g.sink_fn = pcm_vector_add;
    g.sink_ctx = out;
    // With no frames the push is skipped; graph_finish still flushes, and fails with "filtergraph
    // produced no output" since may_be_empty stays false here.
    int rc = frames > 0 ? graph_push(&g, pcm, frames) : 0;
    if (rc == 0) rc = graph_finish(&g);
    // Released on success and failure alike, after graph_finish has joined any stages.
    graph_release(&g);
    return rc;
}
