// The filter-graph runner: chunking, delay compensation, setup failures,
// output collection and the conversion of every output sample format to
// float.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "analysis/log_capture.h"
#include "base/error.h"
#include "engine/graph.h"
#include "engine/pcm.h"
#include "fixtures.h"
#include "with_env.h"

namespace {

// 16-bit steps as float (s / 32768), so that any 16-bit or 32-bit integer
// format in a chain carries them exactly; full scale at both ends.
std::vector<float> noise(int64_t frames, int channels, unsigned seed) {
    // A fixed seed makes every run of a test see the same samples.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<float> v(static_cast<size_t>(frames * channels));
    // An integer in [-32768, 32767] divided by a power of two is exact in float, so formats with
    // 16 or more integer bits round-trip these values unchanged.
    for (auto& s : v) s = d(rng) / 32768.0f;
    // The first and last samples are pinned to the two ends of the 16-bit range, so each test also
    // sees full scale. An empty vector is left untouched.
    if (!v.empty()) {
        v[0] = -1.0f;
        v[v.size() - 1] = 32767 / 32768.0f;
    }
    return v;
}

// rc and frames start at -2 and -7. These values stay visible if run_chain is not reached, or if
// the output has no channels to divide by.
struct run_result {
    int rc = -2;
    pcm_vector out;
    int64_t frames = -7;  // output frames, when the run worked
};

// Clears g_err so that a message checked after the call comes from this call. The frame count is
// the sample count over channels; for example, 20000 stereo samples make 10000 frames. Empty input
// is passed as a null pointer with 0 frames. frames is only filled in when the run worked and
// reported at least one channel.
run_result run(const char* chain, const std::vector<float>& in, int rate, int channels) {
    run_result r;
    g_err[0] = '\0';
    int64_t frames = static_cast<int64_t>(in.size()) / channels;
    r.rc = run_chain(chain, in.empty() ? nullptr : in.data(), frames, rate, channels, &r.out);
    if (r.rc == 0 && r.out.channels > 0)
        r.frames = static_cast<int64_t>(r.out.samples.size()) / r.out.channels;
    return r;
}

// Output frames of chain when in is pushed in blocks of the given sizes
// (cycled), with delay frames of compensation.
struct pushed {
    int rc = -2;
    std::vector<float> out;
    int64_t out_frames = -7;
};
pushed push_blocks(const char* chain, const std::vector<float>& in, int rate, int channels,
                   const std::vector<int64_t>& sizes, int64_t delay = 0) {
    // Drives the graph by hand instead of through run_chain, so the tests control block sizes and
    // delay compensation. The sink is wired to pcm_vector_add and the delay is set before the
    // first push.
    pushed p;
    g_err[0] = '\0';
    graph_context g;
    if ((p.rc = graph_setup(&g, chain, rate, channels)) != 0) return p;
    pcm_vector v;
    v.channels = channels;
    g.sink_fn = pcm_vector_add;
    g.sink_ctx = &v;
    g.delay = delay;
    const int64_t total = static_cast<int64_t>(in.size()) / channels;
    size_t k = 0;
    // Sizes are cycled and each block is clipped to what is left. For example, {7, 4095, 1} over
    // 30000 frames pushes 7, 4095, 1, 7, and so on, with the last block cut short. The loop stops
    // at the first push that fails.
    for (int64_t at = 0; at < total && p.rc == 0; k++) {
        int64_t n = std::min(sizes[k % sizes.size()], total - at);
        p.rc = graph_push(&g, in.data() + at * channels, n);
        at += n;
    }
    // graph_finish runs only when every push worked, so a push error is never replaced by the
    // finish result.
    if (p.rc == 0) p.rc = graph_finish(&g);
    // Read before graph_release, while the context still holds the count.
    p.out_frames = g.out_frames;
    graph_release(&g);
    p.out = std::move(v.samples);
    return p;
}

// "pts:<n>" and "nb_samples:<n>" of every frame ashowinfo logged.
void showinfo_frames(const char* text, std::vector<long long>* pts, std::vector<long long>* nb) {
    // A search restarts one byte past the previous match, so each logged frame is counted once.
    // The number is parsed just after the key: 5 characters for " pts:" and 11 for "nb_samples:".
    for (const char* p = std::strstr(text, " pts:"); p; p = std::strstr(p + 1, " pts:"))
        pts->push_back(std::strtoll(p + 5, nullptr, 10));
    for (const char* p = std::strstr(text, "nb_samples:"); p; p = std::strstr(p + 1, "nb_samples:"))
        nb->push_back(std::strtoll(p + 11, nullptr, 10));
}

// A frame built by hand, as a filter would hand it to the sink.
struct owned_frame {
    AVFrame* f = nullptr;
    // The buffer comes from av_frame_get_buffer for the given format, channel count and sample
    // count, using the default layout for that count. A failed allocation is reported to the test,
    // but the object is still built. Packed formats keep every channel in plane 0, so plane<T>(0)
    // holds interleaved samples for them.
    owned_frame(AVSampleFormat fmt, int channels, int nb) {
        f = av_frame_alloc();
        f->format = fmt;
        f->nb_samples = nb;
        f->sample_rate = 48000;
        av_channel_layout_default(&f->ch_layout, channels);
        if (av_frame_get_buffer(f, 0) < 0) ADD_FAILURE() << "av_frame_get_buffer";
    }
    // Frees the frame and its buffers when the test scope ends.
    ~owned_frame() { av_frame_free(&f); }
    template <typename T>
    T* plane(int c) const { return reinterpret_cast<T*>(f->extended_data[c]); }
};

}  // namespace

