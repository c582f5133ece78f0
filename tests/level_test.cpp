// The leveller through the library's own call: where the written files land,
// and its linear gain against FFmpeg's own two-pass loudnorm.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "audioenhancer.h"
#include "analysis/measure.h"
#include "base/settings.h"
#include "fixtures.h"

namespace {

// The written file's figures, by the meter the library uses.
loudness_stats measure_file(const std::string& path) {
    decoded_file d;
    loudness_stats st;
    EXPECT_TRUE(decode_file(path, &d)) << path;
    EXPECT_EQ(measure_pcm(d.pcm.data(), d.frames, d.sample_rate, d.channels,
                          settings_from_env(), &st, measure_kind::level),
              0)
        << path;
    return st;
}

std::string enhance(const std::string& in, const std::string& out, const char* options) {
    const char* json = nullptr;
    int rc = audioenhancer_enhance(in.c_str(), out.c_str(), options, &json);
    EXPECT_EQ(rc, 0) << options << ": " << audioenhancer_last_error();
    return rc == 0 ? json : "";
}

double answer_num(const std::string& json, const char* key) {
    yyjson_doc* d = yyjson_read(json.data(), json.size(), 0);
    double v = yyjson_get_num(yyjson_obj_get(yyjson_doc_get_root(d), key));
    yyjson_doc_free(d);
    return v;
}

std::string speech() { return speech_fixture(44100, 2); }

// Speech far from the microphone in a noisy room: about -44 LUFS, peaks
// near -25 dBTP.
std::string quiet_noisy() {
    return ffmpeg_fixture(
        "level_quiet_noisy.wav",
        "-i '" + speech() +
            "' -f lavfi -i anoisesrc=color=pink:amplitude=0.004:sample_rate=44100:d=30 "
            "-filter_complex \"[0:a]volume=-22dB[s];[1:a]aformat=channel_layouts=stereo[n];"
            "[s][n]amix=inputs=2:duration=first:normalize=0\" -c:a pcm_s16le");
}

struct landing {
    const char* name;
    std::string (*input)();
    const char* options;
    double target;
};

const landing LANDINGS[] = {
    {"speech_dynamic", speech, "{}", -14.0},
    {"speech_linear_music_eq", speech, R"({"target_lufs":-23,"eq":"music"})", -23.0},
    {"quiet_noisy", quiet_noisy, "{}", -14.0},
    {"quiet_noisy_denoise_podcast", quiet_noisy, R"({"denoise":6,"eq":"podcast"})", -14.0},
};

}  // namespace

// Every container lands within 0.1 LU of the target, linear or not: a file
// its encoder moves further (MP3 takes a quarter of a dB off) is written
// again. The true peak of every written file is at or under -1 dBTP, and
// the answer's figures are the file's.
TEST(LevelLanding, EveryContainerOnTargetUnderTheCeiling) {
    const std::string dir = scratch_dir("level_landing");
    for (const landing& c : LANDINGS) {
        const std::string in = c.input();
        for (const char* ext : {"wav", "flac", "m4a", "mp3", "ogg", "opus"}) {
            const std::string out = dir + "/" + c.name + "." + ext;
            const std::string json = enhance(in, out, c.options);
            ASSERT_FALSE(json.empty());
            loudness_stats st = measure_file(out);
            EXPECT_NEAR(st.integrated_fine, c.target, 0.1) << c.name << " -> " << ext;
            EXPECT_LE(st.true_peak, -1.0) << c.name << " -> " << ext;
            EXPECT_EQ(answer_num(json, "after_lufs"), st.integrated) << c.name << " " << ext;
            EXPECT_EQ(answer_num(json, "after_peak"), st.true_peak) << c.name << " " << ext;
        }
    }
}

