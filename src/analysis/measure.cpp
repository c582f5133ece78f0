#include "analysis/measure.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/log_capture.h"
#include "base/error.h"

extern "C" {
#include <libavutil/dict.h>
}

// framelog=verbose keeps ebur128's ten lines a second out of the capture,
// so an hour-long recording measures like a short one.
const char* const MEASURE_CHAIN = "ebur128=peak=true:framelog=verbose,astats=metadata=0";
const char* const MEASURE_LEVEL_CHAIN = "ebur128=peak=true:framelog=verbose:metadata=1";
// The limiter search's meter: the true peak costs more than the rest of it.
static const char* const MEASURE_GAIN_CHAIN = "ebur128=framelog=verbose:metadata=1";

// The meter's running figures: those of the last frame are the whole
// signal's.
static void read_meta(void* ctx, const AVDictionary* meta) {
    meter_meta* m = static_cast<meter_meta*>(ctx);
    if (const AVDictionaryEntry* e = av_dict_get(meta, "lavfi.r128.I", nullptr, 0))
        m->integrated = std::strtod(e->value, nullptr);
    if (const AVDictionaryEntry* e = av_dict_get(meta, "lavfi.r128.LRA", nullptr, 0))
        m->lra = std::strtod(e->value, nullptr);
}

// The fine figures, where the meter gave finite ones.
static void add_fine(const meter_meta& m, loudness_stats* out) {
    if (std::isfinite(m.integrated)) out->integrated_fine = m.integrated;
    if (std::isfinite(m.lra)) out->lra_fine = m.lra;
}

// Last occurrence of needle in text, searching again `step` past each hit
// (never past the end of the text).
static const char* find_last(const char* text, const char* needle, size_t step) {
    const char* last = nullptr;
    for (const char* p = std::strstr(text, needle); p; p = std::strstr(p + strnlen(p, step), needle))
        last = p;
    return last;
}

int parse_measurement(const char* text, loudness_stats* out) {
    *out = loudness_stats{};
    const char* summary = find_last(text, "Summary:", 1);
    if (summary) {
        const char* integrated = std::strstr(summary, "Integrated loudness");
        const char* range = std::strstr(summary, "Loudness range");
        const char* peak = std::strstr(summary, "True peak");
        parse_label(integrated, "I:", &out->integrated);
        parse_label(integrated, "Threshold:", &out->threshold);
        parse_label(range, "LRA:", &out->lra);
        parse_label(peak, "Peak:", &out->true_peak);

        const char* floor = find_last(text, "Noise floor dB", 16);
        if (floor) {
            // Past the label, its colon and a blank, but never past the text.
            size_t rest = std::strlen(floor);
            const char* p = floor + (rest < 16 ? rest : 16);
            while (*p == ' ' || *p == '\t') p++;
            out->noise_floor = std::strtod(p, nullptr);
        }
        if (!(out->integrated < -900.0)) return 0;
        if (debug_on()) std::fprintf(stderr, "[AE] no I: in log (first 400): %.*s\n", 400, text);
    }
    if (debug_on()) std::fprintf(stderr, "[AE] parse failed\n");
    return -1;
}

// The meters' text: the parser reads the summary and the noise floor
// wherever they are.
static int parse_text(const std::string& text, loudness_stats* out) {
    log_capture_store(text.data(), text.size());
    if (debug_on()) {
        write_log_file("ae_debug_log.txt");
        std::fprintf(stderr, "[AE] logpos=%zu\n", log_capture_size());
    }
    return parse_measurement(log_capture_text(), out);
}

// ---------------------------------------------------------------- streams

// Drives one measuring graph from a queue under this thread's capture.
static int run_from_queue(const char* chain, block_queue* q, int rate, int channels,
                          std::string* text, meter_meta* meta) {
    cancel_at_exit<block_ptr> stop_producer{q};
    graph_context g;
    int rc = 0;
    block_ptr b;
    try {
        log_capture_begin();
        rc = graph_setup(&g, chain, rate, channels);
        if (meta) {
            g.meta_fn = read_meta;
            g.meta_ctx = meta;
        }
        while (rc == 0 && queue_pop(q, &b)) rc = graph_push(&g, b->samples.data(), b->frames);
    } catch (...) {
        log_capture_end();
        throw;
    }
    if (rc == 0 && queue_cancelled(q)) {
        set_err("measurement cancelled");
        rc = -1;
    }
    if (rc == 0) rc = graph_finish(&g);
    // The reports come while the graph is freed.
    graph_release(&g);
    log_capture_end();
    if (rc != 0) return -1;
    text->assign(log_capture_text(), log_capture_size());
    return 0;
}

// On one thread several meters run at once (the input's, the kept
// samples', the written file's), and the capture is the thread's: each
// meter captures only around its own graph's calls and keeps its text.
template <typename Fn>
static int captured(measure_stream* m, Fn fn) {
    log_capture_begin();
    int rc;
    try {
        rc = fn();
    } catch (...) {
        log_capture_end();
        throw;
    }
    m->text.append(log_capture_text(), log_capture_size());
    log_capture_end();
    return rc;
}

measure_stream::~measure_stream() {
    queue_cancel(&queue);
    if (thread.thread.joinable()) thread.thread.join();
    if (here) captured(this, [this] {
        graph_release(&graph);
        return 0;
    });
}

