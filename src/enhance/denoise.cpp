#include "enhance/denoise.h"

#include <rnnoise.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/error.h"
#include "engine/graph.h"

namespace {

constexpr int FRAME = 480;
constexpr int RATE = 48000;
constexpr int MAX_CHANNELS = 8;
constexpr float FROM_S16 = 0.000030517578125f;  // 2^-15
// RNNoise is trained on the 16-bit range; at +-1.0 it hardly touches noise.
constexpr float RN_IN = 32768.0f;
// Its output trails its input by two frames (measured on impulses, chirps
// and speech): frame k's output is the denoised frame k - LAG_FRAMES.
constexpr int LAG_FRAMES = 2;

thread_local DenoiseState* t_rn[MAX_CHANNELS] = {};

}  // namespace

const DenoiseState* denoiser_instance() { return t_rn[0]; }

void release_denoiser() {
    for (DenoiseState*& st : t_rn) {
        if (st) rnnoise_destroy(st);
        st = nullptr;
    }
}

namespace {

int create_instances(int channels) {
    for (int c = 0; c < channels; c++) {
        if (t_rn[c]) continue;
        t_rn[c] = rnnoise_create(nullptr);
        if (!t_rn[c]) {
            set_err("rnnoise_create failed");
            return -1;
        }
    }
    int size = rnnoise_get_frame_size();
    if (size != FRAME) {
        set_err("unexpected rnnoise frame size %d", size);
        release_denoiser();
        return -1;
    }
    return 0;
}

}  // namespace

// Resampled to RNNoise's rate when the input has another, mixed by level
// with the denoised signal frame by frame, resampled back and cut to the
// input's length.
struct denoise_stream {
    int rate = 0;
    int channels = 0;
    float mix = 0.0f;  // the denoised signal's share
    pcm_sink out;
    graph_context up;    // to 48 kHz (rate != 48 kHz)
    graph_context down;  // back to the input's rate
    bool resampled = false;
    std::vector<float> pending;  // 48 kHz frames not yet a whole frame
    std::vector<float> history;  // the last LAG_FRAMES whole frames as they came
    int64_t whole = 0;           // whole frames given to RNNoise
    int64_t calls = 0;           // frames given to RNNoise, silence included
    int64_t in_frames = 0;       // frames in, at the input's rate
    int64_t out_frames = 0;      // frames out, at the input's rate
    std::vector<float> in, den, mixed;
};

void denoise_stream_deleter::operator()(denoise_stream* d) const {
    graph_release(&d->up);
    graph_release(&d->down);
    delete d;
}

namespace {

// The last stop: never more frames than went in.
int emit(void* ctx, const float* pcm, int64_t frames) {
    denoise_stream* d = static_cast<denoise_stream*>(ctx);
    frames = std::min(frames, d->in_frames - d->out_frames);
    if (frames <= 0) return 0;
    d->out_frames += frames;
    return d->out.fn(d->out.ctx, pcm, frames);
}

int to_output(denoise_stream* d, const float* pcm, int64_t frames) {
    if (d->resampled) return graph_push(&d->down, pcm, frames);
    return emit(d, pcm, frames);
}

// One frame of every channel into RNNoise (interleaved; null for silence).
// Once the lag is filled, the frame it gives back goes out mixed with the
// oldest whole frame held. whole: the frame is one of the signal's whole
// frames, held until its denoised form comes back.
int process_frame(denoise_stream* d, const float* frame, bool whole) {
    const int ch = d->channels;
    for (int c = 0; c < ch; c++) {
        for (int i = 0; i < FRAME; i++) d->in[i] = frame ? frame[i * ch + c] * RN_IN : 0.0f;
        rnnoise_process_frame(t_rn[c], d->den.data() + c * FRAME, d->in.data());
    }
    const size_t frame_samples = static_cast<size_t>(FRAME) * ch;
    const bool out = d->calls++ >= LAG_FRAMES;
    if (out) {
        const float keep = 1.0f - d->mix;
        const float* x = d->history.data();
        for (int i = 0; i < FRAME; i++)
            for (int c = 0; c < ch; c++)
                d->mixed[i * ch + c] =
                    x[i * ch + c] * keep + d->den[c * FRAME + i] * FROM_S16 * d->mix;
        d->history.erase(d->history.begin(), d->history.begin() + frame_samples);
    }
    if (whole) d->history.insert(d->history.end(), frame, frame + frame_samples);
    return out ? to_output(d, d->mixed.data(), FRAME) : 0;
}

// A pcm_sink_fn at 48 kHz: whole frames into RNNoise as they complete.
int take_48k(void* ctx, const float* pcm, int64_t frames) {
    denoise_stream* d = static_cast<denoise_stream*>(ctx);
    const int ch = d->channels;
    const size_t frame_samples = static_cast<size_t>(FRAME) * ch;
    d->pending.insert(d->pending.end(), pcm, pcm + frames * ch);
    size_t at = 0;
    for (; d->pending.size() - at >= frame_samples; at += frame_samples) {
        if (process_frame(d, d->pending.data() + at, true) != 0) return -1;
        d->whole++;
    }
    d->pending.erase(d->pending.begin(), d->pending.begin() + at);
    return 0;
}

// The end of the 48 kHz signal: RNNoise gets the tail (padded with
// silence) and silence until the lag is out; the tail itself, shorter than
// a frame, goes out as it is.
int finish_48k(denoise_stream* d) {
    const int ch = d->channels;
    if (d->whole > 0) {
        std::vector<float> tail(static_cast<size_t>(FRAME) * ch, 0.0f);
        std::copy(d->pending.begin(), d->pending.end(), tail.begin());
        if (process_frame(d, tail.data(), false) != 0) return -1;
        for (int k = 1; k < LAG_FRAMES; k++)
            if (process_frame(d, nullptr, false) != 0) return -1;
    }
    const int64_t rest = static_cast<int64_t>(d->pending.size()) / ch;
    if (rest > 0 && to_output(d, d->pending.data(), rest) != 0) return -1;
    d->pending.clear();
    return 0;
}

}  // namespace

