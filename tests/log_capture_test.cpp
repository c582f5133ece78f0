// Capture of FFmpeg's log text, the scanners that read figures from it,
// and the loudness measurement built on both.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "analysis/log_capture.h"
#include "analysis/measure.h"
#include "base/error.h"
#include "engine/graph.h"
#include "fixtures.h"
#include "with_env.h"

namespace {

// The shape ebur128 and astats print when they are torn down.
std::string summary(const char* i, const char* thr, const char* lra, const char* peak) {
    // Only the labels and their order matter to the scanner. The LRA block carries its own
    // Threshold line, which comes after the integrated one, so a parser that took the last
    // Threshold would read -43.2 instead of the gate.
    std::string s = "Summary:\n\n";
    s += std::string("  Integrated loudness:\n    I:         ") + i + " LUFS\n    Threshold: " + thr +
         " LUFS\n\n";
    // A null lra or peak leaves that whole section out. The tests use this to check that missing
    // sections are reset, not filled in from an earlier summary.
    if (lra)
        s += std::string("  Loudness range:\n    LRA:        ") + lra +
             " LU\n    Threshold: -43.2 LUFS\n    LRA low:   -30.1 LUFS\n    LRA high:  -25.0 LUFS\n\n";
    if (peak) s += std::string("  True peak:\n    Peak:       ") + peak + " dBFS\n";
    return s;
}

// Prints three Noise floor lines, two per channel and then the Overall one last. The tests expect
// the overall figure: astats("-80.5", "-81.5", "-80.25") must yield -80.25.
std::string astats(const char* ch1, const char* ch2, const char* overall) {
    return std::string("Channel: 1\nDC offset: 0.000000\nNoise floor dB: ") + ch1 +
           "\nChannel: 2\nNoise floor dB: " + ch2 + "\nOverall\nPeak level dB: -3.0\nNoise floor dB: " +
           overall + "\nNumber of samples: 48000\n";
}

// No parse ever produces these values. A test can therefore tell a field that was reset (to -999
// or 0) from one left untouched, as when a failed measure_pcm still shows 11.0.
loudness_stats garbage_stats() {
    loudness_stats s;
    s.integrated = 11.0;
    s.lra = 22.0;
    s.threshold = 33.0;
    s.true_peak = 44.0;
    s.noise_floor = 55.0;
    return s;
}

// Text placed so that its NUL is the last byte before an unreadable page:
// any read past the end of the text faults.
struct guarded_text {
    char* base = nullptr;
    size_t page = 0;
    const char* text = nullptr;
    explicit guarded_text(const std::string& s) {
        // Rounds up the text plus its NUL to whole pages. With 4096-byte pages, 10 characters take
        // one page and 4096 characters take two.
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t pages = (s.size() + 1 + page - 1) / page;
        // One extra page beyond the text, to serve as the guard.
        size_t len = (pages + 1) * page;
        void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure text stays null, which every user checks with ASSERT_NE before scanning.
        if (m == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return;
        }
        base = static_cast<char*>(m);
        mprotect(base + pages * page, page, PROT_NONE);
        // Right-aligns the text against the guard. With 4096-byte pages and a 10-character string,
        // start is base+4085 and the NUL sits at base+4095.
        char* start = base + pages * page - (s.size() + 1);
        std::memcpy(start, s.c_str(), s.size() + 1);
        text = start;
        // Records the whole mapping length, guard page included, so the destructor unmaps
        // everything it mapped.
        total = len;
    }
    ~guarded_text() {
        if (base) munmap(base, total);
    }
    size_t total = 0;
};

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sends through av_vlog with no context at INFO level. This is the same route FFmpeg's own
// messages take, so whatever log callback is installed sees it.
void log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlog(nullptr, AV_LOG_INFO, fmt, args);
    va_end(args);
}


}  // namespace

// ---------------------------------------------------------------- parse_measurement