int measure_stream_start(measure_stream* m, int sample_rate, int channels, const settings& cfg,
                         measure_kind kind) {
    m->kind = kind;
    m->channels = channels;
    // Loudness alone, or with the true peak, read from the meter's metadata
    // too; else the meter and the statistics.
    const bool one = kind != measure_kind::full;
    const char* chain = !one                        ? MEASURE_CHAIN
                        : kind == measure_kind::level ? MEASURE_LEVEL_CHAIN
                                                      : MEASURE_GAIN_CHAIN;
    meter_meta* meta = one ? &m->meta : nullptr;
    if (!threads_enabled(cfg)) {
        m->here = true;
        if (captured(m, [&] { return graph_setup(&m->graph, chain, sample_rate, channels); }) !=
            0)
            return -1;
        if (meta) {
            m->graph.meta_fn = read_meta;
            m->graph.meta_ctx = meta;
        }
        return 0;
    }
    block_queue* q = &m->queue;
    std::string* text = &m->text;
    if (worker_start(&m->thread, [=] {
            return run_from_queue(chain, q, sample_rate, channels, text, meta);
        }) != 0)
        return -1;
    m->started = true;
    return 0;
}

// Frames gathered before a block crosses to the worker: each crossing
// costs a wake-up.
constexpr int64_t GATHER_FRAMES = 4 * GRAPH_CHUNK;

static bool send_gathered(measure_stream* m) {
    if (m->gathered_frames == 0) return true;
    auto b = std::make_shared<pcm_block>();
    b->samples.swap(m->gathered);
    b->frames = m->gathered_frames;
    m->gathered_frames = 0;
    m->gathered.reserve(static_cast<size_t>(GATHER_FRAMES) * m->channels);
    return queue_push(&m->queue, block_ptr(std::move(b)));
}

bool measure_stream_push(measure_stream* m, const block_ptr& block) {
    if (m->here) return measure_stream_push(m, block->samples.data(), block->frames);
    return send_gathered(m) && queue_push(&m->queue, block);
}

bool measure_stream_push(measure_stream* m, const float* pcm, int64_t frames) {
    if (m->here) return captured(m, [&] { return graph_push(&m->graph, pcm, frames); }) == 0;
    if (frames >= GATHER_FRAMES && m->gathered_frames == 0)
        return queue_push(&m->queue, make_block(pcm, frames, m->channels));
    m->gathered.insert(m->gathered.end(), pcm, pcm + frames * m->channels);
    m->gathered_frames += frames;
    return m->gathered_frames < GATHER_FRAMES || send_gathered(m);
}

int measure_stream_finish(measure_stream* m, loudness_stats* out) {
    int rc = 0;
    if (m->here) {
        rc = captured(m, [m] {
            int finished = graph_finish(&m->graph);
            // The reports come while the graph is freed.
            graph_release(&m->graph);
            return finished;
        });
        m->here = false;
    } else {
        if (!send_gathered(m)) rc = -1;
        queue_close(&m->queue);
        if (m->started && worker_join(&m->thread) != 0) rc = -1;
        m->started = false;
    }
    if (rc != 0 || parse_text(m->text, out) != 0) return -1;
    if (m->kind != measure_kind::full) add_fine(m->meta, out);
    return 0;
}

int measure_pcm(const float* pcm, int64_t frames, int sample_rate, int channels,
                const settings& cfg, loudness_stats* out, measure_kind kind) {
    measure_stream m;
    if (measure_stream_start(&m, sample_rate, channels, cfg, kind) != 0) return -1;
    if (frames > 0 && !measure_stream_push(&m, pcm, frames)) return -1;
    return measure_stream_finish(&m, out);
}

int meter_sink_start(meter_sink* m, int sample_rate, int channels, const settings& cfg,
                     measure_kind kind) {
    m->ok = measure_stream_start(&m->stream, sample_rate, channels, cfg, kind) == 0;
    if (!m->ok) m->why = g_err;
    clear_err();  // the meter's failure is the measurement's, told at its end
    return 0;
}

int meter_sink_push(void* ctx, const float* pcm, int64_t frames) {
    meter_sink* m = static_cast<meter_sink*>(ctx);
    if (m->ok && !measure_stream_push(&m->stream, pcm, frames)) {
        m->ok = false;
        m->why = g_err;
    }
    return 0;
}

int meter_sink_finish(meter_sink* m, loudness_stats* out, const char* failure) {
    clear_err();
    if (m->ok && measure_stream_finish(&m->stream, out) == 0) return 0;
    if (m->ok && g_err[0]) m->why = g_err;
    m->ok = false;
    set_err("%s", m->why.empty() ? failure : m->why.c_str());
    return -1;
}

// ---------------------------------------------------------------- decoding

namespace {
struct decoded_feed {
    measure_stream* stream = nullptr;
    bool failed = false;  // the measurement, not the decoding
};

int feed_measure(void* ctx, const float* pcm, int64_t frames) {
    decoded_feed* f = static_cast<decoded_feed*>(ctx);
    if (measure_stream_push(f->stream, pcm, frames)) return 0;
    f->failed = true;
    set_err("measurement failed");
    return -1;
}
}  // namespace

int measure_decoded(decoder_state* dec, const settings& cfg, loudness_stats* out,
                    measure_kind kind) {
    measure_stream m;
    if (measure_stream_start(&m, dec->sample_rate, dec->channels, cfg, kind) != 0)
        return MEASURE_FAILED;
    decoded_feed f;
    f.stream = &m;
    int64_t frames = 0;
    // On failure the stream's meters are cancelled as it goes.
    if (decode_each(dec, feed_measure, &f, &frames) != 0) return f.failed ? MEASURE_FAILED : -1;
    return measure_stream_finish(&m, out) == 0 ? 0 : MEASURE_FAILED;
}
