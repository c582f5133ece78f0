// Tags, chapters and the cover picture survive the writer, read back with
// libavformat itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "audioenhancer.h"
#include "engine/decoder.h"
#include "engine/encoder.h"
#include "fixtures.h"

namespace {

// One generated input and what it carries.
struct input_case {
    // Fixture file name, also the stem of every output: "tagged.mp3" rewritten to ogg becomes
    // "tagged.mp3.ogg" in the scratch directory.
    const char* name;
    // Appended after SHARED and TAGS, so these arguments choose the streams, codecs and any extra
    // tags of this one input.
    const char* args;  // ffmpeg arguments after the shared inputs
    // Whether the input must hold an attached picture; check_round_trip asserts the fixture agrees
    // before it judges any output.
    bool cover;
    // Whether the input holds the two chapters; inputs whose args lack map_chapters get them as
    // Vorbis-style CHAPTER tags from make_input.
    bool chapters;
    // Key that is present in the input but must be absent from every output; nullptr skips that
    // check.
    const char* stale;  // a tag that must not reach the output
};

// Inputs 0: tone, 1: chapters (FFMETADATA), 2: a 32x32 picture.
const char* const SHARED = "-f lavfi -i sine=f=440:d=3:sample_rate=44100 -i '%s' "
                           "-f lavfi -i color=c=red:s=32x32:d=0.04 -map_metadata 1 ";
// Every output, WAV included, is expected to carry these three tags back unchanged.
const char* const TAGS = "-metadata title='Episode 12' -metadata artist='Host Name' "
                         "-metadata album='Season 2' ";
// The 1.750 s start matches START=1750 in the FFMETADATA file, so both ways of writing chapters
// give the same start times.
const char* const VORBIS_CHAPTERS =
    "-metadata CHAPTER000=00:00:00.000 -metadata CHAPTER000NAME=Intro "
    "-metadata CHAPTER001=00:00:01.750 -metadata CHAPTER001NAME=Main ";

// Each entry is rewritten to each of the six output extensions. FLAC and Ogg have chapters set
// without map_chapters, so they get VORBIS_CHAPTERS; WAV has neither cover nor chapters.
const input_case INPUTS[] = {
    {"tagged.mp3",
     "-map 0:a -map 2:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic -map_chapters 1 "
     "-id3v2_version 3 -metadata iTunSMPB=' 00000000 00000840 000001C0' ",
     true, true, "iTunSMPB"},
    {"tagged.m4a",
     "-map 0:a -map 2:v -frames:v 1 -c:v png -disposition:v attached_pic -map_chapters 1 ", true,
     true, nullptr},
    {"tagged.flac",
     "-map 0:a -map 2:v -frames:v 1 -c:v png -disposition:v attached_pic "
     "-metadata REPLAYGAIN_TRACK_GAIN='-3.20 dB' ",
     true, true, "REPLAYGAIN_TRACK_GAIN"},
    {"tagged.ogg", "-map 0:a -c:a libvorbis -metadata REPLAYGAIN_TRACK_GAIN='-3.20 dB' ", false,
     true, "REPLAYGAIN_TRACK_GAIN"},
    {"tagged.wav", "-map 0:a ", false, false, nullptr},
};

// WAV is the one output that check_round_trip expects to hold no cover and no chapters, whatever
// the input had.
const char* const OUTPUT_EXTS[] = {"m4a", "mp3", "flac", "ogg", "opus", "wav"};

std::string make_input(const input_case& in) {
    // The chapter file is rewritten on every call with the same text; input 1 in SHARED reads it
    // for both -map_metadata and -map_chapters.
    std::string meta = fixture_dir() + "/chapters.ffmeta";
    write_file(meta,
               ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1750\ntitle=Intro\n"
               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1750\nEND=3000\ntitle=Main\n");
    char shared[512];
    // SHARED has one %s, filled with the chapter file path inside single quotes.
    std::snprintf(shared, sizeof shared, SHARED, meta.c_str());
    std::string args = std::string(shared) + TAGS + in.args;
    // Two chapters from a 3 s tone: 0 to 1750 ms and 1750 to 3000 ms. Inputs that map them from
    // input 1 skip the tags; WAV has chapters false and gets neither.
    if (in.chapters && !std::strstr(in.args, "map_chapters")) args += VORBIS_CHAPTERS;
    return ffmpeg_fixture(in.name, args);
}

// Owns one demuxer context so it is closed on every exit, including early returns from failed
// ASSERTs.
struct opened {
    AVFormatContext* ctx = nullptr;
    ~opened() { avformat_close_input(&ctx); }
};

// True only when the file opens and its stream info is read; a context opened before
// find_stream_info fails stays in o and is closed by its destructor.
bool open_file(const std::string& path, opened* o) {
    return avformat_open_input(&o->ctx, path.c_str(), nullptr, nullptr) == 0 &&
           avformat_find_stream_info(o->ctx, nullptr) >= 0;
}

// A tag from the container, else from the first audio stream (Ogg keeps
// its comments there).
std::string tag(const AVFormatContext* c, const char* key) {
    // Container-level tags are tried first; the loop runs only while nothing has been found and
    // stops at the first audio stream that has the key.
    const AVDictionaryEntry* e = av_dict_get(c->metadata, key, nullptr, 0);
    for (unsigned i = 0; !e && i < c->nb_streams; i++)
        if (c->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            e = av_dict_get(c->streams[i]->metadata, key, nullptr, 0);
    // A missing key gives "", so callers test absence by comparing to "".
    return e ? e->value : "";
}

const AVStream* cover_of(const AVFormatContext* c) {
    // Returns the first stream flagged as an attached picture, else nullptr.
    for (unsigned i = 0; i < c->nb_streams; i++)
        if (c->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) return c->streams[i];
    return nullptr;
}

int64_t ms(const AVChapter* ch, int64_t t) {
    // Brings a chapter time from the chapter's own time base to milliseconds so chapters of
    // different containers compare; in a 1/44100 base, 77175 becomes 1750.
    return av_rescale_q(t, ch->time_base, AVRational{1, 1000});
}

// Decodes in, writes it to out with in as the source.
void rewrite(const std::string& in, const std::string& out) {
    // The same file opened twice: st is drained by decode_each, while src is handed untouched to
    // encode_file through its fmt member.
    decoder_state src, st;
    ASSERT_EQ(decode_open(&src, in.c_str()), 0) << g_err;
    ASSERT_EQ(decode_open(&st, in.c_str()), 0) << g_err;
    pcm_vector pcm;
    // Channel count is set before decoding; pcm_vector_add appends each block to pcm.samples and
    // frames counts the total.
    pcm.channels = st.channels;
    int64_t frames = 0;
    ASSERT_EQ(decode_each(&st, pcm_vector_add, &pcm, &frames), 0) << g_err;
    // An ASSERT failure returns only from rewrite; the caller goes on, and check_round_trip then
    // fails when the output cannot be opened.
    ASSERT_EQ(encode_file(out.c_str(), pcm.samples.data(), frames, st.sample_rate, st.channels,
                          src.fmt.get()),
              0)
        << out << ": " << g_err;
}

// Every input to every output: what the input has and the output can hold
// comes back, and nothing else changes shape.
void check_round_trip(const input_case& in_case, const std::string& in, const std::string& out,
                      const char* ext) {
    // a holds the input file, b the written output.
    opened a, b;
    ASSERT_TRUE(open_file(in, &a));
    ASSERT_TRUE(open_file(out, &b)) << out;
    std::string what = std::string(in_case.name) + " -> " + ext;
    bool is_wav = !std::strcmp(ext, "wav");

    EXPECT_EQ(tag(b.ctx, "title"), "Episode 12") << what;
    EXPECT_EQ(tag(b.ctx, "artist"), "Host Name") << what;
    EXPECT_EQ(tag(b.ctx, "album"), "Season 2") << what;
    // The stale key is asserted in the input first, so a fixture that lost it cannot make the
    // absence check pass on its own.
    if (in_case.stale) {
        ASSERT_NE(tag(a.ctx, in_case.stale), "") << "fixture lacks " << in_case.stale;
        EXPECT_EQ(tag(b.ctx, in_case.stale), "") << what;
    }
    // The enhanced audio is the only audio stream, and the first.
    ASSERT_GE(b.ctx->nb_streams, 1u);
    // Streams after the first may be the cover; the next loop requires exactly one audio stream
    // among all of them.
    EXPECT_EQ(b.ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO) << what;
    int audio = 0;
    for (unsigned i = 0; i < b.ctx->nb_streams; i++)
        audio += b.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    EXPECT_EQ(audio, 1) << what;

    const AVStream* pic_in = cover_of(a.ctx);
    const AVStream* pic_out = cover_of(b.ctx);
    // Checks the fixture, not the writer: the input's picture must match its input_case.
    ASSERT_EQ(pic_in != nullptr, in_case.cover) << "fixture " << in_case.name;
    // WAV holds no picture, so for it, as for inputs without a cover, the output must have none.
    if (in_case.cover && !is_wav) {
        ASSERT_NE(pic_out, nullptr) << what;
        EXPECT_EQ(pic_out->codecpar->codec_id, pic_in->codecpar->codec_id) << what;
        // Sizes are equal before memcmp, so it reads within both buffers; equal bytes mean the
        // picture was carried without being re-encoded.
        ASSERT_EQ(pic_out->attached_pic.size, pic_in->attached_pic.size) << what;
        EXPECT_EQ(memcmp(pic_out->attached_pic.data, pic_in->attached_pic.data,
                         pic_in->attached_pic.size),
                  0)
            << what;
    } else {
        EXPECT_EQ(pic_out, nullptr) << what;
    }

    // Also a fixture check; for WAV only zero chapters are expected and the chapter loop is
    // skipped.
    ASSERT_EQ(a.ctx->nb_chapters, in_case.chapters ? 2u : 0u) << "fixture " << in_case.name;
    if (is_wav) {
        EXPECT_EQ(b.ctx->nb_chapters, 0u) << what;
        return;
    }
    ASSERT_EQ(b.ctx->nb_chapters, a.ctx->nb_chapters) << what;
    for (unsigned i = 0; i < a.ctx->nb_chapters; i++) {
        const AVChapter* x = a.ctx->chapters[i];
        const AVChapter* y = b.ctx->chapters[i];
        // Starts must agree within 1 ms after both are converted by ms().
        EXPECT_NEAR(ms(y, y->start), ms(x, x->start), 1) << what << " chapter " << i;
        // ID3v2 and MP4 store where a chapter ends; Vorbis comments only starts.
        if (!std::strcmp(ext, "mp3") || !std::strcmp(ext, "m4a")) {
            EXPECT_NEAR(ms(y, y->end), ms(x, x->end), 1) << what << " chapter " << i;
        }
        // The input must have a title for each chapter; the output's must be present and equal.
        const AVDictionaryEntry* tx = av_dict_get(x->metadata, "title", nullptr, 0);
        const AVDictionaryEntry* ty = av_dict_get(y->metadata, "title", nullptr, 0);
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(ty, nullptr) << what;
        EXPECT_STREQ(ty->value, tx->value) << what;
    }
}

}  // namespace

TEST(MetadataRoundTrip, EveryInputToEveryOutput) {
    // Five inputs times six outputs gives thirty rewrites into one scratch directory, each checked
    // right after it is written.
    std::string dir = scratch_dir("meta_matrix");
    for (const input_case& in_case : INPUTS) {
        std::string in = make_input(in_case);
        for (const char* ext : OUTPUT_EXTS) {
            std::string out = dir + "/" + in_case.name + "." + ext;
            rewrite(in, out);
            check_round_trip(in_case, in, out, ext);
        }
    }
}

TEST(MetadataRoundTrip, CoverWithoutTagsOrChaptersAndNoSource) {
    // A picture-only input still gets its cover across; without a source the
    // output holds nothing but the audio and the muxer's own encoder tag.
    std::string in = ffmpeg_fixture(
        "cover_only.mp3",
        "-f lavfi -i sine=d=1 -f lavfi -i color=c=blue:s=16x16:d=0.04 -map 0:a -map 1:v -frames:v 1 "
        "-c:v mjpeg -disposition:v attached_pic -map_metadata -1");
    std::string dir = scratch_dir("meta_cover");
    // Rewritten with the input as source: only the cover, no tags or chapters, is expected to pass
    // across.
    rewrite(in, dir + "/c.m4a");
    opened o;
    ASSERT_TRUE(open_file(dir + "/c.m4a", &o));
    ASSERT_NE(cover_of(o.ctx), nullptr);
    EXPECT_EQ(o.ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    // -map_metadata -1 stripped the fixture's tags, so no title may appear.
    EXPECT_EQ(tag(o.ctx, "title"), "");

    // encode_file without a source argument, so nothing from the input file should reach the MP3.
    decoded_file d;
    ASSERT_TRUE(decode_file(in, &d));
    ASSERT_EQ(encode_file((dir + "/n.mp3").c_str(), d.pcm.data(), d.frames, d.sample_rate,
                          d.channels),
              0);
    opened n;
    ASSERT_TRUE(open_file(dir + "/n.mp3", &n));
    EXPECT_EQ(n.ctx->nb_streams, 1u);
    EXPECT_EQ(n.ctx->nb_chapters, 0u);
    // An empty key with AV_DICT_IGNORE_SUFFIX visits every entry; each must be "encoder", and no
    // entries at all also passes.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(n.ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        EXPECT_STREQ(e->key, "encoder");
}
TEST(MetadataEnhance, TheWholeCallCarriesTagsCoverAndChapters) {
    // Through the public call: the podcast case, and a FLAC archive to Opus.
    std::string dir = scratch_dir("meta_enhance");
    // Holds a reference into INPUTS, so check_round_trip sees the same cover, chapter and stale
    // settings as the matrix test.
    const struct {
        const input_case& in;
        const char* ext;
    } cases[] = {{INPUTS[0], "m4a"}, {INPUTS[2], "opus"}, {INPUTS[1], "mp3"}};
    for (const auto& c : cases) {
        std::string in = make_input(c.in);
        std::string out = dir + "/episode." + c.ext;
        // Receives the call's JSON text, which this test does not inspect.
        const char* json = nullptr;
        ASSERT_EQ(audioenhancer_enhance(in.c_str(), out.c_str(), "{\"eq\":\"podcast\"}", &json),
                  0)
            << audioenhancer_last_error();
        // Opus counts as neither mp3 nor m4a in check_round_trip, so chapter starts and titles are
        // compared but not ends.
        check_round_trip(c.in, in, out, c.ext);
    }
}
