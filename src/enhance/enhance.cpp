#include "enhance/enhance.h"

#include <cstdio>
#include <cstring>

#include "analysis/measure.h"
#include "base/error.h"
#include "engine/decoder.h"
#include "engine/pass.h"
#include "engine/progress.h"
#include "enhance/denoise.h"
#include "enhance/level.h"
#include "enhance/work.h"
#include "platform/fs.h"

namespace {

// Releases this thread's denoiser however the call ends.
struct denoiser_release {
    ~denoiser_release() { release_denoiser(); }
};

// The first pass: the input decoded once, through the denoiser and the
// pieces before the leveller, into their meters and the store the later
// passes play. The peak gain is a plain gain after the pieces: it is
// applied as the store plays, once the peak it goes by is known.
struct first_pass {
    const enhance_options& opt;
    const settings& cfg;
    decoder_state dec;
    int rate = 0;
    int channels = 0;
    bool denoise = false;
    bool pieces = false;   // filters stand before the leveller (the peak gain aside)
    bool mid_meter = false;  // the peak gain needs the denoiser's output measured
    bool kept_measured = false;
    meter_sink before, mid, kept_meter;
    denoise_stream_ptr denoiser;
    graph_context chain;
    sample_store kept;
    pcm_tee decoded, denoised, chained;
    progress_counter counted;
    int64_t frames = 0;
    first_pass(const enhance_options& o, const settings& c) : opt(o), cfg(c) {}
    ~first_pass() { graph_release(&chain); }
};

// The options without the peak gain: the filters that run in the first pass.
enhance_options without_peak_gain(const enhance_options& opt) {
    enhance_options o = opt;
    o.normalize_peak = false;
    return o;
}

// Wires decoder -> [denoiser] -> [pieces] -> store, with the meters on the
// way: before on the decoded samples, mid on the denoiser's output when
// the peak gain needs it, and the leveller's on what is kept. applied: the
// pieces' entries.
int wire(first_pass& p, applied_list* applied) {
    const int rate = p.rate, ch = p.channels;
    char chain[CHAIN_SIZE] = "";
    compose_chain(without_peak_gain(p.opt), 0.0, chain, sizeof chain, applied);
    p.pieces = chain[0] != '\0';
    p.denoise = p.opt.denoise >= 1;
    const bool staged = p.denoise || p.pieces;
    // Without stages the decoder gives the kept samples again when the
    // store would have to spill.
    store_init(&p.kept, ch, p.cfg.max_decoded_mb, !staged);
    meter_sink_start(&p.before, rate, ch, p.cfg, measure_kind::level);
    tee_add(&p.decoded, {meter_sink_push, &p.before});
    tee_add(&p.chained, {store_push, &p.kept});
    p.mid_meter = p.denoise && p.pieces && p.opt.normalize_peak;
    // The leveller goes by the kept samples' figures, and so does the peak
    // gain when nothing but the denoiser stands before it.
    p.kept_measured = staged && (p.opt.loudnorm || (p.opt.normalize_peak && !p.mid_meter));
    if (p.kept_measured) {
        meter_sink_start(&p.kept_meter, rate, ch, p.cfg, measure_kind::level);
        tee_add(&p.chained, {meter_sink_push, &p.kept_meter});
    }
    pcm_sink into_chain{tee_push, &p.chained};
    if (p.pieces) {
        int64_t delay = 0;
        if (chain_delay(p.opt, rate, ch, &delay) != 0) return -1;
        if (debug_on()) std::fprintf(stderr, "[AE] chain: %s\n", chain);
        if (graph_setup(&p.chain, chain, rate, ch) != 0) {
            set_err("filter chain failed: %s", g_err);
            return -1;
        }
        p.chain.delay = delay;
        p.chain.sink_fn = tee_push;
        p.chain.sink_ctx = &p.chained;
        into_chain = {graph_sink, &p.chain};
    }
    if (p.denoise) {
        if (p.mid_meter) {
            meter_sink_start(&p.mid, rate, ch, p.cfg, measure_kind::level);
            tee_add(&p.denoised, {meter_sink_push, &p.mid});
        }
        tee_add(&p.denoised, into_chain);
        if (denoise_start(&p.denoiser, rate, ch, p.opt.denoise, {tee_push, &p.denoised}) != 0)
            return -1;
        tee_add(&p.decoded, {denoise_push, p.denoiser.get()});
    } else {
        tee_add(&p.decoded, into_chain);
    }
    return 0;
}

// Counts the first pass's work as the decoder gives it, against what the
// whole file is expected to cost until the leveller's plan is known.
void count_work(first_pass& p, const char* out_path) {
    job_progress* job = p.cfg.progress;
    if (!job) return;
    const int meters = 1 + p.mid_meter + p.kept_measured;
    p.counted = {job, first_pass_cost(p.denoise, chain_cost(without_peak_gain(p.opt)), meters)};
    tee_add(&p.decoded, {progress_count, &p.counted});
    // An input that does not say how long it is counts as a minute.
    const double seconds = p.dec.duration_s > 0.0 ? p.dec.duration_s : 60.0;
    progress_expect(job, seconds * p.rate *
                             (p.counted.per_frame + expected_level_cost(out_path, p.opt.loudnorm)));
}

int run_first_pass(first_pass& p) {
    if (decode_each(&p.dec, tee_push, &p.decoded, &p.frames) != 0) return -1;
    if (p.denoiser && denoise_finish(p.denoiser.get()) != 0) return -1;
    if (p.pieces && graph_finish(&p.chain) != 0) {
        set_err("filter chain failed: %s", g_err);
        return -1;
    }
    graph_release(&p.chain);
    return 0;
}

// The peak gain: the true peak of what the pieces are given to -0.1 dBTP.
// Silence has no peak to lift.
double peak_gain(double peak_db) {
    if (figure_missing(peak_db)) return 0.0;
    const double gain = -0.1 - peak_db;
    return gain < -60.0 ? -60.0 : gain;
}

}  // namespace

