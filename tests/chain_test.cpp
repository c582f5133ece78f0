// Composition of the enhance chain and the applied list.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "audioenhancer.h"
#include "enhance/chain.h"
#include "base/error.h"
#include "engine/graph.h"
#include "enhance/loudnorm.h"
#include "fixtures.h"

namespace {

// Holds one compose_chain result: the filter text and the applied names joined with commas.
struct composed {
    std::string chain;
    std::string applied;
};

// Writes the prefix into the buffer first, so a test can see how compose_chain treats text already
// there. The joined names come out as, for example, "repair_clicks,eq_music". The default peak of
// -3.0 yields "volume=2.90 dB" when peak normalisation is on.
composed compose(const enhance_options& opt, double peak = -3.0, const char* prefix = "") {
    char chain[CHAIN_SIZE];
    snprintf(chain, sizeof chain, "%s", prefix);
    applied_list list;
    compose_chain(opt, peak, chain, sizeof chain, &list);
    composed c{chain, ""};
    // Only the first name goes in without a leading comma, so an empty list gives "".
    for (int i = 0; i < list.count; i++) c.applied += std::string(i ? "," : "") + list.names[i];
    return c;
}

// Starts from the default options with only loudnorm switched off; every other field keeps its
// default.
enhance_options off() {
    enhance_options o;
    o.loudnorm = 0;
    return o;
}

}  // namespace

// The leveller runs apart from the pieces before it.
TEST(Chain, DefaultsComposeNothing) {
    // With defaults the chain stays empty, so loudnorm is never part of what compose_chain writes.
    composed c = compose(enhance_options{});
    EXPECT_EQ(c.chain, "");
    EXPECT_EQ(c.applied, "");  // "loudnorm" is added by the driver
}

TEST(Chain, EverythingOffIsEmpty) {
    composed c = compose(off());
    EXPECT_EQ(c.chain, "");
    EXPECT_EQ(c.applied, "");
}

TEST(Chain, Presets) {
    enhance_options o = off();
    // The preset name is copied into the fixed eq field; snprintf keeps it inside the field.
    snprintf(o.eq, sizeof o.eq, "podcast");
    EXPECT_EQ(compose(o).chain,
              "highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,equalizer=f=3000:t=q:w=1.0:"
              "g=3,equalizer=f=8000:t=q:w=1.4:g=2,bass=f=120:g=-2");
    EXPECT_EQ(compose(o).applied, "eq_podcast");
    snprintf(o.eq, sizeof o.eq, "voice");
    EXPECT_EQ(compose(o).chain,
              "equalizer=f=250:t=q:w=1.2:g=2,equalizer=f=4000:t=q:w=1.0:g=2,equalizer=f=9000:t=q:"
              "w=1.2:g=-2");
    // "Music" with a capital M composes nothing, so preset names are matched case for case.
    snprintf(o.eq, sizeof o.eq, "Music");
    EXPECT_EQ(compose(o).chain, "");
    // "none" is accepted but records no eq_ entry.
    snprintf(o.eq, sizeof o.eq, "none");
    EXPECT_EQ(compose(o).applied, "");
}

TEST(Chain, RepairClicksThenMusic) {
    enhance_options o = off();
    o.repair_clicks = 1;
    snprintf(o.eq, sizeof o.eq, "music");
    composed c = compose(o);
    // Click repair comes before the eq filters, and the applied list keeps that same order.
    EXPECT_EQ(c.chain, "adeclick,bass=f=100:g=3,treble=f=5000:g=3");
    EXPECT_EQ(c.applied, "repair_clicks,eq_music");
}

TEST(Chain, PeakGain) {
    enhance_options o = off();
    o.normalize_peak = 1;
    // The gain is the distance from the peak to -0.1 dB: -0.1 - (-3.0) = 2.90. A peak of 70 would
    // need -70.1 dB, but the expected text is -60.00 dB, so the cut is bounded at -60. A peak
    // already at -0.1 needs no gain.
    EXPECT_EQ(compose(o, -3.0).chain, "volume=2.90 dB");
    EXPECT_EQ(compose(o, 70.0).chain, "volume=-60.00 dB");
    EXPECT_EQ(compose(o, -0.1).chain, "volume=0.00 dB");
    // A silent input has no peak to lift.
    EXPECT_EQ(compose(o, -999.0).chain, "volume=0.00 dB");
    EXPECT_EQ(compose(o).applied, "normalize_peak");
    // Switching loudnorm on does not change the peak gain written into the chain.
    o.loudnorm = 1;
    EXPECT_EQ(compose(o, -3.0).chain, "volume=2.90 dB");
}

TEST(Chain, AfftdnFromLevelEight) {
    enhance_options o = off();
    o.denoise = 7;
    // Level 7 adds nothing, so afftdn starts at level 8, and it goes ahead of adeclick.
    EXPECT_EQ(compose(o).chain, "");
    o.denoise = 8;
    o.repair_clicks = 1;
    EXPECT_EQ(compose(o).chain, "afftdn=nr=12,adeclick");
    o.denoise = 10;
    // Denoising is never listed in the applied names; only repair_clicks appears here.
    EXPECT_EQ(compose(o).applied, "repair_clicks");
}

