#include "enhance/level.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "analysis/measure.h"
#include "base/error.h"
#include "engine/progress.h"
#include "enhance/align.h"
#include "enhance/output.h"
#include "enhance/work.h"

bool level_is_linear(double target, const loudness_stats& m, double* gain_db) {
    *gain_db = 0.0;
    const double i = m.integrated_fine, lra = m.lra_fine;
    // Silence, or less than one 400 ms block, has no level to set.
    if (!std::isfinite(i) || i < -70.0 || !std::isfinite(m.true_peak) ||
        figure_missing(m.true_peak) || !std::isfinite(lra) || lra < 0.0)
        return false;
    *gain_db = loudnorm_target(target) - i;
    return m.true_peak + *gain_db <= LEVEL_CEILING_DB && lra <= LEVEL_RANGE_LU;
}

void shift_level(loudness_stats* m, double gain_db) {
    m->integrated += gain_db;
    m->integrated_fine += gain_db;
    m->threshold += gain_db;
    m->true_peak += gain_db;
}

namespace {

// Tells the progress what is left of the file's work: per_frame units for
// every frame of src.
void expect_left(const settings& cfg, const replay_source& src, double per_frame) {
    if (cfg.progress) progress_expect(cfg.progress, static_cast<double>(src.frames) * per_frame);
}

bool loud(const loudness_stats& m) {
    return std::isfinite(m.integrated_fine) && m.integrated_fine >= -70.0;
}

bool measured(const loudness_stats& m) {
    return loud(m) && std::isfinite(m.true_peak) && !figure_missing(m.true_peak);
}

// How far the samples are from where they should land.
double miss_of(double target, const loudness_stats& m) {
    return loudnorm_target(target) + LAND_AIM_LU - m.integrated_fine;
}

// The pass that writes the file: a source and what is done to it.
struct final_pass {
    replay_source src;
    pass_plan plan;
};

// Runs a pass into a meter (and also, when given); *out: its figures.
int measure_pass(const replay_source& src, const pass_plan& plan, const settings& cfg,
                 measure_kind kind, loudness_stats* out, pcm_sink also = {}) {
    meter_sink m;
    meter_sink_start(&m, src.rate, src.channels, cfg, kind);
    clear_err();
    if (run_pass(src, plan, cfg, {{meter_sink_push, &m}, also}) != 0) return -1;
    return meter_sink_finish(&m, out, "level measurement failed");
}

// The gain, then a true-peak limiter. Oversampled, the limiter runs at
// 192 kHz between two resamplers, as loudnorm's own does, so that it holds
// the peaks between the samples too. (Cut around the limiter, its resamplers
// beside it would cost a third more processor time for a tenth off the
// clock.) At the input's rate it costs a fifth as much, and what it takes
// from the loudness is within a hundredth of a LU of the oversampled one's:
// the peaks between samples are few and brief. The search runs there.
std::string limiter_chain(double gain_db, double ceiling_db, int rate, bool oversampled) {
    char text[200];
    const double limit = std::pow(10.0, ceiling_db / 20.0);
    if (oversampled)
        std::snprintf(text, sizeof text,
                      "volume=%.3fdB,aresample=192000,alimiter=limit=%.6f:attack=2:release=20:"
                      "level=false,aresample=%d",
                      gain_db, limit, rate);
    else
        std::snprintf(text, sizeof text,
                      "volume=%.3fdB,alimiter=limit=%.6f:attack=2:release=20:level=false",
                      gain_db, limit);
    return text;
}

// The share of a step into the limiter that stays, from the last two
// passes (gain, loudness), or first_slope before there are two. room: for
// the first step from a source whose peaks stand that far under the
// ceiling, 0 otherwise.
double limiter_slope(double g_prev, double i_prev, double g, double i, double first_slope,
                     double room) {
    const double rise = i - i_prev;
    double slope = std::fabs(g - g_prev) > 1e-6 ? rise / (g - g_prev) : first_slope;
    // From peaks under the ceiling, what the limiter takes grows about as
    // the cube of how far the gain drives them past it, so where the first
    // step ended the slope is below the step's average.
    const double over = g - room;
    if (room > 0.5 && over > 0.5) slope = 1.0 - 3.0 * (g - rise) / over;
    // A step into a change of sign, or a limiter that gives back less than a
    // third of a step, says more about the noise of the measure than about
    // the limiter.
    if (!(slope > 0.3)) slope = 0.3;
    return slope > 1.0 ? 1.0 : slope;
}

// What the search over the gain into the limiter works on, and the nearest
// pass it has seen.
struct limit_search {
    replay_source src;
    double pre_gain_db = 0.0;
    double target = 0.0;
    double ceiling_db = 0.0;
    double deepest = 0.0;  // the gain never drives the peaks further over the ceiling
    int passes = 0;
    bool found = false;
    double best_g = 0.0;
    loudness_stats best_m;
};

// Delay-compensated frames of the limiter at rate.
int limiter_delay(int rate, bool oversampled, int64_t* delay) {
    const std::string at_zero = limiter_chain(0.0, LEVEL_CEILING_DB, rate, oversampled);
    if (stage_delay(at_zero.c_str(), rate, 0.5, delay) != 0) return -1;
    if (*delay < 0) *delay = 0;
    return 0;
}

// The search, at the input's rate: the limiter takes back part of every
// step, so the step is corrected by the slope seen so far (secant),
// first_slope before there are two passes, from the source's loudness
// i_from. room: how far the source's peaks stand under the ceiling. It
// aims closer than the landing asks, so that the oversampled pass lands at
// once.
int search_gain(limit_search& s, double g, double i_from, double first_slope, double room,
                const settings& cfg) {
    pass_plan plan;
    plan.gain_db = s.pre_gain_db;
    plan.cost = search_pass_cost();
    if (limiter_delay(s.src.rate, false, &plan.delay) != 0) return -1;
    double g_prev = 0.0, i_prev = i_from, slope = first_slope;
    for (int pass = 0; pass < LIMIT_PASSES; pass++) {
        loudness_stats got;
        plan.chain = limiter_chain(g, s.ceiling_db, s.src.rate, false);
        if (measure_pass(s.src, plan, cfg, measure_kind::loudness, &got) != 0) return -1;
        s.passes++;
        if (debug_on())
            std::fprintf(stderr, "[AE] level: limiter at the input's rate %+.3f dB -> I=%.3f\n",
                         g, got.integrated_fine);
        const double miss = miss_of(s.target, got);
        if (loud(got) && (!s.found || std::fabs(miss) < std::fabs(miss_of(s.target, s.best_m)))) {
            s.found = true;
            s.best_m = got;
            s.best_g = g;
        }
        if (!loud(got) || std::fabs(miss) <= 0.3 * LAND_TOLERANCE_LU) break;
        slope = limiter_slope(g_prev, i_prev, g, got.integrated_fine, slope,
                              pass == 0 ? room : 0.0);
        const double next = std::fmin(g + miss / slope, s.deepest);
        if (std::fabs(next - g) < 0.005) break;
        g_prev = g;
        i_prev = got.integrated_fine;
        g = next;
    }
    return 0;
}

// Finds the gain into the limiter that lands src (measured m, after
// pre_gain_db) on the target at the input's rate; the file is written with
// it once, at 192 kHz. first_slope: the share of the first step expected
// to stay. The gain never drives the peaks more than LIMIT_DEPTH_DB over
// the ceiling.
int land(const replay_source& src, double pre_gain_db, double target, double ceiling_db,
         double first_slope, const settings& cfg, loudness_stats* m, level_report* report,
         final_pass* f) {
    limit_search s;
    s.src = src;
    s.pre_gain_db = pre_gain_db;
    s.target = target;
    s.ceiling_db = ceiling_db;
    s.deepest = ceiling_db - m->true_peak + LIMIT_DEPTH_DB;
    const double g0 = std::fmin(miss_of(target, *m) / first_slope, s.deepest);
    if (search_gain(s, g0, m->integrated_fine, first_slope, ceiling_db - m->true_peak, cfg) != 0)
        return -1;
    f->src = src;
    f->plan = pass_plan{};
    f->plan.gain_db = pre_gain_db;
    if (!s.found) return 0;  // nothing loud came out: it stays as it is
    f->plan.chain = limiter_chain(s.best_g, ceiling_db, src.rate, true);
    if (limiter_delay(src.rate, true, &f->plan.delay) != 0) return -1;
    report->limiter_passes = s.passes + 1;
    report->gain_db = s.best_g;
    report->deepest = s.best_g >= s.deepest - 0.01;
    *m = s.best_m;  // the limiter holds the peaks; the written file's are measured
    return 0;
}

// The dynamic pass's filters: loudnorm given the measured figures (it falls
// back to its dynamic mode by the rule above), back at the input's rate.
// With threads the resampler back runs beside it.
int dynamic_plan(double target, const loudness_stats& m, int rate, pass_plan* plan) {
    loudnorm_measured lm;
    lm.input_i = m.integrated_fine;
    lm.input_tp = m.true_peak;
    lm.input_lra = m.lra_fine;
    lm.input_thresh = or_floor(m.threshold);
    // loudnorm's dynamic mode multiplies by the offset on top of its own
    // gain; the workflow's offset is what its analysis pass missed by, which
    // no pass here has seen.
    lm.target_offset = 0.0;
    char piece[512];
    loudnorm_second_pass(piece, sizeof piece, target, lm);
    // It hands out its last seconds as one frame; a resampler fed that at
    // once would size its buffers for all of it (some 50 MB). Cut into
    // pieces it does not: the samples out of a filter do not depend on how
    // its input is cut.
    char back[80];
    std::snprintf(back, sizeof back, "asetnsamples=n=32768:p=0,aresample=%d", rate);
    plan->parts.middle = piece;
    plan->parts.tail = back;
    plan->parts.pivot = "loudnorm";
    // The target changes the gain, not the timing: one probe serves them all.
    char probe[200];
    loudnorm_dynamic(probe, sizeof probe, -14.0);
    char probe_chain[260];
    std::snprintf(probe_chain, sizeof probe_chain, "%s,aresample=%d", probe, rate);
    if (stage_delay(probe_chain, rate, 3.2, &plan->delay) != 0) return -1;
    if (plan->delay < 0) plan->delay = 0;
    if (debug_on()) std::fprintf(stderr, "[AE] level: dynamic pass %s,%s\n", piece, back);
    return 0;
}

// Where the levelling aims: the target, the ceiling it keeps the samples
// under, and how far under loudnorm's own ceiling a linear gain must leave
// them. A rewrite aims lower or louder by what the first file showed.
struct level_aim {
    double target = 0.0;
    double ceiling_db = 0.0;
    double linear_ceiling_db = LEVEL_CEILING_DB;
    int writes = 1;  // the writes the progress expects, this plan's included
};

// The dynamic pass's output, run once however often the plan is made.
struct dynamic_result {
    sample_store kept;
    bool done = false;
    loudness_stats m;
};

// Decides how job.src is levelled: the pass that writes the file, and the
// figures of what it writes.
int plan_level(const level_job& job, const level_aim& aim, const settings& cfg,
               dynamic_result* dyn, final_pass* f, loudness_stats* levelled,
               level_report* report) {
    const loudness_stats& m = job.m;
    *levelled = m;
    *report = level_report{};
    f->src = job.src;
    f->plan = pass_plan{};
    f->plan.gain_db = job.pre_gain_db;
    const double plain_write = aim.writes * write_pass_cost(job.out_path, false);
    const double limited = aim.writes * limited_level_cost(job.out_path);
    expect_left(cfg, job.src, plain_write);
    double gain = 0.0;
    if (!job.loudnorm || !measured(m)) return 0;  // silence passes as it is
    const bool linear = level_is_linear(aim.target, m, &gain);
    if (linear && m.true_peak + gain <= aim.linear_ceiling_db) {
        report->mode = "linear";
        report->gain_db = gain;
        f->plan.gain_db += gain;
        shift_level(levelled, gain);
        return 0;
    }
    // Only the peaks stand in the way: the gain, and a limiter that takes
    // them, level it without the dynamic pass's moving gain.
    if (m.lra_fine <= LEVEL_RANGE_LU && m.true_peak + gain - aim.ceiling_db <= PEAKS_ONLY_DB) {
        report->mode = "limited";
        expect_left(cfg, job.src, limited);
        return land(job.src, job.pre_gain_db, aim.target, aim.ceiling_db, 1.0, cfg, levelled,
                    report, f);
    }
    report->mode = "dynamic";
    if (!dyn->done) {
        expect_left(cfg, job.src, dynamic_pass_cost() + plain_write);
        pass_plan plan;
        plan.gain_db = job.pre_gain_db;
        plan.cost = dynamic_pass_cost();
        if (dynamic_plan(job.target, m, job.src.rate, &plan) != 0) return -1;
        store_init(&dyn->kept, job.src.channels, cfg.max_decoded_mb, false);
        if (measure_pass(job.src, plan, cfg, measure_kind::level, &dyn->m,
                         {store_push, &dyn->kept}) != 0)
            return -1;
        dyn->done = true;
    }
    *levelled = dyn->m;
    const replay_source kept{&dyn->kept, nullptr, job.src.rate, job.src.channels,
                             dyn->kept.frames};
    f->src = kept;
    f->plan = pass_plan{};
    if (!measured(*levelled)) return 0;
    const double miss = miss_of(aim.target, *levelled);
    if (std::fabs(miss) <= LAND_TOLERANCE_LU && levelled->true_peak <= aim.ceiling_db) return 0;
    // Room under the ceiling: a plain gain lands it.
    if (levelled->true_peak + miss <= aim.ceiling_db) {
        f->plan.gain_db = miss;
        report->gain_db = miss;
        shift_level(levelled, miss);
        return 0;
    }
    // The limiter takes back about a fifth of a step on what the dynamic
    // pass gives, whose peaks already stand at the ceiling.
    expect_left(cfg, job.src, limited);
    return land(kept, 0.0, aim.target, aim.ceiling_db, 0.8, cfg, levelled, report, f);
}

int write_file(const final_pass& f, const level_job& job, const settings& cfg,
               level_outcome* out) {
    output_stream_ptr o;
    const output_spec spec{f.src.rate, f.src.channels, job.tags_from};
    if (output_begin(&o, spec, job.out_path, cfg) != 0) return -1;
    pass_plan plan = f.plan;
    // Only the limiter's oversampled chain runs on the way out.
    plan.cost = write_pass_cost(job.out_path, !plan.chain.empty());
    if (run_pass(f.src, plan, cfg, {{output_push, o.get()}}) != 0) return -1;
    return output_finish(o.get(), &out->after, &out->measured);
}

// Whether a written file is written once more, and where that aims: with
// its true peak over the file ceiling, the samples' ceilings go down by
// what the encoder lifted their peaks (it lifts the next file's about as
// much); further than the tolerance from the target, the target moves by
// the miss (what the encoder took off, it takes off again). A limiter held
// at its deepest stays under the target on purpose.
bool aim_again(const level_job& job, const level_outcome& o, level_aim* aim) {
    const loudness_stats& a = o.after;
    if (!job.loudnorm || !o.measured || !loud(a) || std::strcmp(o.report.mode, "none") == 0)
        return false;
    bool again = false;
    if (a.true_peak > FILE_CEILING_DB) {
        // The limiter's passes meter loudness alone: its samples stand at
        // the ceiling.
        const double samples = figure_missing(o.levelled.true_peak)
                                   ? aim->ceiling_db
                                   : std::fmin(o.levelled.true_peak, aim->ceiling_db);
        const double ceiling = FILE_CEILING_DB - 0.1 - (a.true_peak - samples);
        aim->linear_ceiling_db = std::fmin(aim->linear_ceiling_db, ceiling);
        aim->ceiling_db = std::fmin(aim->ceiling_db, ceiling);
        again = true;
    }
    const double miss = loudnorm_target(job.target) - a.integrated_fine;
    if (std::fabs(miss) > FILE_TOLERANCE_LU && !(miss > 0.0 && o.report.deepest)) {
        aim->target += miss;
        again = true;
    }
    return again;
}

// Under AE_DEBUG: the figures the leveller went by and what it did, in the
// form of loudnorm's own report.
void write_report(const loudness_stats& m, const level_report& r) {
    FILE* f = std::fopen("ae_lnorm_log.txt", "w");
    if (!f) return;
    std::fprintf(f,
                 "{\n\t\"input_i\" : \"%.3f\",\n\t\"input_tp\" : \"%.1f\",\n"
                 "\t\"input_lra\" : \"%.3f\",\n\t\"input_thresh\" : \"%.1f\",\n"
                 "\t\"normalization_type\" : \"%s\",\n\t\"limiter_passes\" : \"%d\",\n"
                 "\t\"target_offset\" : \"%.3f\"\n}\n",
                 m.integrated_fine, m.true_peak, m.lra_fine, m.threshold, r.mode,
                 r.limiter_passes, r.gain_db);
    std::fclose(f);
}

}  // namespace