TEST(ParseMeasurement, ReadsAWholeSummary) {
    // The ebur128 progress line has its own "I: -70.0" ahead of the summary. The test expects
    // -23.0, the figure inside the Summary block.
    std::string text = "[Parsed_ebur128_0] t: 0.1 M: -120.7 S: -120.7 I: -70.0 LUFS\n" +
                       summary("-23.0", "-33.0", "1.5", "-22.9") + astats("-80.5", "-81.5", "-80.25");
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -23.0);
    EXPECT_EQ(s.threshold, -33.0);
    EXPECT_EQ(s.lra, 1.5);
    EXPECT_EQ(s.true_peak, -22.9);
    EXPECT_EQ(s.noise_floor, -80.25);
}

// Two complete summaries in one text; every figure must come from the second.
TEST(ParseMeasurement, LaterSummaryWins) {
    std::string text = summary("-10.0", "-20.0", "5.0", "-1.0") + "other text\n" +
                       summary("-30.5", "-40.5", "7.5", "-12.5");
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -30.5);
    EXPECT_EQ(s.threshold, -40.5);
    EXPECT_EQ(s.lra, 7.5);
    EXPECT_EQ(s.true_peak, -12.5);
}

// The second summary lacks LRA and peak. They must come out as 0 and -999, not 5.0 and -1.0 from
// the first summary.
TEST(ParseMeasurement, LaterSummaryWithoutSectionsDoesNotBorrowFromTheEarlier) {
    std::string text = summary("-10.0", "-20.0", "5.0", "-1.0") + summary("-30.5", "-40.5", nullptr, nullptr);
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -30.5);
    EXPECT_EQ(s.lra, 0.0);
    EXPECT_EQ(s.true_peak, -999.0);
}

TEST(ParseMeasurement, ThresholdIsTheOneAfterIntegratedLoudness) {
    std::string text = summary("-20.0", "-30.0", "3.0", "-5.0");
    loudness_stats s;
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.threshold, -30.0);

    // Sections in another order: the threshold printed before "Integrated
    // loudness" is not the gate.
    std::string reordered =
        "Summary:\n  Loudness range:\n    LRA: 4.0 LU\n    Threshold: -50.0 LUFS\n"
        "  Integrated loudness:\n    I: -21.0 LUFS\n    Threshold: -31.0 LUFS\n";
    // Here the LRA block comes first with its -50 threshold. The gate expected is -31, the
    // Threshold that follows "Integrated loudness".
    ASSERT_EQ(parse_measurement(reordered.c_str(), &s), 0);
    EXPECT_EQ(s.threshold, -31.0);
    EXPECT_EQ(s.lra, 4.0);
    EXPECT_EQ(s.integrated, -21.0);
}

// Unset values are 0 for LRA and -999 for true peak and noise floor; this summary has no astats
// text at all.
TEST(ParseMeasurement, MissingSectionsKeepUnsetValues) {
    std::string text = summary("-18.0", "-28.0", nullptr, nullptr);
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -18.0);
    EXPECT_EQ(s.lra, 0.0);
    EXPECT_EQ(s.true_peak, -999.0);
    EXPECT_EQ(s.noise_floor, -999.0);

    // Reuses s from the call above. The LRA still reads 0 because the section is absent again,
    // while the peak is now present.
    std::string no_lra = summary("-18.0", "-28.0", nullptr, "-3.5");
    ASSERT_EQ(parse_measurement(no_lra.c_str(), &s), 0);
    EXPECT_EQ(s.lra, 0.0);
    EXPECT_EQ(s.true_peak, -3.5);
}

// An empty text fails with -1 and resets every field to its unset value, so no garbage survives.
TEST(ParseMeasurement, NoSummaryFails) {
    loudness_stats s = garbage_stats();
    EXPECT_EQ(parse_measurement("", &s), -1);
    EXPECT_EQ(s.integrated, -999.0);
    EXPECT_EQ(s.lra, 0.0);
    EXPECT_EQ(s.threshold, -999.0);
    EXPECT_EQ(s.true_peak, -999.0);
    EXPECT_EQ(s.noise_floor, -999.0);

    s = garbage_stats();
    // "Integrated loudness" without a "Summary:" label still fails; the label is what anchors the
    // search.
    std::string text = "Integrated loudness:\n I: -20.0 LUFS\n" + astats("-1", "-2", "-3");
    EXPECT_EQ(parse_measurement(text.c_str(), &s), -1);
    EXPECT_EQ(s.integrated, -999.0);
}