TEST(Chain, FullOrder) {
    enhance_options o;
    o.denoise = 9;
    o.repair_clicks = 1;
    o.normalize_peak = 1;
    snprintf(o.eq, sizeof o.eq, "music");
    // The full order is afftdn, adeclick, eq, volume. With a peak of -6.0 the gain is -0.1 + 6.0 =
    // 5.90 dB.
    composed c = compose(o, -6.0);
    EXPECT_EQ(c.chain, "afftdn=nr=12,adeclick,bass=f=100:g=3,treble=f=5000:g=3,volume=5.90 dB");
    EXPECT_EQ(c.applied, "repair_clicks,eq_music,normalize_peak");
}

TEST(Chain, NeverOverflowsItsBuffer) {
    enhance_options o;
    o.denoise = 10;
    o.repair_clicks = 1;
    o.normalize_peak = 1;
    snprintf(o.eq, sizeof o.eq, "podcast");
    // A prefix of CHAIN_SIZE - 20 characters leaves 19 free bytes plus the terminator. That is too
    // few for the podcast preset.
    std::string prefix(CHAIN_SIZE - 20, 'a');
    composed c = compose(o, -3.0, prefix.c_str());
    // The result fills the buffer exactly to CHAIN_SIZE - 1 characters, and the prefix survives
    // intact at the front.
    EXPECT_EQ(c.chain.size(), CHAIN_SIZE - 1);
    EXPECT_EQ(c.chain.compare(0, prefix.size(), prefix), 0);
}

// FFmpeg's loudnorm takes -70 to -5 LUFS; the options accept up to 0. Every
// filter text levels a louder target to -5, and each text builds a graph.
TEST(LoudnormTarget, AboveMinusFiveLevelsToMinusFive) {
    // Targets above -5 (0, -3, -4.95) level to -5.0. Targets below -70 level up to -70.0. Targets
    // in between print as given, to one decimal place.
    const struct {
        double target;
        const char* level;
    } cases[] = {{0.0, "-5.0"},    {-3.0, "-5.0"},   {-4.95, "-5.0"}, {-5.0, "-5.0"},
                 {-5.5, "-5.5"},   {-14.0, "-14.0"}, {-70.0, "-70.0"}, {-80.0, "-70.0"}};
    // One fixed set of measured values feeds every second-pass text, so only the target changes
    // between cases.
    loudnorm_measured m{-20.5, -4.25, 6.126, -31.0, 0.5};
    for (const auto& c : cases) {
        char dynamic[512], second[512];
        loudnorm_dynamic(dynamic, sizeof dynamic, c.target);
        loudnorm_second_pass(second, sizeof second, c.target, m);
        // The dynamic text must equal this exactly. The second-pass text only has to start with
        // it, since measured values follow.
        std::string want = std::string("loudnorm=I=") + c.level + ":TP=-1.5:LRA=11";
        EXPECT_EQ(std::string(dynamic), want) << c.target;
        EXPECT_EQ(std::string(second).compare(0, want.size(), want), 0) << second;
        for (const char* text : {dynamic, second}) {
            // Each text must build a graph at 48000 Hz with 2 channels; a nonzero result leaves
            // its reason in g_err.
            graph_context g;
            EXPECT_EQ(graph_setup(&g, text, 48000, 2), 0)
                << text << ": " << g_err;
            graph_release(&g);
        }
    }
}

namespace {

// Parses the report JSON and reads its after_lufs number.
double after_lufs(const char* json) {
    yyjson_doc* d = yyjson_read(json, strlen(json), 0);
    double v = yyjson_get_num(yyjson_obj_get(yyjson_doc_get_root(d), "after_lufs"));
    yyjson_doc_free(d);
    return v;
}

}  // namespace

// Every target the options document accepts enhances: one above -5 (and a
// target that is no number, which reads as 0) gives the very file -5 gives.
TEST(LoudnormTarget, EveryAcceptedTargetEnhances) {
    // A mono 4-second 440 Hz tone at 22050 Hz, made by ffmpeg.
    std::string in =
        ffmpeg_fixture("tone_440_22k_4s.wav", "-f lavfi -i sine=f=440:d=4:sample_rate=22050 -ac 1");
    std::string dir = scratch_dir("targets");
    const char* json = nullptr;
    ASSERT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/m5.wav").c_str(),
                                    "{\"target_lufs\":-5}", &json),
              0)
        << audioenhancer_last_error();
    // The -5 output must measure within 0.3 LU of -5. Its bytes are then the reference for every
    // louder target.
    EXPECT_NEAR(after_lufs(json), -5.0, 0.3) << json;
    std::string loudest = read_all(dir + "/m5.wav");
    ASSERT_FALSE(loudest.empty());
    int i = 0;
    for (const char* options : {"{\"target_lufs\":-3}", "{\"target_lufs\":0}",
                                "{\"target_lufs\":-4.99}", "{\"target_lufs\":\"loud\"}"}) {
        // Each option string writes to its own file (t0.wav, t1.wav, ...), so no output overwrites
        // the reference.
        std::string out = dir + "/t" + std::to_string(i++) + ".wav";
        json = nullptr;
        ASSERT_EQ(audioenhancer_enhance(in.c_str(), out.c_str(), options, &json), 0)
            << options << ": " << audioenhancer_last_error();
        // The whole file is compared byte for byte, not just its loudness.
        EXPECT_TRUE(read_all(out) == loudest) << options;
    }
    // A target in the filter's range is still met.
    ASSERT_EQ(audioenhancer_enhance(in.c_str(), (dir + "/m23.wav").c_str(),
                                    "{\"target_lufs\":-23}", &json),
              0);
    EXPECT_NEAR(after_lufs(json), -23.0, 0.3) << json;
}
