// The enhance operation end to end, and the container writer beneath it.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "base/error.h"
#include "base/settings.h"
#include "audioenhancer.h"
#include "engine/encoder.h"
#include "engine/graph.h"
#include "enhance/denoise.h"
#include "fixtures.h"
#include "with_env.h"
#include "platform/fs.h"

namespace {

struct answer {
    int rc = -1;
    std::string json;
    yyjson_doc* doc = nullptr;
    ~answer() { yyjson_doc_free(doc); }
    yyjson_val* get(const char* key) const { return yyjson_obj_get(yyjson_doc_get_root(doc), key); }
    double num(const char* key) const { return yyjson_get_num(get(key)); }
    std::string applied() const {
        std::string s;
        size_t i, n;
        yyjson_val* v;
        yyjson_arr_foreach(get("applied"), i, n, v) s += std::string(i ? "," : "") + yyjson_get_str(v);
        return s;
    }
};

void enhance(const std::string& in, const std::string& out, const char* options, answer* a) {
    const char* json = nullptr;
    a->rc = audioenhancer_enhance(in.c_str(), out.c_str(), options, &json);
    if (a->rc == 0) {
        a->json = json;
        a->doc = yyjson_read(json, a->json.size(), 0);
    }
}

std::string music_fixture() {
    // Chords with a beat: tonal, wide-band and dynamic enough to be "music".
    return ffmpeg_fixture(
        "music_44k_stereo.wav",
        "-f lavfi -i \"aevalsrc=0.2*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*2*t))+0.1*sin(2*PI*330*t)"
        "+0.05*sin(2*PI*1320*t)|0.2*sin(2*PI*277*t)+0.1*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*t))"
        ":s=44100:d=12\"");
}

std::string quiet_speech() {
    // Speech at about -30 LUFS, stereo 44.1 kHz.
    std::string speech = speech_fixture(44100, 2);
    return ffmpeg_fixture("speech_quiet_44k.wav", "-i '" + speech + "' -af volume=-12dB");
}

std::string loud_music() {
    return ffmpeg_fixture("music_loud_44k.wav", "-i '" + music_fixture() + "' -af volume=6dB");
}

}  // namespace

class EnhanceFormats : public ::testing::TestWithParam<const char*> {};

// Every container decodes back with its codec, rate, channel count and the
// input's duration, levelled to the target.
TEST_P(EnhanceFormats, LevelsSpeechAndMusicToTarget) {
    // Each container is run with two sources at different levels, quiet speech and louder music,
    // and every output must land on the same loudness target.
    std::string ext = GetParam();
    std::string dir = scratch_dir("formats_" + ext);
    for (const std::string& in : {quiet_speech(), loud_music()}) {
        decoded_file src;
        ASSERT_TRUE(decode_file(in, &src));
        std::string out = dir + "/out." + ext;
        answer a;
        enhance(in, out, nullptr, &a);
        ASSERT_EQ(a.rc, 0) << g_err;
        // With no options, loudnorm is the only stage reported as applied, so it is the only one
        // on by default.
        EXPECT_EQ(a.applied(), "loudnorm");
        EXPECT_EQ(std::string(yyjson_get_str(a.get("output"))), out);

        decoded_file res;
        ASSERT_TRUE(decode_file(out, &res)) << out;
        EXPECT_EQ(res.channels, 2);
        // Opus output comes back at 48000 Hz; every other container keeps the sources' 44100 Hz.
        int want_rate = ext == "opus" ? 48000 : 44100;
        EXPECT_EQ(res.sample_rate, want_rate);
        // Durations are frames divided by rate, so a resampled Opus file still compares in
        // seconds; it must be within 50 ms of the input.
        double in_s = double(src.frames) / src.sample_rate;
        double out_s = double(res.frames) / res.sample_rate;
        EXPECT_NEAR(out_s, in_s, 0.05) << ext;

        const char* json = nullptr;
        // The written file is measured again with probe, and enhance's reported after_lufs must
        // equal that figure to within double rounding.
        ASSERT_EQ(audioenhancer_probe(out.c_str(), &json), 0);
        yyjson_doc* p = yyjson_read(json, strlen(json), 0);
        yyjson_val* root = yyjson_doc_get_root(p);
        double lufs = yyjson_get_num(yyjson_obj_get(root, "loudness_lufs"));
        double peak = yyjson_get_num(yyjson_obj_get(root, "true_peak_db"));
        // The target is -14 LUFS within 0.5 LU, with the true peak at or below -1 dB.
        EXPECT_NEAR(lufs, -14.0, 0.5) << in << " -> " << ext;
        EXPECT_LE(peak, -1.0) << in << " -> " << ext;
        EXPECT_DOUBLE_EQ(a.num("after_lufs"), lufs);
        yyjson_doc_free(p);
    }
}