// ---------------------------------------------------------------- chunking

TEST(GraphChunks, TenThousandFramesGoAsThreeChunks) {
    // AE_DEBUG makes the runner print one "add frame" line per chunk it feeds the graph.
    with_env("AE_DEBUG", "1", [] {
        std::vector<float> in = noise(10000, 1, 1);
        testing::internal::CaptureStderr();
        log_capture_begin();
        run_result r = run("ashowinfo", in, 48000, 1);
        log_capture_end();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.rc, 0) << g_err;
        EXPECT_EQ(r.frames, 10000);

        // 10000 frames split as 4096 + 4096 + 1808, because the last chunk takes what is left
        // (10000 - 8192).
        EXPECT_EQ(err,
                  "[AE] add frame fmt=3 sr=48000 ch=1 nf=4096\n"
                  "[AE] add frame fmt=3 sr=48000 ch=1 nf=4096\n"
                  "[AE] add frame fmt=3 sr=48000 ch=1 nf=1808\n");

        std::vector<long long> pts, nb;
        showinfo_frames(log_capture_text(), &pts, &nb);
        // ashowinfo sees each chunk's start frame as its pts, so the timestamps run 0, 4096, 8192
        // with no gaps.
        EXPECT_EQ(pts, (std::vector<long long>{0, 4096, 8192}));
        EXPECT_EQ(nb, (std::vector<long long>{4096, 4096, 1808}));
    });
}

TEST(GraphChunks, ExactlyOneChunk) {
    // An empty value switches debug on too.
    with_env("AE_DEBUG", "", [] {
        // 4096 stereo frames fill exactly one chunk, and no empty trailing chunk may follow.
        std::vector<float> in = noise(4096, 2, 2);
        testing::internal::CaptureStderr();
        log_capture_begin();
        run_result r = run("ashowinfo", in, 44100, 2);
        log_capture_end();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.rc, 0) << g_err;
        EXPECT_EQ(err, "[AE] add frame fmt=3 sr=44100 ch=2 nf=4096\n");
        std::vector<long long> pts, nb;
        showinfo_frames(log_capture_text(), &pts, &nb);
        EXPECT_EQ(pts, (std::vector<long long>{0}));
        EXPECT_EQ(nb, (std::vector<long long>{4096}));
        ASSERT_EQ(r.frames, 4096);
        EXPECT_EQ(r.out.samples, in);
    });
}

TEST(GraphChunks, OneFrameAndOneOverAChunk) {
    // Covers the smallest input, one frame past a chunk (4096 + 1), and exactly two chunks (8192),
    // which must not add an empty third chunk.
    for (int64_t n : {int64_t(1), int64_t(4097), int64_t(8192)}) {
        std::vector<float> in = noise(n, 1, 3);
        log_capture_begin();
        run_result r = run("ashowinfo", in, 8000, 1);
        log_capture_end();
        ASSERT_EQ(r.rc, 0) << g_err;
        EXPECT_EQ(r.frames, n);
        std::vector<long long> pts, nb;
        showinfo_frames(log_capture_text(), &pts, &nb);
        std::vector<long long> want_pts, want_nb;
        // The expected chunks are cut the same way as the runner's. For example, n = 4097 gives
        // pts {0, 4096} and nb_samples {4096, 1}.
        for (int64_t off = 0; off < n; off += 4096) {
            want_pts.push_back(off);
            want_nb.push_back(std::min<int64_t>(4096, n - off));
        }
        EXPECT_EQ(pts, want_pts) << n;
        EXPECT_EQ(nb, want_nb) << n;
    }
}

TEST(GraphChunks, SilentWithoutDebug) {
    // With AE_DEBUG unset, a working run writes nothing to stderr.
    with_env("AE_DEBUG", nullptr, [] {
        testing::internal::CaptureStderr();
        run_result r = run("anull", noise(5000, 1, 4), 48000, 1);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.rc, 0) << g_err;
        EXPECT_EQ(r.frames, 5000);
        EXPECT_EQ(err, "");
    });
}