// A summary with no integrated section fails even though a peak is present.
TEST(ParseMeasurement, SummaryWithoutIntegratedFails) {
    std::string text = "Summary:\n  True peak:\n    Peak: -1.0 dBFS\n";
    loudness_stats s;
    EXPECT_EQ(parse_measurement(text.c_str(), &s), -1);
    EXPECT_EQ(s.integrated, -999.0);
}

// The -inf is still stored in integrated while the call returns -1, so callers must go by the
// return code.
TEST(ParseMeasurement, MinusInfinityIntegratedFails) {
    std::string text = summary("-inf", "-70.0", "0.0", "-inf");
    loudness_stats s;
    EXPECT_EQ(parse_measurement(text.c_str(), &s), -1);
    EXPECT_TRUE(std::isinf(s.integrated) && s.integrated < 0);
}

// The cut for "missing" sits at -900. -900.0 succeeds, while -900.0001 fails but is stored all the
// same.
TEST(ParseMeasurement, BoundaryOfMissing) {
    loudness_stats s;
    EXPECT_EQ(parse_measurement(summary("-900.0", "-910.0", "0.0", "-1.0").c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -900.0);
    EXPECT_EQ(parse_measurement(summary("-900.0001", "-910.0", "0.0", "-1.0").c_str(), &s), -1);
    EXPECT_EQ(s.integrated, -900.0001);
}

// An infinite peak or floor is not a failure; only the integrated figure decides success.
TEST(ParseMeasurement, MinusInfinityPeakSucceeds) {
    std::string text = summary("-70.0", "-80.0", "0.0", "-inf") + astats("-inf", "-inf", "-inf");
    loudness_stats s;
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, -70.0);
    EXPECT_TRUE(std::isinf(s.true_peak) && s.true_peak < 0);
    EXPECT_TRUE(std::isinf(s.noise_floor) && s.noise_floor < 0);
}

TEST(ParseMeasurement, NoiseFloorIsTheLastLine) {
    // The astats lines may come before the summary: the floor is searched
    // over the whole text.
    std::string text = astats("-60.0", "-61.0", "-59.5") + summary("-20.0", "-30.0", "1.0", "-2.0");
    loudness_stats s;
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.noise_floor, -59.5);

    // Blanks and a tab between label and number are skipped. Of two floor lines, the later -77.125
    // wins.
    std::string tabs = summary("-20.0", "-30.0", "1.0", "-2.0") + "Noise floor dB: -1.0\nNoise floor dB: \t  -77.125\n";
    ASSERT_EQ(parse_measurement(tabs.c_str(), &s), 0);
    EXPECT_EQ(s.noise_floor, -77.125);
}

TEST(ParseMeasurement, NoNoiseFloorSucceeds) {
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(summary("-20.0", "-30.0", "1.0", "-2.0").c_str(), &s), 0);
    EXPECT_EQ(s.noise_floor, -999.0);
}

// Unreadable numbers become 0, as strtod gives for no digits. An integrated 0 is above -900, so
// the call succeeds.
TEST(ParseMeasurement, NonNumberStoresZero) {
    std::string text = summary("abc", "n/a", "x", "?") + "Noise floor dB: none\n";
    loudness_stats s = garbage_stats();
    ASSERT_EQ(parse_measurement(text.c_str(), &s), 0);
    EXPECT_EQ(s.integrated, 0.0);
    EXPECT_EQ(s.threshold, 0.0);
    EXPECT_EQ(s.lra, 0.0);
    EXPECT_EQ(s.true_peak, 0.0);
    EXPECT_EQ(s.noise_floor, 0.0);
}

// Each tail ends the text partway through the noise-floor label or its number, right against the
// guard page. Only the complete "-4" is checked, since it is then the last floor line.
TEST(ParseMeasurement, NoiseFloorAtTheVeryEndStaysInTheText) {
    const std::string base = summary("-20.0", "-30.0", "1.0", "-2.0") + "Noise floor dB: -50.0\n";
    for (const char* tail : {"Noise floor dB", "Noise floor dB:", "Noise floor dB: ", "Noise floor dB: -4"}) {
        guarded_text g(base + tail);
        ASSERT_NE(g.text, nullptr);
        loudness_stats s;
        EXPECT_EQ(parse_measurement(g.text, &s), 0) << tail;
        EXPECT_EQ(s.integrated, -20.0) << tail;
        if (std::strcmp(tail, "Noise floor dB: -4") == 0) {
            EXPECT_EQ(s.noise_floor, -4.0);
        }
    }
}

