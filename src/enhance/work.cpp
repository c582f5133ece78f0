#include "enhance/work.h"

#include <cstring>

#include "base/lists.h"

namespace {

// Wall seconds each pass took per 3 minutes of 44.1 kHz stereo speech,
// with threads, on the 2-core machine the bench runs on.
constexpr double DECODE = 0.2;
constexpr double STORE = 0.05;      // keeping the samples, or playing them
constexpr double METER = 0.45;      // a level meter
constexpr double METER_BESIDE = 0.1;  // another one, on a worker beside it
constexpr double DENOISE = 5.7;     // RNNoise with its resamplers
constexpr double SPECTRAL = 2.9;    // afftdn (strength 8..10)
constexpr double CLICKS = 6.8;      // adeclick
constexpr double EQ = 0.05;
constexpr double SEARCH = 0.2;      // volume, alimiter and a loudness meter
constexpr double OVERSAMPLED = 0.65;  // the limiter between resamplers at 192 kHz
constexpr double DYNAMIC = 4.75;    // loudnorm at 192 kHz and back, metered

struct encoder_cost {
    const char* ext;
    double cost;  // the encoder, and the meter's decoding of its packets
};
constexpr encoder_cost ENCODERS[] = {
    {"wav", 0.35}, {"flac", 0.5}, {"m4a", 9.2}, {"mp4", 9.2},
    {"mp3", 1.55}, {"ogg", 2.1},  {"opus", 1.9},
};

const char* extension(const char* path) {
    const char* dot = std::strrchr(path, '.');
    return dot ? dot + 1 : "";
}

}  // namespace

double first_pass_cost(const enhance_options& opt, int meters) {
    double c = DECODE + STORE + METER + (meters - 1) * METER_BESIDE;
    if (opt.denoise >= 1) c += DENOISE;
    if (opt.denoise >= 8) c += SPECTRAL;
    if (opt.repair_clicks) c += CLICKS;
    if (!same_name(opt.eq, EQ_OFF)) c += EQ;
    return c;
}

// Passes of the limiter's search a plan expects; most searches land in two.
constexpr int SEARCH_PASSES_EXPECTED = 2;

double search_pass_cost() { return STORE + SEARCH; }

double dynamic_pass_cost() { return STORE + DYNAMIC + STORE; }

double write_pass_cost(const char* out_path, bool oversampled) {
    double c = STORE + METER + (oversampled ? OVERSAMPLED : 0.0);
    for (const encoder_cost& e : ENCODERS)
        if (std::strcmp(e.ext, extension(out_path)) == 0) return c + e.cost;
    return c + ENCODERS[0].cost;
}

double limited_level_cost(const char* out_path) {
    return SEARCH_PASSES_EXPECTED * search_pass_cost() + write_pass_cost(out_path, true);
}