TEST(GraphChunks, OutputDoesNotDependOnHowTheInputArrives) {
    // volume evaluated per frame with the frame's number n: any change in
    // where the graph's frames start shows in the output.
    const char* chain = "volume=eval=frame:volume='1/(1+n)'";
    // 30000 stereo frames span several chunks, so the per-frame gain changes several times across
    // the input.
    std::vector<float> in = noise(30000, 2, 20);
    pushed whole = push_blocks(chain, in, 48000, 2, {30000});
    ASSERT_EQ(whole.rc, 0) << g_err;
    ASSERT_EQ(whole.out.size(), in.size());
    // Frame k of GRAPH_CHUNK frames gets 1/(1+k).
    for (int64_t i = 0; i < 30000; i++)
        for (int c = 0; c < 2; c++) {
            // i / GRAPH_CHUNK is the number of the graph frame holding input frame i, which is the
            // n the volume expression sees.
            float gain = 1.0f / static_cast<float>(1 + i / GRAPH_CHUNK);
            ASSERT_NEAR(whole.out[i * 2 + c], in[i * 2 + c] * gain, 1e-6) << i;
        }
    // The patterns cover single-frame pushes, pushes that straddle chunk borders, exact chunks,
    // and blocks bigger than two chunks. Every pattern must give the same output as the single
    // push, so the graph frames have to start at the same places however the input arrives.
    const std::vector<std::vector<int64_t>> patterns = {
        {1}, {7, 4095, 1}, {4096}, {4097}, {1000, 3096, 4096, 5}, {8193, 2}, {12345}};
    for (const auto& sizes : patterns) {
        pushed p = push_blocks(chain, in, 48000, 2, sizes);
        ASSERT_EQ(p.rc, 0) << g_err;
        EXPECT_EQ(p.out_frames, 30000) << sizes[0];
        EXPECT_EQ(p.out, whole.out) << "blocks starting " << sizes[0];
    }
}

// ---------------------------------------------------------------- delay

TEST(GraphDelay, ChainDelayIsTakenBackOut) {
    // adelay shifts the signal by exactly its delay; compensated, output
    // frame n is input frame n. Delays inside one frame, over a chunk, and
    // planar and packed output (the dropped head is cut from either layout).
    // adelay also flushes its delay at the end: the compensating silence
    // comes out after the input, as silence.
    struct delay_case {
        const char* chain;
        int64_t delay;
    } cases[] = {
        {"adelay=delays=100S:all=1", 100},
        {"adelay=delays=5000S:all=1", 5000},
        {"adelay=delays=9000S:all=1,aformat=sample_fmts=flt", 9000},
        {"adelay=delays=37S:all=1,aformat=sample_fmts=flt", 37},
    };
    // 20000 stereo frames; each case runs once as one block and once in 333-frame blocks.
    std::vector<float> in = noise(20000, 2, 21);
    for (const auto& c : cases) {
        for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{20000}, {333}}) {
            pushed p = push_blocks(c.chain, in, 48000, 2, sizes, c.delay);
            ASSERT_EQ(p.rc, 0) << c.chain << ": " << g_err;
            // The count includes the flushed tail. For example, a 100-frame delay gives 20100
            // frames, or 40200 samples.
            EXPECT_EQ(p.out_frames, 20000 + c.delay) << c.chain;
            ASSERT_EQ(p.out.size(), static_cast<size_t>(20000 + c.delay) * 2) << c.chain;
            // After the head is dropped, the first 20000 frames are the input itself.
            EXPECT_TRUE(std::equal(in.begin(), in.end(), p.out.begin()))
                << c.chain << " in blocks of " << sizes[0];
            // The last delay * 2 samples are the zeros adelay flushes at the end.
            EXPECT_EQ(std::vector<float>(p.out.begin() + in.size(), p.out.end()),
                      std::vector<float>(c.delay * 2, 0.0f))
                << c.chain;
        }
    }
    // Without compensation the same chain starts with its silence.
    pushed raw = push_blocks("adelay=delays=100S:all=1", in, 48000, 2, {20000});
    // 100 frames of delay on two channels put 200 zero samples first, and the input follows whole.
    ASSERT_EQ(raw.rc, 0) << g_err;
    ASSERT_EQ(raw.out.size(), in.size() + 200);
    EXPECT_EQ(std::vector<float>(raw.out.begin(), raw.out.begin() + 200),
              std::vector<float>(200, 0.0f));
    EXPECT_EQ(std::vector<float>(raw.out.begin() + 200, raw.out.end()), in);
}

// ---------------------------------------------------------------- setup failures

TEST(GraphSetup, TwoOutputsAreRefused) {
    graph_context g;
    // asplit has two output pads, so it fails the one-in, one-out rule. On that failure no graph,
    // source, sink or frame handle may be left set.
    EXPECT_EQ(graph_setup(&g, "asplit", 48000, 2), -1);
    EXPECT_STREQ(g_err, "filtergraph must have exactly one input and one output: asplit");
    EXPECT_FALSE(g.graph);
    EXPECT_EQ(g.src, nullptr);
    EXPECT_EQ(g.sink, nullptr);
    EXPECT_FALSE(g.frame);
}