int level_write(const level_job& job, const settings& cfg, level_outcome* out) {
    const bool lossless = lossless_output(job.out_path);
    level_aim aim;
    aim.target = job.target;
    aim.ceiling_db = lossless ? LEVEL_CEILING_DB : LOSSY_CEILING_DB;
    aim.writes = job.loudnorm ? usual_writes(job.out_path) : 1;
    dynamic_result dyn;
    final_pass f;
    if (plan_level(job, aim, cfg, &dyn, &f, &out->levelled, &out->report) != 0) return -1;
    if (job.loudnorm && debug_on()) write_report(job.m, out->report);
    if (write_file(f, job, cfg, out) != 0) return -1;
    if (aim_again(job, *out, &aim)) {
        aim.writes = 1;
        if (debug_on())
            std::fprintf(stderr,
                         "[AE] level: written at I=%.2f, %.1f dBTP: again, aiming at %.2f "
                         "under %.2f dBTP\n",
                         out->after.integrated_fine, out->after.true_peak, aim.target,
                         aim.ceiling_db);
        if (plan_level(job, aim, cfg, &dyn, &f, &out->levelled, &out->report) != 0 ||
            write_file(f, job, cfg, out) != 0)
            return -1;
        out->report.rewritten = true;
    }
    if (debug_on())
        std::fprintf(stderr, "[AE] level: %s, gain %+.3f dB, %d limiter passes%s\n",
                     out->report.mode, out->report.gain_db, out->report.limiter_passes,
                     out->report.rewritten ? ", written twice" : "");
    return 0;
}
