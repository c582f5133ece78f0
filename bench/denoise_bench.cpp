// Cost of the denoise stage on a long 44.1 kHz stereo recording, against
// its parts: the two resampling runs and RNNoise on its own.
//
// usage: denoise_bench [MINUTES]   (default 10; the recording goes to /tmp)
#include <rnnoise.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/graph.h"
#include "enhance/denoise.h"

namespace {

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;

double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Speech from espeak-ng, looped, over pink noise; raw interleaved f32.
bool make_recording(const std::string& path, int minutes) {
    // A file already at path is reused without checking its length, so later runs skip generation.
    // Because ffmpeg writes to path.tmp and mv renames it only after success, a half-written
    // output is never taken as the recording.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    const std::string voice = "/tmp/ae_denoise_bench_voice.wav";
    std::string cmd =
        "espeak-ng -s 150 -w " + voice +
        " 'The quick brown fox jumps over the lazy dog. Audio enhancement makes speech clear "
        "and level.' && ffmpeg -nostdin -y -v error -stream_loop -1 -i " + voice +
        " -f lavfi -i anoisesrc=color=pink:amplitude=0.02:sample_rate=" + std::to_string(RATE) +
        " -filter_complex '[0:a]aresample=" + std::to_string(RATE) +
        ",pan=stereo|c0=c0|c1=0.8*c0[v];[v][1:a]amix=inputs=2:duration=first:normalize=0' -t " +
        std::to_string(minutes * 60) + " -ar " + std::to_string(RATE) +
        " -ac 2 -f f32le " + path + ".tmp && mv " + path + ".tmp " + path;
    // Any nonzero shell status counts as failure, whether espeak-ng, ffmpeg or mv failed or a tool
    // is absent.
    return std::system(cmd.c_str()) == 0;
}

bool read_all(const std::string& path, std::vector<float>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // The float count is the byte length divided by four. The call fails when fread returns fewer
    // floats than that.
    out->resize(static_cast<size_t>(bytes) / sizeof(float));
    size_t got = std::fread(out->data(), sizeof(float), out->size(), f);
    std::fclose(f);
    return got == out->size();
}

// RNNoise over every whole frame of every channel (an instance each, at
// the 16-bit scale it is trained on), nothing else.
double rnnoise_alone(const float* pcm, int64_t frames, int channels) {
    // One channel is deinterleaved and scaled outside the timed region, so only
    // rnnoise_process_frame calls are counted.
    std::vector<float> ch(static_cast<size_t>(frames));
    float out[480];
    double total = 0.0;
    for (int c = 0; c < channels; c++) {
        // Each channel gets a fresh state, because RNNoise carries history from frame to frame and
        // channels must not share it.
        DenoiseState* st = rnnoise_create(nullptr);
        for (int64_t i = 0; i < frames; i++) ch[i] = pcm[i * channels + c] * 32768.0f;
        double t0 = now_s();
        // Only whole 480-frame blocks are processed. For example, 1000 frames give two blocks (960
        // frames) and the last 40 go unprocessed.
        for (int64_t at = 0; at + 480 <= frames; at += 480)
            rnnoise_process_frame(st, out, ch.data() + at);
        total += now_s() - t0;
        rnnoise_destroy(st);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    // The minute count is part of the file name, so recordings of different lengths are cached
    // side by side.
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string path = "/tmp/ae_denoise_bench_" + std::to_string(minutes) + "min.f32";
    std::vector<float> pcm;
    if (!make_recording(path, minutes) || !read_all(path, &pcm)) {
        std::fprintf(stderr, "cannot make or read %s\n", path.c_str());
        return 1;
    }
    const int64_t frames = static_cast<int64_t>(pcm.size() / CHANNELS);
    const double seconds = static_cast<double>(frames) / RATE;

    pcm_vector up;
    double t0 = now_s();
    // The parts are timed one by one in the order the stage performs them: up to 48 kHz, RNNoise
    // on the up-resampled data, then back to 44.1 kHz.
    if (run_chain("aresample=48000", pcm.data(), frames, RATE, CHANNELS, &up) != 0) {
        std::fprintf(stderr, "up-resample: %s\n", g_err);
        return 1;
    }
    const double t_up = now_s() - t0;
    const int64_t up_frames = static_cast<int64_t>(up.samples.size() / CHANNELS);

    const double t_rn = rnnoise_alone(up.samples.data(), up_frames, CHANNELS);

    pcm_vector back;
    t0 = now_s();
    if (run_chain("aresample=44100", up.samples.data(), up_frames, 48000, CHANNELS, &back) !=
        0) {
        std::fprintf(stderr, "back-resample: %s\n", g_err);
        return 1;
    }
    const double t_down = now_s() - t0;
    // The intermediate buffers are dropped before the stage runs, so they are not held alongside
    // the stage's own.
    up = pcm_vector();
    back = pcm_vector();

    pcm_vector out;
    t0 = now_s();
    int rc = denoise_pcm(pcm.data(), frames, RATE, CHANNELS, 10, &out);
    const double t_stage = now_s() - t0;
    // The denoiser is released before rc is checked, so this runs whether or not the stage failed.
    release_denoiser();
    if (rc != 0) {
        std::fprintf(stderr, "denoise: %s\n", g_err);
        return 1;
    }
    const int64_t out_frames = static_cast<int64_t>(out.samples.size() / CHANNELS);

    // The stage/parts ratio compares the stage against its parts run separately. For example, a
    // stage taking 26 s against parts summing to 20 s gives 1.30, the printed limit.
    const double parts = t_up + t_rn + t_down;
    std::printf("recording: %.0f s, %d Hz, %d channels, %lld frames\n", seconds, RATE, CHANNELS,
                static_cast<long long>(frames));
    std::printf("%-22s %9s %12s\n", "", "seconds", "x realtime");
    // "x realtime" is seconds of audio per second of work. For example, 600 s of recording handled
    // in 5 s reads 120.0.
    std::printf("%-22s %9.2f %12.1f\n", "up-resample 48 kHz", t_up, seconds / t_up);
    std::printf("%-22s %9.2f %12.1f\n", "rnnoise alone", t_rn, seconds / t_rn);
    std::printf("%-22s %9.2f %12.1f\n", "back-resample", t_down, seconds / t_down);
    std::printf("%-22s %9.2f %12.1f\n", "sum of the parts", parts, seconds / parts);
    std::printf("%-22s %9.2f %12.1f\n", "denoise stage", t_stage, seconds / t_stage);
    std::printf("stage / parts: %.2f (target <= 1.30); output %lld frames\n", t_stage / parts,
                static_cast<long long>(out_frames));
    return 0;
}