TEST(GraphSetup, NoFreeInputIsRefused) {
    graph_context g;
    // A source filter leaves no free input pad, so it fails the same rule as a chain with two
    // outputs.
    EXPECT_EQ(graph_setup(&g, "sine=d=1", 48000, 1), -1);
    EXPECT_STREQ(g_err, "filtergraph must have exactly one input and one output: sine=d=1");
    EXPECT_FALSE(g.graph);
}

TEST(GraphSetup, ChainThatDoesNotParse) {
    // An unknown filter, an unknown option, an empty link and an unclosed label are all rejected
    // at parse time. In each case the message carries the chain text.
    for (const char* chain : {"nosuchfilter", "volume=nosuchoption=1", "anull,,anull", "anull[x"}) {
        graph_context g;
        g_err[0] = '\0';
        EXPECT_EQ(graph_setup(&g, chain, 48000, 1), -1) << chain;
        EXPECT_EQ(std::string(g_err), std::string("filtergraph parse failed: ") + chain);
        EXPECT_FALSE(g.graph);
        EXPECT_FALSE(g.frame);
    }
}

TEST(GraphSetup, ChainThatDoesNotConfigure) {
    // A mono input has no front-right channel to map.
    graph_context g;
    // Here parsing succeeds and configuring fails, which gives its own message and the same
    // cleared context.
    EXPECT_EQ(graph_setup(&g, "channelmap=map=FR", 48000, 1), -1);
    EXPECT_STREQ(g_err, "filtergraph config failed: channelmap=map=FR");
    EXPECT_FALSE(g.graph);
    EXPECT_EQ(g.src, nullptr);
    EXPECT_EQ(g.sink, nullptr);
    EXPECT_FALSE(g.frame);
}

TEST(GraphSetup, ConfiguredContextCarriesRateAndChannels) {
    graph_context g;
    // A configured context names its endpoints "src" and "snk" and records the rate and channel
    // count it was set up with. graph_release clears the handles again.
    ASSERT_EQ(graph_setup(&g, "anull", 22050, 2), 0) << g_err;
    EXPECT_TRUE(g.graph);
    ASSERT_NE(g.src, nullptr);
    ASSERT_NE(g.sink, nullptr);
    EXPECT_STREQ(g.src->name, "src");
    EXPECT_STREQ(g.sink->name, "snk");
    EXPECT_TRUE(g.frame);
    EXPECT_EQ(g.sample_rate, 22050);
    EXPECT_EQ(g.channels, 2);
    graph_release(&g);
    EXPECT_FALSE(g.graph);
    EXPECT_FALSE(g.frame);
    EXPECT_EQ(g.src, nullptr);
}

// ---------------------------------------------------------------- running

