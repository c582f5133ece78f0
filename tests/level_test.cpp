// The leveller through the library's own call: where the written files land,
// and its linear gain against FFmpeg's own two-pass loudnorm.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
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

namespace {

// FFmpeg's own true peak of a file, decoded as it comes (float from the
// lossy decoders).
double ffmpeg_true_peak(const std::string& path) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -i '" + path +
                            "' -af ebur128=peak=true -f null - 2>&1 | grep -A20 Summary | "
                            "grep 'Peak:' | tail -1";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        pclose(p);
    }
    const size_t at = text.find("Peak:");
    return at == std::string::npos ? -999.0 : std::strtod(text.c_str() + at + 5, nullptr);
}

float peak_sample(const decoded_file& d) {
    float peak = 0.0f;
    for (float s : d.pcm) peak = std::max(peak, std::fabs(s));
    return peak;
}

}  // namespace

// Lossy decoders give floats, and mastered music decodes above full scale.
// Nothing between the decoder and the encoder clips them: probe reads the
// true peak of the float decode, the leveller takes the overs down under
// its ceiling whole, and with the levelling off a lossy output keeps them
// while a 16-bit one clips only at its own conversion.
TEST(Overs, KeptFromTheDecoderToTheEncoder) {
    // Music-like tones peaking at +3 dBFS, written as float.
    const std::string src = ffmpeg_fixture(
        "overs_src.wav",
        "-f lavfi -i aevalsrc='1.41*sin(2*PI*220*t)*(0.55+0.45*sin(2*PI*0.7*t))|"
        "1.2*sin(2*PI*330*t+1)*(0.5+0.5*sin(2*PI*0.45*t))':s=44100:d=12 -c:a pcm_f32le");
    const std::string dir = scratch_dir("level_overs");
    const char* const codecs[][2] = {
        {"m4a", "aac"}, {"mp3", "libmp3lame"}, {"ogg", "libvorbis"}, {"opus", "libopus"}};
    for (const auto& codec : codecs) {
        const std::string ext = codec[0];
        const std::string in = ffmpeg_fixture("overs." + ext, "-i '" + src + "' -c:a " + codec[1]);
        const char* json = nullptr;
        ASSERT_EQ(audioenhancer_probe(in.c_str(), &json), 0) << audioenhancer_last_error();
        const double probed = answer_num(json, "true_peak_db");
        EXPECT_GT(probed, 1.0) << ext;
        EXPECT_NEAR(probed, ffmpeg_true_peak(in), 0.1) << ext;

        struct row {
            const char* out_ext;
            const char* options;
            bool overs_kept;  // the written file decodes above full scale
        } const rows[] = {
            {codec[0], R"({"target_lufs":-16})", false},
            {"wav", R"({"target_lufs":-16})", false},
            {codec[0], R"({"loudnorm":false})", true},
            {"flac", R"({"loudnorm":false})", false},
        };
        for (const row& r : rows) {
            const std::string out = dir + "/" + ext + "_" + std::to_string(&r - rows) + "." + r.out_ext;
            const std::string answer = enhance(in, out, r.options);
            ASSERT_FALSE(answer.empty()) << ext << " " << r.options;
            decoded_file d;
            ASSERT_TRUE(decode_file(out, &d)) << out;
            const std::string what = ext + " -> " + r.out_ext + " " + r.options;
            if (r.overs_kept) {
                EXPECT_GT(peak_sample(d), 1.05f) << what;
            } else if (std::strstr(r.options, "target_lufs")) {
                // A plain gain down: in a file that adds nothing of its own
                // the peaks move with the loudness. Overs clipped on the way
                // would stand some 3 dB lower.
                const double after = answer_num(answer, "after_peak");
                EXPECT_LE(after, -1.0) << what;
                if (std::strcmp(r.out_ext, "wav") == 0) {
                    EXPECT_NEAR(after,
                                probed + answer_num(answer, "after_lufs") -
                                    answer_num(answer, "before_lufs"),
                                0.3)
                        << what;
                }
            } else {
                // A 16-bit file holds no overs: they clip at its conversion.
                EXPECT_GE(peak_sample(d), 32767.0f / 32768.0f) << what;
                EXPECT_LE(peak_sample(d), 1.0f) << what;
            }
        }
    }
}