int denoise_start(denoise_stream_ptr* out, int sample_rate, int channels, int level,
                  pcm_sink sink) {
    if (channels < 1 || channels > MAX_CHANNELS || sample_rate < 1) {
        set_err("denoise produced no samples");
        return -1;
    }
    if (create_instances(channels) != 0) return -1;
    denoise_stream_ptr d(new denoise_stream);
    d->rate = sample_rate;
    d->channels = channels;
    d->mix = static_cast<float>(level) / 10.0f;
    d->out = sink;
    d->in.resize(FRAME);
    d->den.resize(static_cast<size_t>(FRAME) * channels);
    d->mixed.resize(static_cast<size_t>(FRAME) * channels);
    d->resampled = sample_rate != RATE;
    if (d->resampled) {
        char back[32];
        std::snprintf(back, sizeof back, "aresample=%d", sample_rate);
        if (graph_setup(&d->up, "aresample=48000", sample_rate, channels) != 0 ||
            graph_setup(&d->down, back, RATE, channels) != 0) {
            set_err("denoise resample graph failed");
            return -1;
        }
        // The end is made up with silence, so a very short input may leave
        // nothing out of a resampler.
        d->up.may_be_empty = d->down.may_be_empty = true;
        d->up.sink_fn = take_48k;
        d->up.sink_ctx = d.get();
        d->down.sink_fn = emit;
        d->down.sink_ctx = d.get();
    }
    *out = std::move(d);
    return 0;
}

int denoise_push(void* ctx, const float* pcm, int64_t frames) {
    denoise_stream* d = static_cast<denoise_stream*>(ctx);
    d->in_frames += frames;
    if (d->resampled) return graph_push(&d->up, pcm, frames);
    return take_48k(d, pcm, frames);
}

int denoise_finish(denoise_stream* d) {
    if (d->in_frames <= 0) {
        set_err("denoise produced no samples");
        return -1;
    }
    if (d->resampled && graph_finish(&d->up) != 0) return -1;
    if (finish_48k(d) != 0) return -1;
    if (d->resampled && graph_finish(&d->down) != 0) return -1;
    // The two resamplings may leave the end a frame short: silence.
    const std::vector<float> silence(static_cast<size_t>(FRAME) * d->channels, 0.0f);
    while (d->out_frames < d->in_frames) {
        const int64_t n = std::min<int64_t>(FRAME, d->in_frames - d->out_frames);
        if (emit(d, silence.data(), n) != 0) return -1;
    }
    return 0;
}

int denoise_pcm(const float* pcm, int64_t frames, int sample_rate, int channels, int level,
                pcm_vector* out) {
    return guarded([&] {
        out->channels = channels;
        out->samples.clear();
        denoise_stream_ptr d;
        if (denoise_start(&d, sample_rate, channels, level, {pcm_vector_add, out}) != 0 ||
            denoise_push(d.get(), pcm, frames) != 0)
            return -1;
        return denoise_finish(d.get());
    });
}