TEST(ParseMeasurement, PublishedTextIgnoresAnEarlierLongerCapture) {
    // The published copy keeps the bytes of a longer earlier capture beyond
    // its terminator; a label at the very end must not reach into them.
    const std::string head = summary("-20.0", "-30.0", "1.0", "-2.0") + "Noise floor dB";
    // The first capture is longer. After its label it holds a floor figure that the second
    // capture's text will not contain.
    log_capture_begin();
    av_log(nullptr, AV_LOG_INFO, "%sXX Noise floor dB: -11.0\n", head.c_str());
    log_capture_end();
    log_capture_begin();
    av_log(nullptr, AV_LOG_INFO, "%s", head.c_str());
    log_capture_end();
    // The terminator sits right after the cut-off label. The old "-11.0" bytes lie only beyond it.
    ASSERT_EQ(log_capture_size(), head.size());
    loudness_stats s;
    EXPECT_EQ(parse_measurement(log_capture_text(), &s), 0);
    EXPECT_EQ(s.integrated, -20.0);
    EXPECT_NE(s.noise_floor, -11.0);
}

// Each text stops partway through a pattern the scanner walks through. Under the guard, any step
// past the NUL faults, so only a crash fails this loop.
TEST(ParseMeasurement, ScannersStayInTheText) {
    for (const char* text : {"Summary:", "Summary:Integrated loudness", "Summary:Integrated loudness I:",
                             "Summary:Integrated loudness I: -5 Threshold:", "Summary: True peak Peak:"}) {
        guarded_text g(text);
        ASSERT_NE(g.text, nullptr);
        loudness_stats s;
        (void)parse_measurement(g.text, &s);
    }
    // With nothing after "Threshold:", integrated reads -5 and threshold reads 0, as from a label
    // with no number.
    guarded_text g("Summary:Integrated loudness I: -5 Threshold:");
    loudness_stats s;
    EXPECT_EQ(parse_measurement(g.text, &s), 0);
    EXPECT_EQ(s.integrated, -5.0);
    EXPECT_EQ(s.threshold, 0.0);
}

// ---------------------------------------------------------------- parse_label

TEST(ParseLabel, NullTextOrMissingLabelStoresNothing) {
    // Null text, absent label and empty text all leave the value as it was. Contrast this with a
    // present label and no number, which stores 0.
    double v = 12.5;
    parse_label(nullptr, "I:", &v);
    EXPECT_EQ(v, 12.5);
    parse_label("no such thing here", "I:", &v);
    EXPECT_EQ(v, 12.5);
    parse_label("", "I:", &v);
    EXPECT_EQ(v, 12.5);
}

TEST(ParseLabel, SkipsBlanksAndTabsAndReadsStrtodStyle) {
    double v = 0;
    parse_label("x I: \t -23.5 LUFS", "I:", &v);
    EXPECT_EQ(v, -23.5);
    parse_label("I:1e-3", "I:", &v);
    EXPECT_EQ(v, 0.001);
    parse_label("I:\n  +7", "I:", &v);  // strtod skips the line end itself
    EXPECT_EQ(v, 7.0);
    // inf and nan are accepted as strtod reads them, so range checks belong to the caller.
    parse_label("I: inf", "I:", &v);
    EXPECT_TRUE(std::isinf(v) && v > 0);
    parse_label("I: nan", "I:", &v);
    EXPECT_TRUE(std::isnan(v));
    parse_label("I: LUFS", "I:", &v);
    EXPECT_EQ(v, 0.0);
    // The first occurrence at or after the text counts.
    parse_label("I: 1 I: 2", "I:", &v);
    EXPECT_EQ(v, 1.0);
}

// ---------------------------------------------------------------- capture