// Seven extensions are tested, mp4 included, although the extension error message lists six.
INSTANTIATE_TEST_SUITE_P(AllContainers, EnhanceFormats,
                         ::testing::Values("wav", "m4a", "mp4", "mp3", "ogg", "opus", "flac"));

// A 2 s mono 500 Hz tone at 48 kHz is written with loudnorm off to each container; each row gives
// the extension, the codec and the demuxer name expected back.
TEST(Enhance, ContainersAndCodecs) {
    std::string in = ffmpeg_fixture("tone_48k_mono.wav", "-f lavfi -i sine=f=500:d=2:sample_rate=48000");
    std::string dir = scratch_dir("codecs");
    struct {
        const char* ext;
        const char* codec;
        const char* format;
    } rows[] = {{"wav", "pcm_s16le", "wav"},   {"m4a", "aac", "mov,mp4,m4a,3gp,3g2,mj2"},
                {"mp4", "aac", "mov,mp4,m4a,3gp,3g2,mj2"}, {"mp3", "mp3", "mp3"},
                {"ogg", "vorbis", "ogg"},      {"opus", "opus", "ogg"},
                {"flac", "flac", "flac"}};
    for (auto& r : rows) {
        std::string out = dir + "/x." + r.ext;
        answer a;
        enhance(in, out, "{\"loudnorm\":false}", &a);
        ASSERT_EQ(a.rc, 0) << r.ext << ": " << g_err;
        decoded_file res;
        ASSERT_TRUE(decode_file(out, &res));
        EXPECT_EQ(res.codec, r.codec);
        EXPECT_EQ(res.format, r.format);
        EXPECT_EQ(res.channels, 1);
        EXPECT_EQ(res.sample_rate, 48000);
        // size_mb is bytes divided by 1048576, so converting back must match the real file size
        // within half a byte; for example 1.5 MB is 1572864 bytes.
        EXPECT_NEAR(a.num("size_mb") * 1048576.0, double(fs_file_size(out.c_str())), 0.5);
    }
}

// With every stage turned off, a 16-bit mono 22050 Hz file must come out with the same frame count
// and identical samples, and nothing is listed as applied.
TEST(Enhance, EverythingOffWritesTheInputUnchanged) {
    std::string in = speech_fixture(22050, 1);
    std::string out = scratch_dir("off") + "/same.wav";
    answer a;
    enhance(in, out,
            "{\"denoise\":0,\"loudnorm\":false,\"repair_clicks\":false,\"eq\":\"none\","
            "\"normalize_peak\":false}",
            &a);
    ASSERT_EQ(a.rc, 0) << g_err;
    EXPECT_EQ(a.applied(), "");
    decoded_file x, y;
    ASSERT_TRUE(decode_file(in, &x));
    ASSERT_TRUE(decode_file(out, &y));
    ASSERT_EQ(x.frames, y.frames);
    // 16-bit in, 16-bit out: every sample maps back exactly.
    EXPECT_TRUE(x.pcm == y.pcm);
    // Loudness before and after must then agree, and duration_s must match the decoder's duration
    // for the input.
    EXPECT_DOUBLE_EQ(a.num("before_lufs"), a.num("after_lufs"));
    EXPECT_DOUBLE_EQ(a.num("duration_s"), x.duration_s);
}

