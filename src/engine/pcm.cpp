/*
 * Converts decoded frames of the FFmpeg sample formats to interleaved float, and holds the small
 * helpers around such blocks: a sink that collects into a vector, the dB-to-factor rule and block
 * allocation. frame_to_flt picks a packed or a planar template by format. Each template applies
 * one per-sample conversion and keeps only the first out_ch channels.
 */
#include "engine/pcm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

int pcm_vector_add(void* ctx, const float* pcm, int64_t frames) {
    pcm_vector* v = static_cast<pcm_vector*>(ctx);
    // Appends frames * channels floats; with channels still 0, nothing is appended.
    v->samples.insert(v->samples.end(), pcm, pcm + frames * v->channels);
    return 0;
}

// Each 20 dB is a factor of ten in amplitude: -6 dB gives about 0.501, and 0 dB gives exactly 1.
float gain_factor(double gain_db) { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

int pcm_reserve(heap_ptr<float>* block, int64_t* capacity, int64_t cap, int channels) {
    // The old block is freed by the reset before the new size is known; on failure capacity drops
    // to 0, so it never claims room that is not there.
    block->reset(static_cast<float*>(
        std::malloc(static_cast<size_t>(cap) * static_cast<size_t>(channels) * sizeof(float))));
    *capacity = *block ? cap : 0;
    if (*block) return 0;
    set_err("oom");
    return -1;
}

namespace {

// Unsigned 8-bit is offset by 128: 0 maps to -1.0, 128 to 0 and 255 to about 0.992.
inline float from_u8(uint8_t u) { return (u - 128) * (1.0f / 128.0f); }
inline float from_s16(int16_t s) { return s * (1.0f / 32768.0f); }
// Computed in double because float cannot hold every 32-bit integer; INT32_MIN maps to exactly
// -1.0.
inline float from_s32(int32_t s) { return static_cast<float>(s * (1.0 / 2147483648.0)); }
inline float from_flt(float x) { return x; }
inline float from_dbl(double x) { return static_cast<float>(x); }

// Packed input: frame i, channel c sits at i * stride + c.
template <typename T, float (*conv)(T)>
void packed(const AVFrame* f, int stride, int out_ch, float* dst) {
    // The stride may exceed out_ch, so the frame's extra channels are skipped: with stride 6 and
    // out_ch 2, frame 1 reads source indices 6 and 7.
    const T* src = reinterpret_cast<const T*>(f->data[0]);
    for (int i = 0; i < f->nb_samples; i++)
        for (int c = 0; c < out_ch; c++) dst[i * out_ch + c] = conv(src[i * stride + c]);
}

// Planar input: one plane per channel.
template <typename T, float (*conv)(T)>
void planar(const AVFrame* f, int out_ch, float* dst) {
    for (int c = 0; c < out_ch; c++) {
        // extended_data reaches every plane, even when there are more planes than data has
        // pointers; only the first out_ch planes are read.
        const T* src = reinterpret_cast<const T*>(f->extended_data[c]);
        for (int i = 0; i < f->nb_samples; i++) dst[i * out_ch + c] = conv(src[i]);
    }
}

}  // namespace

int frame_to_flt(const AVFrame* f, int out_ch, float* dst) {
    int stride = f->ch_layout.nb_channels;
    // A frame must carry every channel it is asked for.
    if (stride < out_ch) return -1;
    switch (f->format) {
    case AV_SAMPLE_FMT_U8: packed<uint8_t, from_u8>(f, stride, out_ch, dst); break;
    case AV_SAMPLE_FMT_S16: packed<int16_t, from_s16>(f, stride, out_ch, dst); break;
    case AV_SAMPLE_FMT_S32: packed<int32_t, from_s32>(f, stride, out_ch, dst); break;
    case AV_SAMPLE_FMT_FLT:
        // Float whose channel count matches is already the target layout, so one copy does it.
        if (stride == out_ch)
            std::memcpy(dst, f->data[0], sizeof(float) * f->nb_samples * out_ch);
        else
            packed<float, from_flt>(f, stride, out_ch, dst);
        break;
    case AV_SAMPLE_FMT_DBL: packed<double, from_dbl>(f, stride, out_ch, dst); break;
    case AV_SAMPLE_FMT_U8P: planar<uint8_t, from_u8>(f, out_ch, dst); break;
    case AV_SAMPLE_FMT_S16P: planar<int16_t, from_s16>(f, out_ch, dst); break;
    case AV_SAMPLE_FMT_S32P: planar<int32_t, from_s32>(f, out_ch, dst); break;
    case AV_SAMPLE_FMT_FLTP: planar<float, from_flt>(f, out_ch, dst); break;
    case AV_SAMPLE_FMT_DBLP: planar<double, from_dbl>(f, out_ch, dst); break;
    // Any other format returns -1 and leaves dst untouched.
    default: return -1;
    }
    return 0;
}