TEST(LogCapture, KeepsInfoAndAboveDropsVerboseAndDebug) {
    // Beginning a capture sets FFmpeg's log level to INFO. That is why verbose, debug and trace
    // messages never reach the callback.
    log_capture_begin();
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
    av_log(nullptr, AV_LOG_VERBOSE, "verbose line\n");
    av_log(nullptr, AV_LOG_DEBUG, "debug line\n");
    av_log(nullptr, AV_LOG_TRACE, "trace line\n");
    av_log(nullptr, AV_LOG_INFO, "info %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "warning %s\n", "two");
    av_log(nullptr, AV_LOG_ERROR, "error %.1f\n", 3.0);
    // No prefix or line end is added between messages, so these two join into one line.
    av_log(nullptr, AV_LOG_INFO, "no line end ");
    av_log(nullptr, AV_LOG_INFO, "joined\n");
    log_capture_end();
    std::string want = "info 1\nwarning two\nerror 3.0\nno line end joined\n";
    EXPECT_STREQ(log_capture_text(), want.c_str());
    EXPECT_EQ(log_capture_size(), want.size());
}

// A real filter graph gives av_log named contexts. Even so, only the message text is stored, with
// no context name or level.
TEST(LogCapture, StoresNoContextNameOrLevel) {
    graph_context g;
    ASSERT_EQ(graph_setup(&g, "anull", 48000, 1), 0) << g_err;
    log_capture_begin();
    av_log(g.graph.get(), AV_LOG_INFO, "from the graph\n");
    av_log(g.src, AV_LOG_WARNING, "from the source\n");
    log_capture_end();
    // The graph is released after the capture ends, so its teardown messages stay out of the text.
    graph_release(&g);
    EXPECT_STREQ(log_capture_text(), "from the graph\nfrom the source\n");
}

// First publishes some text, then checks that an empty capture replaces it rather than leaving it
// visible.
TEST(LogCapture, EmptyCapturePublishesEmptyText) {
    log_capture_begin();
    log_info("something to replace\n");
    log_capture_end();
    ASSERT_GT(log_capture_size(), 0u);

    log_capture_begin();
    log_capture_end();
    EXPECT_EQ(log_capture_size(), 0u);
    EXPECT_EQ(log_capture_text()[0], '\0');
}

TEST(LogCapture, EachCaptureStartsAfresh) {
    log_capture_begin();
    log_info("first capture\n");
    log_capture_end();
    log_capture_begin();
    log_info("second\n");
    log_capture_end();
    EXPECT_STREQ(log_capture_text(), "second\n");
    // 7 is the length of "second\n"; nothing of the first capture remains.
    EXPECT_EQ(log_capture_size(), 7u);
}

TEST(LogCapture, NothingIsCapturedOrPrintedOutsideACapture) {
    log_capture_begin();
    log_info("inside\n");
    log_capture_end();
    // After the end, messages are neither captured nor printed to stderr.
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "outside after the end\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_STREQ(log_capture_text(), "inside\n");

    // Begin and end with nothing logged publishes an empty text.
    log_capture_begin();
    log_capture_end();
    EXPECT_EQ(log_capture_size(), 0u);
}

TEST(LogCapture, FullBufferStopsAtCapacityAndStaysTerminated) {
    // 1100 lines of 1000 characters: more than 1 MiB.
    std::string expect;
    char line[1001];
    log_capture_begin();
    for (int i = 0; i < 1100; i++) {
        // The six-digit counter and the letter changing every line make each line distinct. The
        // memcmp then catches a dropped or shifted line, not only a wrong length.
        std::snprintf(line, sizeof line, "%06d", i);
        // Overwrites the NUL that snprintf left after the counter, filling positions 6 to 998.
        std::memset(line + 6, 'a' + i % 26, 993);
        line[999] = '\n';
        line[1000] = '\0';
        log_info("%s", line);
        expect += line;
    }
    log_info("dropped once full\n");
    log_capture_end();
    // One byte of the capacity is kept for the terminator.
    EXPECT_EQ(log_capture_size(), LOG_CAPACITY - 1);
    EXPECT_EQ(log_capture_text()[LOG_CAPACITY - 1], '\0');
    EXPECT_EQ(std::strlen(log_capture_text()), LOG_CAPACITY - 1);
    EXPECT_EQ(std::memcmp(log_capture_text(), expect.data(), LOG_CAPACITY - 1), 0);

    // A capture after a full one holds only its own text.
    log_capture_begin();
    log_info("small\n");
    log_capture_end();
    EXPECT_STREQ(log_capture_text(), "small\n");
}

TEST(LogCapture, MessageThatDoesNotFitIsCutAtTheEnd) {
    // Leaves 10 free characters before the terminator's byte. Of the next message, "0123456789"
    // fits and the rest is cut; the "x" after it is dropped.
    std::string big(LOG_CAPACITY - 11, 'b');
    log_capture_begin();
    log_info("%s", big.c_str());
    log_info("0123456789ABCDEF\n");  // only ten characters fit
    log_info("x");
    log_capture_end();
    EXPECT_EQ(log_capture_size(), LOG_CAPACITY - 1);
    EXPECT_EQ(std::string(log_capture_text() + LOG_CAPACITY - 11), "0123456789");
}

TEST(LogCapture, WorksOnAThreadStartedLater) {
    std::string seen;
    // 14 is expected: the length of "from thread 2\n".
    uint64_t pos = 0;
    log_capture_begin();
    log_info("from thread 1\n");
    log_capture_end();
    std::thread t([&] {
        log_capture_begin();
        log_info("from thread %d\n", 2);
        log_capture_end();
        seen = log_capture_text();
        pos = log_capture_size();
    });
    t.join();
    EXPECT_EQ(seen, "from thread 2\n");
    EXPECT_EQ(pos, 14u);
    // Each thread keeps its own text: workers never overwrite the caller's.
    EXPECT_STREQ(log_capture_text(), "from thread 1\n");
}

TEST(LogCapture, CollectsOnlyTheCapturingThread) {
    log_capture_begin();
    log_info("mine 1\n");
    // The other thread logs while this one is capturing. Its line must not appear, because capture
    // belongs to the thread that began it.
    std::thread t([] { log_info("not mine\n"); });
    t.join();
    log_info("mine 2\n");
    log_capture_end();
    EXPECT_STREQ(log_capture_text(), "mine 1\nmine 2\n");
}

TEST(LogCapture, MeasurementOnAThreadStartedLater) {
    // Amplitude 0.0707946 is 20·log10 ≈ -23 dBFS. A stereo 1 kHz tone at that level reads about
    // -23 LUFS.
    std::vector<float> pcm(48000 * 2);
    for (int i = 0; i < 48000; i++) {
        float v = static_cast<float>(0.0707946 * std::sin(2 * M_PI * 1000 * i / 48000.0));
        pcm[i * 2] = pcm[i * 2 + 1] = v;
    }
    // Starting at -2 tells a thread that never stored a result apart from both success (0) and
    // failure (-1).
    int rc = -2;
    loudness_stats s;
    std::thread t([&] { rc = measure_pcm(pcm.data(), 48000, 48000, 2, settings_from_env(), &s); });
    t.join();
    ASSERT_EQ(rc, 0);
    EXPECT_NEAR(s.integrated, -23.0, 0.2);
}

// ---------------------------------------------------------------- measure_pcm

TEST(MeasurePcm, FillsEveryFigureOfATone) {
    // 5 s of a 1 kHz tone at -20 dBFS on both channels, with a hiss of a
    // few 16-bit steps.
    std::vector<float> pcm(48000 * 5 * 2);
    unsigned seed = 1;
    for (int i = 0; i < 48000 * 5; i++) {
        // A linear congruential step. (seed >> 16) % 7 - 3 gives a hiss of -3 to +3 steps, the
        // same on both channels.
        seed = seed * 1103515245u + 12345u;
        int hiss = static_cast<int>((seed >> 16) % 7) - 3;
        // 0.1 of full scale is -20 dBFS. This sets the expected integrated loudness and true peak
        // of -20, with the gate 10 LU lower at -30.
        int16_t v = static_cast<int16_t>(0.1 * 32767 * std::sin(2 * M_PI * 1000 * i / 48000.0) + hiss);
        pcm[i * 2] = pcm[i * 2 + 1] = v / 32768.0f;
    }
    loudness_stats s = garbage_stats();
    ASSERT_EQ(measure_pcm(pcm.data(), 48000 * 5, 48000, 2, settings_from_env(), &s), 0);
    EXPECT_NEAR(s.integrated, -20.0, 0.1);
    EXPECT_NEAR(s.threshold, -30.0, 0.2);
    EXPECT_NEAR(s.lra, 0.0, 0.2);
    EXPECT_NEAR(s.true_peak, -20.0, 0.2);
    // astats' noise floor is the quietest stretch: a steady tone never gets
    // quieter than its own level.
    EXPECT_NEAR(s.noise_floor, -20.0, 1.0);
    // The text the figures came from is the published capture.
    EXPECT_NE(std::strstr(log_capture_text(), "Summary:"), nullptr);
    EXPECT_NE(std::strstr(log_capture_text(), "Noise floor dB"), nullptr);
    EXPECT_EQ(std::strlen(log_capture_text()), log_capture_size());
}

TEST(MeasurePcm, EmptyInputFailsAndLeavesOutAlone) {
    loudness_stats s = garbage_stats();
    // g_err is cleared first, so the message checked next can only come from this call.
    g_err[0] = '\0';
    float dummy = 0.0f;
    EXPECT_EQ(measure_pcm(&dummy, 0, 48000, 1, settings_from_env(), &s), -1);
    EXPECT_STREQ(g_err, "filtergraph produced no output");
    EXPECT_EQ(s.integrated, 11.0);
    EXPECT_EQ(s.noise_floor, 55.0);
}

TEST(MeasurePcm, SetupFailureLeavesOutAloneAndRemovesTheCallback) {
    loudness_stats s = garbage_stats();
    g_err[0] = '\0';
    float pcm[64] = {};
    // A sample rate of 0 makes the graph setup fail before any measurement. The out values must
    // then still be the garbage ones.
    EXPECT_EQ(measure_pcm(pcm, 64, 0, 1, settings_from_env(), &s), -1);
    EXPECT_NE(std::string(g_err), "");
    EXPECT_EQ(s.integrated, 11.0);
    EXPECT_EQ(s.true_peak, 44.0);
    // Stderr stays quiet after the failure, matching the behaviour outside a capture seen in
    // NothingIsCapturedOrPrintedOutsideACapture.
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "after a failed measurement\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MeasurePcm, DebugWritesTheLogFileAndPosition) {
    std::string dir = scratch_dir("measure_debug");
    // With debug on, the measurement writes ae_debug_log.txt into the working directory and prints
    // its logpos line to stderr.
    with_debug("1", [&] {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Changes into the scratch directory so the debug file lands there. The cwd is restored
        // before any result is asserted, so a failing ASSERT cannot leave the process in the
        // scratch directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        std::vector<float> pcm(48000);
        for (int i = 0; i < 48000; i++)
            pcm[i] = static_cast<float>(3000 / 32768.0 * std::sin(2 * M_PI * 440 * i / 48000.0));
        loudness_stats s;
        testing::internal::CaptureStderr();
        int rc = measure_pcm(pcm.data(), 48000, 48000, 1, settings_from_env(), &s);
        std::string err = testing::internal::GetCapturedStderr();
        std::string logged(log_capture_text(), log_capture_size());
        // Opened in binary mode so the comparison with the capture is byte for byte.
        FILE* f = std::fopen("ae_debug_log.txt", "rb");
        std::string file;
        if (f) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
            std::fclose(f);
        }
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(rc, 0);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(file, logged);
        // The logpos figure printed is the published capture's size.
        EXPECT_NE(err.find("[AE] logpos=" + std::to_string(log_capture_size()) + "\n"), std::string::npos) << err;
    });
}

TEST(MeasurePcm, SilenceReadsMinus70) {
    std::vector<float> pcm(48000 * 3, 0.0f);
    loudness_stats s;
    ASSERT_EQ(measure_pcm(pcm.data(), 48000 * 3, 48000, 1, settings_from_env(), &s), 0);
    // Silence reads the -70 the test expects. The peak may come back as -inf or as a figure at or
    // below -900, and either is accepted.
    EXPECT_NEAR(s.integrated, -70.0, 0.01);
    EXPECT_TRUE(s.true_peak <= -900.0 || std::isinf(s.true_peak)) << s.true_peak;
}
