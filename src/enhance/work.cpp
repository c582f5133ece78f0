#include "enhance/work.h"

#include <cstring>


namespace {

// Wall seconds each pass took per 3 minutes of 44.1 kHz stereo speech,
// with threads, on the 2-core machine the bench runs on.
constexpr double DECODE = 0.2;
constexpr double STORE = 0.05;      // keeping the samples, or playing them
constexpr double METER = 0.45;      // a level meter
constexpr double METER_BESIDE = 0.1;  // another one, on a worker beside it
constexpr double DENOISE = 5.7;     // RNNoise with its resamplers
constexpr double SEARCH = 0.2;      // volume, alimiter and a loudness meter
constexpr double OVERSAMPLED = 0.65;  // the limiter between resamplers at 192 kHz
constexpr double DYNAMIC = 4.75;    // loudnorm at 192 kHz and back, metered

struct encoder_cost {
    const char* ext;
    double cost;  // the encoder, and the meter's decoding of its packets
    // Writes a levelled file usually takes: the MP3 encoder takes a quarter
    // of a dB off, which a second write makes up.
    int writes;
};
constexpr encoder_cost ENCODERS[] = {
    {"wav", 0.35, 1}, {"flac", 0.5, 1}, {"m4a", 9.2, 1}, {"mp4", 9.2, 1},
    {"mp3", 1.55, 2}, {"ogg", 2.1, 1},  {"opus", 1.9, 1},
};

// The writer refuses other extensions before any pass runs.
const encoder_cost& encoder_of(const char* path) {
    const char* dot = std::strrchr(path, '.');
    for (const encoder_cost& e : ENCODERS)
        if (dot && std::strcmp(e.ext, dot + 1) == 0) return e;
    return ENCODERS[0];
}

}  // namespace

double first_pass_cost(bool denoise, double pieces, int meters) {
    return DECODE + STORE + METER + (meters - 1) * METER_BESIDE + (denoise ? DENOISE : 0.0) +
           pieces;
}

// Passes of the limiter's search a plan expects; most searches land in two.
constexpr int SEARCH_PASSES_EXPECTED = 2;

double search_pass_cost() { return STORE + SEARCH; }

double dynamic_pass_cost() { return STORE + DYNAMIC + STORE; }

double write_pass_cost(const char* out_path, bool oversampled) {
    return STORE + METER + (oversampled ? OVERSAMPLED : 0.0) + encoder_of(out_path).cost;
}

int usual_writes(const char* out_path) { return encoder_of(out_path).writes; }

double expected_level_cost(const char* out_path, bool loudnorm) {
    return loudnorm ? usual_writes(out_path) * limited_level_cost(out_path)
                    : write_pass_cost(out_path, false);
}

double limited_level_cost(const char* out_path) {
    return SEARCH_PASSES_EXPECTED * search_pass_cost() + write_pass_cost(out_path, true);
}