TEST(GraphRun, EmptyInputProducesNothing) {
    graph_context g;
    ASSERT_EQ(graph_setup(&g, "anull", 48000, 1), 0) << g_err;
    pcm_vector v;
    v.channels = 1;
    g.sink_fn = pcm_vector_add;
    g.sink_ctx = &v;
    // Finishing a graph that was never pushed into is an error, not an empty success.
    EXPECT_EQ(graph_finish(&g), -1);
    EXPECT_STREQ(g_err, "filtergraph produced no output");
    EXPECT_TRUE(v.samples.empty());
    graph_release(&g);

    // run with an empty vector passes a null pointer and 0 frames, and reports the same error.
    run_result r = run("anull", {}, 48000, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(g_err, "filtergraph produced no output");
    EXPECT_TRUE(r.out.samples.empty());
}

TEST(GraphRun, AnullIsBitExact) {
    std::vector<float> in = noise(100000, 2, 5);
    // 100000 stereo frames through anull must come back bit for bit, across many chunk borders.
    run_result r = run("anull", in, 48000, 2);
    ASSERT_EQ(r.rc, 0) << g_err;
    EXPECT_EQ(r.out.channels, 2);
    ASSERT_EQ(r.frames, 100000);
    EXPECT_EQ(r.out.samples, in);
}

TEST(GraphRun, InputIsNotModified) {
    std::vector<float> in = noise(9000, 1, 6);
    std::vector<float> copy = in;
    // The output must equal exactly half of each input sample, and the caller's vector must stay
    // as it was.
    run_result r = run("volume=0.5", in, 48000, 1);
    ASSERT_EQ(r.rc, 0) << g_err;
    EXPECT_EQ(in, copy);
    ASSERT_EQ(r.frames, 9000);
    // Halving is exact in float.
    for (size_t i = 0; i < in.size(); i++) ASSERT_EQ(r.out.samples[i], in[i] * 0.5f) << i;
}

class GraphChannels : public ::testing::TestWithParam<int> {};

TEST_P(GraphChannels, AnullPassesEveryChannelUnchanged) {
    int channels = GetParam();
    std::vector<float> in = noise(12345, channels, 7 + channels);
    run_result r = run("anull", in, 48000, channels);
    ASSERT_EQ(r.rc, 0) << g_err;
    EXPECT_EQ(r.out.channels, channels);
    ASSERT_EQ(r.frames, 12345);
    EXPECT_EQ(r.out.samples, in);
}

// Counts from mono up to 8 channels, including odd counts such as 3.
INSTANTIATE_TEST_SUITE_P(Counts, GraphChannels, ::testing::Values(1, 2, 3, 4, 6, 8));

TEST(GraphRun, OutputChannelsAreTheSinks) {
    // Stereo in, mono out: the collected samples are the mono output's.
    std::vector<float> in = noise(5000, 2, 14);
    // The output channel count comes from the sink, not from the input. pan copies input channel
    // 1, so output sample i is input sample i * 2 + 1.
    run_result r = run("pan=mono|c0=c1", in, 48000, 2);
    ASSERT_EQ(r.rc, 0) << g_err;
    EXPECT_EQ(r.out.channels, 1);
    ASSERT_EQ(r.frames, 5000);
    for (int64_t i = 0; i < 5000; i++) ASSERT_EQ(r.out.samples[i], in[i * 2 + 1]) << i;
}

TEST(GraphRun, DiscardedOutputIsStillCounted) {
    std::vector<float> in = noise(10000, 2, 8);
    graph_context g;
    // No sink_fn is set, so output frames are dropped. They are still added to out_frames, and
    // in_frames counts what was pushed.
    ASSERT_EQ(graph_setup(&g, "anull", 48000, 2), 0) << g_err;
    ASSERT_EQ(graph_push(&g, in.data(), 10000), 0) << g_err;
    EXPECT_EQ(graph_finish(&g), 0) << g_err;
    EXPECT_EQ(g.in_frames, 10000);
    EXPECT_EQ(g.out_frames, 10000);
    graph_release(&g);
}

namespace {
struct stopping_sink {
    int calls = 0;
};
// Accepts the first call. On the second it sets "sink full" and returns -1, the error the push
// must pass back to its caller.
int stop_second(void* ctx, const float*, int64_t) {
    stopping_sink* s = static_cast<stopping_sink*>(ctx);
    if (++s->calls < 2) return 0;
    set_err("sink full");
    return -1;
}
}  // namespace

TEST(GraphRun, SinkFailureStopsThePush) {
    std::vector<float> in = noise(20000, 1, 15);
    graph_context g;
    ASSERT_EQ(graph_setup(&g, "anull", 48000, 1), 0) << g_err;
    stopping_sink s;
    g.sink_fn = stop_second;
    g.sink_ctx = &s;
    g_err[0] = '\0';
    // The sink's error ends graph_push with -1. Chunks after the second sink call are never
    // delivered, so the call count stays at 2.
    EXPECT_EQ(graph_push(&g, in.data(), 20000), -1);
    EXPECT_STREQ(g_err, "sink full");
    EXPECT_EQ(s.calls, 2);
    graph_release(&g);
}

TEST(GraphRun, ResampleChangesTheFrameCount) {
    // One second of a 440 Hz tone at 44.1 kHz.
    std::vector<float> in(44100);
    for (int i = 0; i < 44100; i++)
        in[i] = static_cast<float>(16000 / 32768.0 * std::sin(2 * M_PI * 440 * i / 44100.0));
    // Resampling 44100 frames to 48 kHz should give about 48000 frames (within 64). The tone's
    // peak of 16000 steps should hold within 300 steps.
    run_result r = run("aresample=48000", in, 44100, 1);
    ASSERT_EQ(r.rc, 0) << g_err;
    EXPECT_NEAR(static_cast<double>(r.frames), 44100.0 * 48000 / 44100, 64.0);
    float peak = 0.0f;
    for (float x : r.out.samples) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 16000 / 32768.0, 300 / 32768.0);
}

TEST(GraphRun, HeldBackOutputArrivesAtTheEnd) {
    std::vector<float> in = noise(10000, 2, 9);

    // areverse releases nothing until the end of the input.
    run_result rev = run("areverse", in, 48000, 2);
    ASSERT_EQ(rev.rc, 0) << g_err;
    ASSERT_EQ(rev.frames, 10000);
    for (int64_t i = 0; i < 10000; i++)
        for (int c = 0; c < 2; c++)
            ASSERT_EQ(rev.out.samples[i * 2 + c], in[(9999 - i) * 2 + c]) << i;

    // apad adds its padding after the last input frame.
    run_result pad = run("apad=pad_len=1000", in, 48000, 2);
    ASSERT_EQ(pad.rc, 0) << g_err;
    ASSERT_EQ(pad.frames, 11000);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), pad.out.samples.begin()));
    for (int64_t i = 10000 * 2; i < 11000 * 2; i++) ASSERT_EQ(pad.out.samples[i], 0.0f) << i;

    // atempo keeps a window of look-ahead.
    run_result tempo = run("atempo=2.0", in, 48000, 2);
    ASSERT_EQ(tempo.rc, 0) << g_err;
    EXPECT_NEAR(static_cast<double>(tempo.frames), 5000.0, 200.0);
}