TEST(Enhance, AnswerMembersInOrder) {
    std::string in = speech_fixture(48000, 1);
    answer a;
    enhance(in, scratch_dir("order") + "/o.flac", "{\"eq\":\"voice\",\"normalize_peak\":true,"
            "\"repair_clicks\":true}", &a);
    ASSERT_EQ(a.rc, 0) << g_err;
    const char* keys[] = {"output", "before_lufs", "after_lufs", "before_peak",
                          "after_peak", "size_mb", "duration_s", "applied"};
    // The iterator walks the keys in document order, so this checks the answer's member order, and
    // after the eighth key nothing more may follow.
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(a.doc));
    for (const char* k : keys) {
        yyjson_val* key = yyjson_obj_iter_next(&it);
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(yyjson_get_str(key), k);
    }
    EXPECT_EQ(yyjson_obj_iter_next(&it), nullptr);
    // applied follows processing order, not the order the options were written in; loudnorm
    // appears because it is on by default.
    EXPECT_EQ(a.applied(), "loudnorm,repair_clicks,eq_voice,normalize_peak");
    // A successful call leaves the last error empty.
    EXPECT_STREQ(audioenhancer_last_error(), "");
}

TEST(Enhance, Failures) {
    std::string in = ffmpeg_fixture("tone_48k_mono.wav", "-f lavfi -i sine=f=500:d=2:sample_rate=48000");
    std::string dir = scratch_dir("failures");
    const char* sentinel = "sentinel";
    // Every call below must fail without writing the answer pointer, which is checked against this
    // sentinel at the end.
    const char* json = sentinel;

    // Extension matching is case-sensitive, so .WAV is rejected.
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/o.WAV").c_str(), nullptr, &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(),
                 "unsupported output extension .WAV (use wav/m4a/mp3/ogg/opus/flac)");
    // A name with no dot reports the extension as a bare ".".
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/noext").c_str(), nullptr, &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(),
                 "unsupported output extension . (use wav/m4a/mp3/ogg/opus/flac)");
    // The extension is taken from the last dot in the whole path, directory part included, so
    // "d.wav/out" yields ".wav/out".
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/d.wav/out").c_str(), nullptr, &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(),
                 "unsupported output extension .wav/out (use wav/m4a/mp3/ogg/opus/flac)");
    // A missing parent directory passes the extension check and fails only when the output is
    // opened; the message carries the full path.
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/missing/o.wav").c_str(), nullptr, &json), -1);
    EXPECT_EQ(std::string(audioenhancer_last_error()), "cannot open output file " + dir + "/missing/o.wav");
    // Options that are not valid JSON (here an unquoted key) are quoted back in the message, while
    // valid JSON that is not an object fails separately.
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/o.wav").c_str(), "{denoise: 3}", &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(), "options JSON parse failed: {denoise: 3}");
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/o.wav").c_str(), "[1]", &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(), "options JSON must be an object");
    // A directory given as input is reported as not found.
    EXPECT_EQ(audioenhancer_enhance(dir.c_str(), (dir + "/o.wav").c_str(), nullptr, &json), -1);
    EXPECT_EQ(std::string(audioenhancer_last_error()), "file not found: " + dir);
    EXPECT_EQ(audioenhancer_enhance(in.c_str(), nullptr, nullptr, &json), -1);
    EXPECT_STREQ(audioenhancer_last_error(), "null args");
    std::string text = dir + "/notes.wav";
    // A .wav name with text content passes the extension check but cannot be opened as audio.
    write_file(text, "just text, no audio");
    EXPECT_EQ(audioenhancer_enhance(text.c_str(), (dir + "/o.wav").c_str(), nullptr, &json), -1);
    EXPECT_EQ(std::string(audioenhancer_last_error()), "cannot open input " + text);
    EXPECT_EQ(json, sentinel);
}