namespace {

// FFmpeg's two-pass workflow: the analysis pass, then the measured pass
// with its report's figures, back at the input's rate; the integrated
// loudness given is measured_i, ours. (Its own meter runs at 192 kHz behind
// a resampler and reads speech up to 0.08 LU louder: left to itself the
// workflow lands that much short.) False, and a failure, unless the second
// pass ran linear.
bool ffmpeg_two_pass(const std::string& in, double target, double measured_i,
                     const std::string& out) {
    const std::string ln = "loudnorm=I=" + std::to_string(target) + ":TP=-1.5:LRA=11";
    const std::string report = out + ".json";
    if (run_cmd("ffmpeg -nostdin -hide_banner -i '" + in + "' -af " + ln +
                ":print_format=json -f null - 2>'" + report + "'") != 0)
        return false;
    std::string text;
    if (FILE* f = std::fopen(report.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    const size_t open = text.rfind('{'), close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    yyjson_doc* d = yyjson_read(text.data() + open, close - open + 1, 0);
    yyjson_val* root = yyjson_doc_get_root(d);
    auto get = [&](const char* key) {
        const char* v = yyjson_get_str(yyjson_obj_get(root, key));
        return std::string(v ? v : "");
    };
    char given[32];
    std::snprintf(given, sizeof given, "%.3f", measured_i);
    const std::string second = ln + ":measured_I=" + given +
                               ":measured_TP=" + get("input_tp") +
                               ":measured_LRA=" + get("input_lra") +
                               ":measured_thresh=" + get("input_thresh") +
                               ":offset=" + get("target_offset") +
                               ":linear=true:print_format=json";
    yyjson_doc_free(d);
    if (run_cmd("ffmpeg -nostdin -y -hide_banner -i '" + in + "' -af " + second +
                ",aresample=44100 -c:a pcm_s16le '" + out + "' 2>'" + report + "'") != 0)
        return false;
    const bool linear = run_cmd("grep -q '\"normalization_type\" : \"linear\"' '" + report +
                                "'") == 0;
    EXPECT_TRUE(linear) << in << " does not stay linear at " << target;
    return linear;
}

}  // namespace

// Where loudnorm levels linearly, our gain at the input's rate gives what
// its linear pass at 192 kHz gives from the same measurement: the same
// loudness to 0.05 LU, the same true peak to 0.1 dB; and it lands on the
// target.
TEST(LevelLinear, MatchesFfmpegTwoPassLoudnorm) {
    const std::string dir = scratch_dir("level_linear");
    const std::string tones = ffmpeg_fixture(
        "level_tones.wav",
        "-f lavfi -i \"aevalsrc=0.2*sin(2*PI*220*t)*(0.3+0.7*abs(sin(PI*0.4*t)))+"
        "0.05*sin(2*PI*2500*t)|0.15*sin(2*PI*330*t)*(0.3+0.7*abs(sin(PI*0.3*t))):s=44100:d=20\"");
    const struct {
        std::string in;
        double target;
    } cases[] = {{speech(), -23.0}, {speech(), -30.0}, {quiet_noisy(), -30.0}, {tones, -24.0}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string ours = dir + "/ours" + std::to_string(i) + ".wav";
        const std::string theirs = dir + "/ffmpeg" + std::to_string(i++) + ".wav";
        const std::string options = "{\"target_lufs\":" + std::to_string(c.target) + "}";
        ASSERT_FALSE(enhance(c.in, ours, options.c_str()).empty());
        const double measured_i = measure_file(c.in).integrated_fine;
        if (!ffmpeg_two_pass(c.in, c.target, measured_i, theirs)) continue;
        loudness_stats a = measure_file(ours), b = measure_file(theirs);
        EXPECT_NEAR(a.integrated_fine, b.integrated_fine, 0.05) << c.in << " at " << c.target;
        EXPECT_NEAR(a.true_peak, b.true_peak, 0.1) << c.in << " at " << c.target;
        EXPECT_NEAR(a.integrated_fine, c.target, 0.05) << c.in << " at " << c.target;
    }
}