TEST(GraphRun, DoubleOutputIsNarrowedWithoutClipping) {
    // The chain ends in double samples scaled by 1.5.
    const int16_t s[] = {0, 16384, -16384, 32767, -32768, 21845, -21846, 1};
    std::vector<float> in;
    for (int16_t v : s) in.push_back(v / 32768.0f);
    // Narrowing the double output to float does not clip. Sample -32768 becomes -1.0 * 1.5 = -1.5,
    // and 32767 ends above 1.0.
    run_result r = run("aformat=sample_fmts=dbl,volume=1.5:precision=double", in, 48000, 1);
    ASSERT_EQ(r.rc, 0) << g_err;
    ASSERT_EQ(r.frames, static_cast<int64_t>(in.size()));
    for (size_t i = 0; i < in.size(); i++)
        EXPECT_EQ(r.out.samples[i], static_cast<float>(static_cast<double>(in[i]) * 1.5)) << s[i];
    EXPECT_EQ(r.out.samples[0], 0.0f);
    EXPECT_EQ(r.out.samples[1], 0.75f);
    EXPECT_EQ(r.out.samples[2], -0.75f);
    EXPECT_EQ(r.out.samples[4], -1.5f);  // above full scale, kept
    EXPECT_GT(r.out.samples[3], 1.0f);
}

TEST(GraphRun, FirstOutputLineOncePerCall) {
    with_env("AE_DEBUG2", "1", [] {
        std::vector<float> in = noise(10000, 2, 10);
        testing::internal::CaptureStderr();
        run_result a = run("anull", in, 48000, 2);
        run_result b = run("anull", in, 48000, 2);
        run_result c = run("aresample=16000", in, 48000, 2);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(a.rc, 0);
        ASSERT_EQ(b.rc, 0);
        ASSERT_EQ(c.rc, 0);
        // Only the first run in this scope logs its first output frame. The second anull run and
        // the resampling run add nothing.
        EXPECT_EQ(err, "[AE] first out fmt=3 och=2 nf=4096 sr=48000\n");

        testing::internal::CaptureStderr();
        // A later run in the same scope still logs nothing.
        run_result d = run("anull", in, 48000, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(d.rc, 0);
    });
    // The next call describes its own first frame; a call without the
    // switch, none.
    for (const char* value : {"1", static_cast<const char*>(nullptr)}) {
        with_env("AE_DEBUG2", value, [&] {
            testing::internal::CaptureStderr();
            run_result e = run("anull", noise(5000, 1, 11), 44100, 1);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(e.rc, 0);
            EXPECT_EQ(err, value ? "[AE] first out fmt=3 och=1 nf=4096 sr=44100\n" : "");
        });
    }
}

// ---------------------------------------------------------------- conversion

TEST(FrameConversion, DoubleIsNarrowedToFloat) {
    // The values include some above full scale, some far below a 16-bit step, and negative zero.
    // Each must equal a plain cast to float, with no clipping and no flush to zero. out is
    // pre-filled with 7 so any slot left unwritten shows.
    const double x[] = {1.0, -1.0, 1.5, -1.5, 0.99999, 0.0, -0.0, 0.5, -0.5, 1e-9, -1e-9,
                        0.1, -1.00003, 1.0000001, 100.0, -100.0};
    const int n = sizeof x / sizeof x[0];
    owned_frame fr(AV_SAMPLE_FMT_DBL, 1, n);
    for (int i = 0; i < n; i++) fr.plane<double>(0)[i] = x[i];
    std::vector<float> out(n, 7.0f);
    ASSERT_EQ(frame_to_flt(fr.f, 1, out.data()), 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i], static_cast<float>(x[i])) << "x=" << x[i];
    EXPECT_EQ(out[2], 1.5f);
    EXPECT_EQ(out[15], -100.0f);
    EXPECT_NE(out[9], 0.0f);        // far below a 16-bit step, still there
    EXPECT_TRUE(std::signbit(out[6]));
}

TEST(FrameConversion, PlanarFloatIsInterleaved) {
    // Left and right planes are interleaved as L0 R0 L1 R1 and so on. Values beyond ±1 pass
    // through unchanged.
    owned_frame fr(AV_SAMPLE_FMT_FLTP, 2, 4);
    const float l[] = {0.25f, 1.0f, -1.0f, 2.0f};
    const float r[] = {-0.25f, 0.5f, -2.0f, 0.0f};
    for (int i = 0; i < 4; i++) {
        fr.plane<float>(0)[i] = l[i];
        fr.plane<float>(1)[i] = r[i];
    }
    std::vector<float> out(8, 7.0f);
    ASSERT_EQ(frame_to_flt(fr.f, 2, out.data()), 0);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f, 1.0f, 0.5f, -1.0f, -2.0f, 2.0f, 0.0f}));
}