int enhance_prepare(const char* in_path, const char* out_path, const char* options,
                    enhance_options* opt) {
    if (check_input_file(in_path) != 0) return -1;
    // Never replace a recording by its own result.
    if (fs_same_file(in_path, out_path)) {
        set_err("output path is the input file: %s", out_path);
        return -1;
    }
    return parse_options(options, opt);
}

int enhance_run(const char* in_path, const char* out_path, const enhance_options& opt,
                const settings& cfg, enhance_result* r) {
    denoiser_release release;
    first_pass p(opt, cfg);
    if (decode_open(&p.dec, in_path) != 0) return -1;
    p.rate = p.dec.sample_rate;
    p.channels = p.dec.channels;
    r->duration_s = p.dec.duration_s;
    applied_list pieces;
    if (wire(p, &pieces) != 0) return -1;
    count_work(p, out_path);
    if (run_first_pass(p) != 0) return -1;
    // Only the demuxer is needed from here on, for the tags it carries over.
    p.dec.frame.reset();
    p.dec.dec.reset();
    if (meter_sink_finish(&p.before, &r->before, "before-measure failed") != 0) return -1;
    loudness_stats mid = r->before, kept = r->before;
    if (p.mid_meter && meter_sink_finish(&p.mid, &mid, "mid-measure failed") != 0) return -1;
    if (p.kept_measured &&
        meter_sink_finish(&p.kept_meter, &kept, "level measurement failed") != 0)
        return -1;
    if (p.denoise && !p.mid_meter) mid = kept;

    level_job job;
    job.src = {&p.kept, in_path, p.rate, p.channels, p.frames};
    job.loudnorm = opt.loudnorm;
    job.target = opt.target_lufs;
    job.out_path = out_path;
    job.tags_from = p.dec.fmt.get();
    job.m = kept;
    if (opt.normalize_peak) {
        job.pre_gain_db = peak_gain(mid.true_peak);
        shift_level(&job.m, job.pre_gain_db);
    }
    // The answer's list: denoise, loudnorm, then the pieces in chain order.
    if (p.denoise) applied_add(&r->applied, "denoise");
    if (opt.loudnorm) applied_add(&r->applied, "loudnorm");
    for (int i = 0; i < pieces.count; i++) applied_add(&r->applied, pieces.names[i]);
    if (opt.normalize_peak) applied_add(&r->applied, "normalize_peak");

    level_outcome out;
    if (level_write(job, cfg, &out) != 0) return -1;
    r->after = r->before;
    if (out.measured)
        r->after = out.after;
    else if (!figure_missing(out.levelled.integrated))
        r->after = out.levelled;
    // The after-measure is no failure of the call: forget what it left.
    clear_err();
    r->size_bytes = fs_file_size(out_path);
    return 0;
}