// The output may not resolve to the input file, however the path is spelled.
TEST(Enhance, RefusesToOverwriteItsInput) {
    std::string dir = scratch_dir("overwrite");
    std::string in = dir + "/take.wav";
    ASSERT_EQ(run_cmd("ffmpeg -nostdin -v error -f lavfi -i sine=d=1 '" + in + "'"), 0);
    int64_t before = fs_file_size(in.c_str());
    const char* json = nullptr;
    // dir.substr(dir.rfind('/') + 1) is the directory's own last component, so
    // dir/../<name>/take.wav leads back to dir/take.wav; the message echoes the output exactly as
    // given.
    for (std::string out : {in, dir + "/./take.wav", dir + "/../" +
                                 dir.substr(dir.rfind('/') + 1) + "/take.wav"}) {
        EXPECT_EQ(audioenhancer_enhance(in.c_str(), out.c_str(), nullptr, &json), -1);
        EXPECT_EQ(std::string(audioenhancer_last_error()), "output path is the input file: " + out);
    }
    // A symlink input pointing at take.wav, with take.wav as output, must also fail; the file's
    // size is unchanged and it still decodes.
    ASSERT_EQ(run_cmd("ln -s take.wav '" + dir + "/link.wav'"), 0);
    EXPECT_EQ(audioenhancer_enhance((dir + "/link.wav").c_str(), in.c_str(), nullptr, &json), -1);
    EXPECT_EQ(fs_file_size(in.c_str()), before);
    decoded_file d;
    EXPECT_TRUE(decode_file(in, &d));
}

// A chain of one's own runs on the decoded audio and its output measures;
// a chain FFmpeg cannot parse fails with the parser's message.
TEST(Enhance, ChainOnTheDecodedAudio) {
    std::string in = ffmpeg_fixture("tone_48k_mono.wav", "-f lavfi -i sine=f=500:d=2:sample_rate=48000");
    decoded_file d;
    ASSERT_TRUE(decode_file(in, &d));
    const settings cfg = settings_from_env();
    loudness_stats before;
    // The tone is measured before the chain so the -6 dB volume filter can be checked as a drop of
    // 6 LU, within 0.1.
    ASSERT_EQ(measure_pcm(d.pcm.data(), d.frames, d.sample_rate, d.channels, cfg, &before), 0);

    pcm_vector out;
    out.channels = d.channels;
    int rc = run_chain("volume=-6dB", d.pcm.data(), d.frames, d.sample_rate, d.channels, &out);
    ASSERT_EQ(rc, 0) << g_err;
    // The samples are interleaved, so frames are samples divided by channels; for this 2 s mono 48
    // kHz tone, 96000 samples are 96000 frames.
    const int64_t out_frames = int64_t(out.samples.size()) / d.channels;
    EXPECT_EQ(out_frames, d.frames);
    loudness_stats st;
    EXPECT_EQ(measure_pcm(out.samples.data(), out_frames, d.sample_rate, d.channels, cfg, &st),
              0);
    EXPECT_NEAR(st.integrated, before.integrated - 6.0, 0.1);

    // The error is cleared first so g_err holds only the bad chain's message.
    clear_err();
    pcm_vector bad;
    bad.channels = d.channels;
    rc = run_chain("nosuchfilter", d.pcm.data(), d.frames, d.sample_rate, d.channels, &bad);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(g_err).find("filtergraph parse failed: nosuchfilter"),
              std::string::npos) << g_err;
}

TEST(Enhance, DebugWritesTheLoudnormLog) {
    std::string in = ffmpeg_fixture("tone_48k_mono.wav", "-f lavfi -i sine=f=500:d=2:sample_rate=48000");
    std::string dir = scratch_dir("debuglog");
    // Any earlier log is removed so the file read below comes from this run only.
    std::remove("ae_lnorm_log.txt");
    with_debug("", [&] {
        testing::internal::CaptureStderr();
        const char* json = nullptr;
        int rc = audioenhancer_enhance(in.c_str(), (dir + "/o.wav").c_str(), nullptr, &json);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
        // The stderr report must show linear levelling with a positive gain.
        EXPECT_NE(err.find("[AE] level: linear, gain +"), std::string::npos) << err;
        FILE* f = fopen("ae_lnorm_log.txt", "r");
        ASSERT_NE(f, nullptr);
        // Up to 64 KiB of the log is read, and the string is cut to the bytes actually read.
        std::string log(1 << 16, '\0');
        log.resize(fread(&log[0], 1, log.size(), f));
        fclose(f);
        EXPECT_NE(log.find("\"input_i\""), std::string::npos);
        // The whole report, through its closing brace.
        EXPECT_NE(log.find("\"target_offset\""), std::string::npos);
        EXPECT_NE(log.find("}\n"), std::string::npos);
    });
}