TEST(FrameConversion, PlanarDoubleAndPackedFloat) {
    // Planar doubles are interleaved and narrowed. Packed float is copied in its existing order.
    owned_frame dp(AV_SAMPLE_FMT_DBLP, 2, 2);
    dp.plane<double>(0)[0] = 0.1;
    dp.plane<double>(1)[0] = -0.1;
    dp.plane<double>(0)[1] = 1.5;
    dp.plane<double>(1)[1] = -1.5;
    std::vector<float> out(4, 7.0f);
    ASSERT_EQ(frame_to_flt(dp.f, 2, out.data()), 0);
    EXPECT_EQ(out, (std::vector<float>{0.1f, -0.1f, 1.5f, -1.5f}));

    owned_frame fl(AV_SAMPLE_FMT_FLT, 2, 2);
    float* p = fl.plane<float>(0);
    p[0] = 0.1f;
    p[1] = -0.75f;
    p[2] = 1.25f;
    p[3] = -1.0f;
    std::vector<float> out2(4, 7.0f);
    ASSERT_EQ(frame_to_flt(fl.f, 2, out2.data()), 0);
    EXPECT_EQ(out2, (std::vector<float>{0.1f, -0.75f, 1.25f, -1.0f}));
}

TEST(FrameConversion, S32AndS32PAreScaledByTwoToThe31) {
    // Dividing by 2^31: INT32_MAX gives 0.99999999953..., which rounds to 1.0f; 65536 gives
    // 1/32768; 1 << 30 gives 0.5. Packed and planar must agree sample for sample.
    const int32_t s[] = {INT32_MAX, INT32_MIN, 0, 65536, -65536, 65537, 1 << 30, -1};
    owned_frame pk(AV_SAMPLE_FMT_S32, 1, 8);
    owned_frame pl(AV_SAMPLE_FMT_S32P, 1, 8);
    for (int i = 0; i < 8; i++) {
        pk.plane<int32_t>(0)[i] = s[i];
        pl.plane<int32_t>(0)[i] = s[i];
    }
    std::vector<float> a(8, 7.0f), b(8, 7.0f);
    ASSERT_EQ(frame_to_flt(pk.f, 1, a.data()), 0);
    ASSERT_EQ(frame_to_flt(pl.f, 1, b.data()), 0);
    for (int i = 0; i < 8; i++) {
        // s / 2^31 is exact in double; float rounds it once.
        EXPECT_EQ(a[i], static_cast<float>(s[i] / 2147483648.0)) << s[i];
        EXPECT_EQ(b[i], a[i]) << s[i];
    }
    EXPECT_EQ(a[0], 1.0f);  // INT32_MAX rounds to full scale
    EXPECT_EQ(a[1], -1.0f);
    EXPECT_EQ(a[3], 1.0f / 32768.0f);
    EXPECT_EQ(a[6], 0.5f);
    // Below a 16-bit step nothing is lost that float can hold.
    EXPECT_GT(a[5], a[3]);
    EXPECT_EQ(a[7], -1.0f / 2147483648.0f);
}

TEST(FrameConversion, U8AndU8PAreCenteredAndScaled) {
    // Each byte i maps to (i - 128) / 128, so 0 gives -1, 128 gives 0 and 255 gives 127/128. In
    // the planar frame, the second channel holds 255 - i, which maps to (127 - i) / 128.
    owned_frame fr(AV_SAMPLE_FMT_U8, 1, 256);
    owned_frame pl(AV_SAMPLE_FMT_U8P, 2, 256);
    for (int i = 0; i < 256; i++) {
        fr.plane<uint8_t>(0)[i] = static_cast<uint8_t>(i);
        pl.plane<uint8_t>(0)[i] = static_cast<uint8_t>(i);
        pl.plane<uint8_t>(1)[i] = static_cast<uint8_t>(255 - i);
    }
    std::vector<float> out(256, 7.0f);
    ASSERT_EQ(frame_to_flt(fr.f, 1, out.data()), 0);
    for (int i = 0; i < 256; i++) ASSERT_EQ(out[i], (i - 128) / 128.0f) << i;
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[127], -1.0f / 128);
    EXPECT_EQ(out[128], 0.0f);
    EXPECT_EQ(out[129], 1.0f / 128);
    EXPECT_EQ(out[255], 127.0f / 128);

    std::vector<float> both(512, 7.0f);
    ASSERT_EQ(frame_to_flt(pl.f, 2, both.data()), 0);
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(both[i * 2], (i - 128) / 128.0f) << i;
        ASSERT_EQ(both[i * 2 + 1], (127 - i) / 128.0f) << i;
    }
}

TEST(FrameConversion, S16AndS16PAreScaledBy32768) {
    // Packed samples are stored interleaved in plane 0, and planar ones one channel per plane.
    // Both must give the same interleaved output, with -32768 mapping to exactly -1.
    owned_frame pk(AV_SAMPLE_FMT_S16, 2, 3);
    owned_frame pl(AV_SAMPLE_FMT_S16P, 2, 3);
    const int16_t l[] = {-32768, 0, 32767};
    const int16_t r[] = {1, -1, 12345};
    for (int i = 0; i < 3; i++) {
        pk.plane<int16_t>(0)[i * 2] = l[i];
        pk.plane<int16_t>(0)[i * 2 + 1] = r[i];
        pl.plane<int16_t>(0)[i] = l[i];
        pl.plane<int16_t>(1)[i] = r[i];
    }
    std::vector<float> want = {-1.0f, 1 / 32768.0f, 0.0f, -1 / 32768.0f, 32767 / 32768.0f,
                               12345 / 32768.0f};
    std::vector<float> a(6, 7.0f), b(6, 7.0f);
    ASSERT_EQ(frame_to_flt(pk.f, 2, a.data()), 0);
    ASSERT_EQ(frame_to_flt(pl.f, 2, b.data()), 0);
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);
}

TEST(FrameConversion, FewerChannelsThanTheFrameReadWithItsStride) {
    // Three packed channels, two asked for: each frame's third is skipped.
    owned_frame s16(AV_SAMPLE_FMT_S16, 3, 4);
    owned_frame flt(AV_SAMPLE_FMT_FLT, 3, 4);
    for (int i = 0; i < 12; i++) {
        s16.plane<int16_t>(0)[i] = static_cast<int16_t>(i * 1000);
        flt.plane<float>(0)[i] = i * 0.125f;
    }
    std::vector<float> a(8, 7.0f), b(8, 7.0f);
    ASSERT_EQ(frame_to_flt(s16.f, 2, a.data()), 0);
    ASSERT_EQ(frame_to_flt(flt.f, 2, b.data()), 0);
    for (int i = 0; i < 4; i++)
        for (int c = 0; c < 2; c++) {
            EXPECT_EQ(a[i * 2 + c], (i * 3 + c) * 1000 / 32768.0f) << i << "," << c;
            EXPECT_EQ(b[i * 2 + c], (i * 3 + c) * 0.125f) << i << "," << c;
        }
}

// A format outside the table, or more channels than the frame carries, is
// refused and nothing is written.
TEST(FrameConversion, RefusedFramesWriteNothing) {
    // The s64 formats have no conversion. The other rows ask for two channels from a one-channel
    // frame. In every row the return is -1 and all eight pre-filled 7s stay.
    struct refused {
        AVSampleFormat fmt;
        int frame_channels;
        int asked;
    } const rows[] = {
        {AV_SAMPLE_FMT_S64, 1, 1}, {AV_SAMPLE_FMT_S64P, 1, 1}, {AV_SAMPLE_FMT_S16, 1, 2},
        {AV_SAMPLE_FMT_FLT, 1, 2}, {AV_SAMPLE_FMT_FLTP, 1, 2},
    };
    for (const refused& r : rows) {
        owned_frame fr(r.fmt, r.frame_channels, 4);
        std::vector<float> out(8, 7.0f);
        EXPECT_EQ(frame_to_flt(fr.f, r.asked, out.data()), -1) << av_get_sample_fmt_name(r.fmt);
        EXPECT_EQ(out, std::vector<float>(8, 7.0f)) << av_get_sample_fmt_name(r.fmt);
    }
}

TEST(FrameConversion, UnsupportedGraphOutputFailsTheRun) {
    std::vector<float> in = noise(5000, 1, 11);
    // A graph ending in s64 fails the whole run. The message carries the format's number, and no
    // samples are collected.
    run_result r = run("aformat=sample_fmts=s64", in, 48000, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(std::string(g_err),
              "unsupported filter output format " + std::to_string(AV_SAMPLE_FMT_S64));
    EXPECT_TRUE(r.out.samples.empty());
}

TEST(FrameConversion, PlanarGraphOutputIsInterleaved) {
    // The input is in 16-bit steps: s16p, s32p, fltp and dblp all carry it
    // exactly there and back.
    std::vector<float> in = noise(6000, 2, 12);
    for (const char* chain : {"aformat=sample_fmts=s16p", "aformat=sample_fmts=s32p",
                              "aformat=sample_fmts=fltp", "aformat=sample_fmts=dblp"}) {
        run_result p = run(chain, in, 48000, 2);
        ASSERT_EQ(p.rc, 0) << chain << ": " << g_err;
        ASSERT_EQ(p.frames, 6000) << chain;
        EXPECT_EQ(p.out.samples, in) << chain;
    }

    // 8 bits keep the nearest of 256 steps (the top one clipped).
    run_result q = run("aformat=sample_fmts=u8p", in, 48000, 2);
    ASSERT_EQ(q.rc, 0) << g_err;
    ASSERT_EQ(q.frames, 6000);
    for (size_t i = 0; i < in.size(); i++) {
        float x = q.out.samples[i];
        ASSERT_EQ(x * 128.0f, std::round(x * 128.0f)) << i;
        ASSERT_NEAR(x, in[i], 1.0 / 128 + 1e-6) << i;
    }
}