// 2500 frames go out as two full 1024-frame chunks plus a final 452 (2500 - 2048).
TEST(Encoder, PartialLastChunkAndExactSamples) {
    // 2500 frames go out as 1024 + 1024 + 452 and come back sample for sample.
    // 16-bit values as float: WAV and FLAC write them back exactly.
    std::vector<float> pcm(2500 * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = float(int((i * 7919) % 65536) - 32768) / 32768.0f;
    std::string dir = scratch_dir("encoder");
    for (const char* ext : {"wav", "flac"}) {
        std::string out = dir + "/x." + ext;
        ASSERT_EQ(encode_file(out.c_str(), pcm.data(), 2500, 32000, 2), 0) << g_err;
        decoded_file d;
        ASSERT_TRUE(decode_file(out, &d));
        ASSERT_EQ(d.frames, 2500) << ext;
        EXPECT_TRUE(d.pcm == pcm) << ext;
    }
    // fs_file_size returns -1 for a file that does not exist.
    EXPECT_EQ(fs_file_size((dir + "/none.wav").c_str()), -1);
}

TEST(Encoder, SurroundKeepsItsChannels) {
    // This is one second of six-channel audio at a constant level of 1000/32768; mp3 and mp4 are
    // left out of the container list.
    std::vector<float> pcm(48000 * 6, 1000 / 32768.0f);
    std::string dir = scratch_dir("surround");
    for (const char* ext : {"wav", "flac", "m4a", "ogg", "opus"}) {
        std::string out = dir + "/x." + ext;
        ASSERT_EQ(encode_file(out.c_str(), pcm.data(), 48000, 48000, 6), 0) << ext << ": " << g_err;
        decoded_file d;
        ASSERT_TRUE(decode_file(out, &d)) << ext;
        EXPECT_EQ(d.channels, 6) << ext;
        EXPECT_NEAR(double(d.frames) / d.sample_rate, 1.0, 0.05) << ext;
    }
}

TEST(EnhanceDenoise, StageRunsFirstAndItsInstanceIsReleased) {
    std::string in = speech_fixture(44100, 2);
    std::string dir = scratch_dir("enh_denoise");
    // Debug output is captured to check the filter chain that was built.
    with_debug("1", [&] {
        testing::internal::CaptureStderr();
        answer a;
        enhance(in, dir + "/d8.wav", "{\"denoise\":8,\"eq\":\"voice\"}", &a);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(a.rc, 0) << g_err;
        // Denoise is listed first, ahead of loudnorm and the voice EQ.
        EXPECT_EQ(a.applied(), "denoise,loudnorm,eq_voice");
        // Denoise level 8 becomes afftdn with nr=12, placed ahead of the equalizer in the chain.
        EXPECT_NE(err.find("[AE] chain: afftdn=nr=12,equalizer=f=250"), std::string::npos)
            << err;
        // every call that got past decoding releases it
        EXPECT_EQ(denoiser_instance(), nullptr);
    });

    answer b;
    // With loudnorm off, denoise is the only stage applied; the rate stays 44100 Hz and the
    // duration stays within 10 ms.
    enhance(in, dir + "/d7.wav", "{\"denoise\":7,\"loudnorm\":false}", &b);
    ASSERT_EQ(b.rc, 0) << g_err;
    EXPECT_EQ(b.applied(), "denoise");
    EXPECT_EQ(denoiser_instance(), nullptr);
    decoded_file x, y;
    ASSERT_TRUE(decode_file(in, &x));
    ASSERT_TRUE(decode_file(dir + "/d7.wav", &y));
    EXPECT_EQ(y.sample_rate, 44100);
    EXPECT_NEAR(double(y.frames) / y.sample_rate, double(x.frames) / x.sample_rate, 0.01);
}
