// Decoding whole files into interleaved float samples: formats, layouts,
// sample conversion, streams other than audio, and broken inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/decoder.h"
#include "engine/pcm.h"
#include "fixtures.h"

namespace {

// Writes a 16-bit value little-endian, low byte first, as RIFF requires.
void put_u16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}
// Writes a 32-bit value little-endian, byte i taken from bits 8*i up.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A canonical RIFF/WAVE file. tag 1 = integer PCM, 3 = IEEE float.
std::string wav_bytes(int tag, int bits, int channels, int rate, const std::string& data,
                      uint32_t declared_data_size) {
    // The RIFF size counts everything after its own 8 bytes. That is "WAVE" (4) + the fmt header
    // (8) + fmt body (16) + the data header (8) = 36, plus the data. The whole header is therefore
    // 44 bytes.
    std::string s = "RIFF";
    put_u32(s, 36 + declared_data_size);
    s += "WAVEfmt ";
    put_u32(s, 16);
    put_u16(s, static_cast<uint16_t>(tag));
    put_u16(s, static_cast<uint16_t>(channels));
    put_u32(s, static_cast<uint32_t>(rate));
    // The byte rate is rate * channels * bits / 8, for example 48000 * 2 * 16 / 8 = 192000. The
    // next field is the frame size, 4 bytes for 16-bit stereo.
    put_u32(s, static_cast<uint32_t>(rate * channels * bits / 8));
    put_u16(s, static_cast<uint16_t>(channels * bits / 8));
    put_u16(s, static_cast<uint16_t>(bits));
    s += "data";
    put_u32(s, declared_data_size);
    return s + data;
}

// The declared data size is the real length of the data.
std::string wav_bytes(int tag, int bits, int channels, int rate, const std::string& data) {
    return wav_bytes(tag, bits, channels, rate, data, static_cast<uint32_t>(data.size()));
}

template <typename T>
std::string raw(const std::vector<T>& v) {
    // Takes the vector's bytes in host order, unconverted.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

std::string write_fixture(const std::string& name, const std::string& bytes) {
    // Writes the bytes under the fixture directory and returns the path for decode.
    std::string path = fixture_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

// What 16-bit samples decode to: s / 32768, exact in float.
std::vector<float> to_flt(const std::vector<int16_t>& v) {
    // Maps -32768 to -1.0 and 32767 to 32767/32768. Both are exact in float because the divisor is
    // a power of two.
    std::vector<float> f(v.size());
    for (size_t i = 0; i < v.size(); i++) f[i] = v[i] / 32768.0f;
    return f;
}

// Samples that visit the extremes, zero, odd values and both signs.
std::vector<int16_t> known_s16(int frames, int channels) {
    // For the first 10 frames each channel c cycles the special values shifted by c, so channels
    // never carry the same sample. Later frames use primes mod 65536 minus 32768, which spans
    // -32768..32767. For example, i=10, c=0 gives 79190 % 65536 - 32768 = -19114.
    std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
    const int16_t special[] = {0, 1, -1, 32767, -32768, 12345, -12345, 256, -256, 2};
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            size_t k = static_cast<size_t>(i) * channels + c;
            v[k] = i < 10 ? special[(i + c) % 10]
                          : static_cast<int16_t>((i * 7919 + c * 104729) % 65536 - 32768);
        }
    return v;
}

// The initial values are sentinels: frames stays -7 and the rcs stay -2 unless the decoder writes
// them.
struct opened {
    decoder_state st;
    pcm_vector pcm;  // every block decode_each handed on, in order
    int64_t frames = -7;
    int open_rc = -2;
    int all_rc = -2;
};

// Clears g_err so any message seen comes from this call. Channels are copied even after a failed
// open. decode_each runs only if the open succeeded, with pcm_vector_add gathering every block.
void decode(const std::string& path, opened* o) {
    g_err[0] = '\0';
    o->open_rc = decode_open(&o->st, path.c_str());
    o->pcm.channels = o->st.channels;
    if (o->open_rc == 0) o->all_rc = decode_each(&o->st, pcm_vector_add, &o->pcm, &o->frames);
}

// The count decode_each reports is what it handed on.
void expect_count_matches(const opened& o) {
    // The sample count must equal frames times channels.
    EXPECT_EQ(static_cast<int64_t>(o.pcm.samples.size()), o.frames * o.st.channels);
}

// A sample in 16-bit steps, for messages.
double steps(float x) { return x * 32768.0; }

// name is the fixture file and args the ffmpeg arguments that make it; codec and format are the
// names the decoder state must report.
struct format_case {
    const char* name;
    const char* args;
    int rate;
    int channels;
    int64_t frames;  // expected frames
    int64_t slack;   // allowed difference (codec delay and padding)
    const char* codec;
    const char* format;
};

class DecodeFormats : public ::testing::TestWithParam<format_case> {};

}  // namespace

// ---------------------------------------------------------------- formats

TEST_P(DecodeFormats, RateChannelsFramesAndNames) {
    // Lossy cases are checked with the frame slack. The duration is allowed 0.06 s either way.
    const format_case& c = GetParam();
    std::string path = ffmpeg_fixture(c.name, c.args);
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.open_rc, 0) << g_err;
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.st.sample_rate, c.rate);
    EXPECT_EQ(o.st.channels, c.channels);
    EXPECT_STREQ(o.st.codec, c.codec);
    EXPECT_STREQ(o.st.format, c.format);
    EXPECT_NEAR(static_cast<double>(o.frames), static_cast<double>(c.frames),
                static_cast<double>(c.slack));
    EXPECT_NEAR(o.st.duration_s, static_cast<double>(c.frames) / c.rate, 0.06);
    expect_count_matches(o);

    // The tone is really there, at its level.
    float peak = 0.0f;
    for (float x : o.pcm.samples) peak = std::max(peak, std::fabs(x));
    // A -6 dBFS tone peaks near 16384 steps, so 8000..20000 proves the level without needing exact
    // samples.
    EXPECT_GT(peak, 8000 / 32768.0f);
    EXPECT_LT(peak, 20000 / 32768.0f);
}

// A 1 kHz tone at about -6 dBFS (peak 0.5).
#define TONE(rate, d) "-f lavfi -i sine=f=1000:d=" #d ":sample_rate=" #rate " -af volume=12dB"

// Lossless cases must match the frame count exactly. MP3 allows 2400 frames and AAC and Vorbis
// 2100, for codec delay and padding.
INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeFormats,
    ::testing::Values(
        format_case{"dec_mono_44k.wav", TONE(44100, 2), 44100, 1, 88200, 0, "pcm_s16le", "wav"},
        format_case{"dec_stereo_48k.wav", TONE(48000, 3) " -ac 2", 48000, 2, 144000, 0, "pcm_s16le",
                    "wav"},
        format_case{"dec_stereo_44k.flac", TONE(44100, 2) " -ac 2", 44100, 2, 88200, 0, "flac",
                    "flac"},
        format_case{"dec_mono_48k.flac", TONE(48000, 1), 48000, 1, 48000, 0, "flac", "flac"},
        format_case{"dec_mono_48k.mp3", TONE(48000, 2) " -c:a libmp3lame -b:a 128k", 48000, 1, 96000,
                    2400, "mp3", "mp3"},
        format_case{"dec_stereo_44k.mp3", TONE(44100, 2) " -ac 2 -c:a libmp3lame", 44100, 2, 88200,
                    2400, "mp3", "mp3"},
        format_case{"dec_stereo_44k.m4a", TONE(44100, 2) " -ac 2 -c:a aac", 44100, 2, 88200, 2100,
                    "aac", "mov,mp4,m4a,3gp,3g2,mj2"},
        format_case{"dec_mono_48k.m4a", TONE(48000, 2) " -c:a aac", 48000, 1, 96000, 2100, "aac",
                    "mov,mp4,m4a,3gp,3g2,mj2"},
        format_case{"dec_stereo_48k.ogg", TONE(48000, 2) " -ac 2 -c:a libvorbis", 48000, 2, 96000,
                    2100, "vorbis", "ogg"}),
    [](const ::testing::TestParamInfo<format_case>& info) {
        // Test names may hold only letters, digits and underscores, so "dec_mono_44k.wav" becomes
        // "dec_mono_44k_wav".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---------------------------------------------------------------- samples

TEST(DecodeSamples, S16WavComesBackBitExact) {
    // Eight channels is the widest count kept as is; ten channels collapse to one (see
    // DecodeLayouts).
    for (int channels : {1, 2, 8}) {
        std::vector<int16_t> samples = known_s16(5000, channels);
        std::string path = write_fixture("dec_known_s16_" + std::to_string(channels) + ".wav",
                                         wav_bytes(1, 16, channels, 48000, raw(samples)));
        opened o;
        decode(path, &o);
        ASSERT_EQ(o.all_rc, 0) << g_err;
        ASSERT_EQ(o.st.channels, channels);
        ASSERT_EQ(o.frames, 5000);
        EXPECT_EQ(o.pcm.samples, to_flt(samples)) << channels;
    }
}

TEST(DecodeSamples, PlanarS16FromFlacIsInterleavedExactly) {
    std::vector<int16_t> samples = known_s16(20000, 2);
    std::string wav = write_fixture("dec_known_flac_src.wav", wav_bytes(1, 16, 2, 44100, raw(samples)));
    // The same samples go through ffmpeg's FLAC encoder and back, so any interleaving slip shows
    // as a mismatch.
    std::string path = ffmpeg_fixture("dec_known_s16.flac", "-i '" + wav + "' -c:a flac");
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, 20000);
    ASSERT_EQ(o.st.channels, 2);
    EXPECT_EQ(o.pcm.samples, to_flt(samples));
}

TEST(DecodeSamples, U8IsCenteredAndScaled) {
    std::vector<uint8_t> samples;
    for (int i = 0; i < 256; i++) samples.push_back(static_cast<uint8_t>(i));
    std::string path = write_fixture("dec_u8.wav", wav_bytes(1, 8, 1, 8000, raw(samples)));
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, 256);
    ASSERT_EQ(o.pcm.samples.size(), 256u);
    // Unsigned 8-bit is centred on 128 and divided by 128. So 0 gives -1.0, 128 gives 0.0 and 255
    // gives 127/128 = 0.9921875.
    for (int i = 0; i < 256; i++) ASSERT_EQ(o.pcm.samples[i], (i - 128) / 128.0f) << "u8 " << i;
    EXPECT_EQ(o.pcm.samples[0], -1.0f);
    EXPECT_EQ(o.pcm.samples[128], 0.0f);
    EXPECT_EQ(o.pcm.samples[255], 0.9921875f);
}

TEST(DecodeSamples, S32AndS24AreScaledByTheirFullScale) {
    std::vector<int32_t> s32 = {0, 1, -1, 65536, -65536, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30),
                                123456789, -987654321, 65537, -65537};
    std::string p32 = write_fixture("dec_s32.wav", wav_bytes(1, 32, 1, 48000, raw(s32)));
    opened o;
    decode(p32, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, static_cast<int64_t>(s32.size()));
    ASSERT_EQ(o.pcm.samples.size(), s32.size());
    // s / 2^31 is exact in double; float rounds it once.
    for (size_t i = 0; i < s32.size(); i++)
        EXPECT_EQ(o.pcm.samples[i], static_cast<float>(s32[i] / 2147483648.0)) << "s32 " << s32[i];
    // 65536 / 2^31 = 2^-15 = 1/32768.
    EXPECT_EQ(o.pcm.samples[3], 1.0f / 32768.0f);  // 65536
    EXPECT_EQ(o.pcm.samples[5], 1.0f);             // INT32_MAX rounds to full scale
    EXPECT_EQ(o.pcm.samples[6], -1.0f);
    // 1 << 30 is half of 2^31.
    EXPECT_EQ(o.pcm.samples[7], 0.5f);
    EXPECT_NE(o.pcm.samples[1], 0.0f);  // the lowest bit is not lost

    // 24-bit PCM decodes to 32-bit samples shifted up by 8 bits.
    std::vector<int32_t> s24 = {0, 1, -1, 8388607, -8388608, 4194304, -12345, 256};
    std::string bytes;
    // Each value is written as three bytes, low byte first; -1 becomes ff ff ff.
    for (int32_t v : s24)
        for (int b = 0; b < 3; b++) bytes += static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff);
    std::string p24 = write_fixture("dec_s24.wav", wav_bytes(1, 24, 1, 48000, bytes));
    opened o24;
    decode(p24, &o24);
    ASSERT_EQ(o24.all_rc, 0) << g_err;
    ASSERT_EQ(o24.frames, static_cast<int64_t>(s24.size()));
    ASSERT_EQ(o24.pcm.samples.size(), s24.size());
    for (size_t i = 0; i < s24.size(); i++)
        EXPECT_EQ(o24.pcm.samples[i], s24[i] / 8388608.0f) << "s24 " << s24[i];
    EXPECT_EQ(o24.pcm.samples[4], -1.0f);
}

TEST(DecodeSamples, FloatPassesUnchangedOversIncluded) {
    std::vector<float> f = {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f, 0.99999f, 2e-5f, -2e-5f,
                            1.0000001f, -1.0000305f, 100.0f, -100.0f};
    std::vector<float> stereo;
    // Frames are interleaved as (x, -x). Index 6 is frame 3's left channel (1.5), and index 25 is
    // frame 12's right channel (-100).
    for (float x : f) {
        stereo.push_back(x);
        stereo.push_back(-x);
    }
    std::string path = write_fixture("dec_f32.wav", wav_bytes(3, 32, 2, 48000, raw(stereo)));
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, static_cast<int64_t>(f.size()));
    ASSERT_EQ(o.pcm.samples.size(), stereo.size());
    // Bit for bit: the sign of -0.0 too, and nothing clipped.
    EXPECT_EQ(std::memcmp(o.pcm.samples.data(), stereo.data(), stereo.size() * sizeof(float)), 0);
    EXPECT_EQ(o.pcm.samples[6], 1.5f);
    EXPECT_EQ(o.pcm.samples[25], -100.0f);

    // Double samples are narrowed to float, overs kept.
    std::vector<double> d = {0.0, 0.5, -0.25, 1.0, -1.0, 2.5, -3.0, 0.1, 1e-5};
    // Tag 3 with 64 bits declares IEEE double samples.
    std::string pd = write_fixture("dec_f64.wav", wav_bytes(3, 64, 1, 48000, raw(d)));
    opened od;
    decode(pd, &od);
    ASSERT_EQ(od.all_rc, 0) << g_err;
    ASSERT_EQ(od.pcm.samples.size(), d.size());
    for (size_t i = 0; i < d.size(); i++)
        EXPECT_EQ(od.pcm.samples[i], static_cast<float>(d[i])) << "double " << d[i];
}

// ---------------------------------------------------------------- layouts

TEST(DecodeLayouts, MoreThanEightChannelsKeepChannelZero) {
    const int channels = 10, frames = 3000;
    std::vector<int16_t> s16(static_cast<size_t>(frames) * channels);
    std::vector<float> flt(s16.size());
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            // Channel 0 holds 1000 + i % 100, and the other channels are larger. A mix or a wrong
            // channel would therefore break the exact match.
            s16[i * channels + c] = static_cast<int16_t>((c + 1) * 1000 + i % 100);
            // Channel 0 alternates ±0.25 and the others ∓0.5, so any averaging of channels would
            // change the sign or size. Even frames give -0.25.
            flt[i * channels + c] = (c == 0 ? 0.25f : -0.5f) * (i % 2 ? 1.0f : -1.0f);
        }

    std::string p16 = write_fixture("dec_10ch_s16.wav", wav_bytes(1, 16, channels, 48000, raw(s16)));
    opened o;
    decode(p16, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.st.channels, 1);
    ASSERT_EQ(o.frames, frames);
    ASSERT_EQ(o.pcm.samples.size(), static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(o.pcm.samples[i], (1000 + i % 100) / 32768.0f) << "frame " << i;

    std::string pf = write_fixture("dec_10ch_f32.wav", wav_bytes(3, 32, channels, 48000, raw(flt)));
    opened of;
    decode(pf, &of);
    ASSERT_EQ(of.all_rc, 0) << g_err;
    EXPECT_EQ(of.st.channels, 1);
    ASSERT_EQ(of.frames, frames);
    ASSERT_EQ(of.pcm.samples.size(), static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(of.pcm.samples[i], i % 2 ? 0.25f : -0.25f) << "frame " << i;
}

TEST(DecodeLayouts, TenSinesFromFfmpegKeepTheFirstOne) {
    // Channel 0 is a 500 Hz tone, the others are silent: channel 0's
    // signal, not a mix or interleaved samples, must come out.
    std::string expr = "0.5*sin(2*PI*500*t)";
    // aevalsrc separates channel expressions with '|': one sine, then nine silent channels.
    for (int c = 1; c < 10; c++) expr += "|0";
    std::string path = ffmpeg_fixture("dec_10ch_sine.wav", "-f lavfi -i 'aevalsrc=" + expr + ":s=16000:d=1'");
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.st.channels, 1);
    ASSERT_EQ(o.frames, 16000);
    ASSERT_EQ(o.pcm.samples.size(), 16000u);
    for (int i = 0; i < 16000; i++) {
        double expect = 0.5 * std::sin(2 * M_PI * 500 * i / 16000.0);
        // The tolerance of 2 steps covers the 16-bit quantisation of the WAV.
        ASSERT_NEAR(o.pcm.samples[i], expect, 2.0 / 32768) << "frame " << i;
    }
}

TEST(DecodeLayouts, FiveOneKeepsSixChannels) {
    std::string path = ffmpeg_fixture(
        "dec_51.wav", "-f lavfi -i 'aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:s=48000:d=1:c=5.1'");
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.st.channels, 6);
    ASSERT_EQ(o.frames, 48000);
    expect_count_matches(o);
    // Channel c holds (c + 1) * 0.1; frame 100 starts at sample 600 in the six-channel interleave.
    for (int c = 0; c < 6; c++) EXPECT_NEAR(o.pcm.samples[100 * 6 + c], (c + 1) * 0.1, 2.0 / 32768) << c;
}

// ---------------------------------------------------------------- streams

TEST(DecodeStreams, VideoAndAudioYieldsTheAudioOnly) {
    // Video is the first input and audio the second, so audio is stream 1 in both files.
    struct {
        const char* name;
        const char* args;
        int64_t frames;
        int64_t slack;
    } cases[] = {
        {"dec_av.mkv",
         "-f lavfi -i testsrc=size=64x48:rate=10:d=1 -f lavfi -i sine=f=440:d=1:sample_rate=48000 "
         "-c:v mpeg4 -c:a pcm_s16le",
         48000, 0},
        {"dec_av.mp4",
         "-f lavfi -i testsrc=size=64x48:rate=10:d=1 -f lavfi -i sine=f=440:d=1:sample_rate=48000 "
         "-c:v mpeg4 -c:a aac",
         48000, 2100},
    };
    for (const auto& c : cases) {
        std::string path = ffmpeg_fixture(c.name, c.args);
        opened o;
        decode(path, &o);
        ASSERT_EQ(o.all_rc, 0) << c.name << ": " << g_err;
        EXPECT_EQ(o.st.stream_index, 1) << c.name;
        EXPECT_EQ(o.st.sample_rate, 48000);
        EXPECT_EQ(o.st.channels, 1);
        EXPECT_NEAR(static_cast<double>(o.frames), static_cast<double>(c.frames),
                    static_cast<double>(c.slack))
            << c.name;
        // The sine is mono, so the sample count equals the frame count.
        EXPECT_EQ(static_cast<int64_t>(o.pcm.samples.size()), o.frames) << c.name;
        EXPECT_NEAR(o.st.duration_s, 1.0, 0.06) << c.name;
    }
}

TEST(DecodeStreams, NoAudioStream) {
    std::string png = ffmpeg_fixture("dec_image.png", "-f lavfi -i testsrc=size=32x32:d=1 -frames:v 1");
    std::string video = ffmpeg_fixture("dec_video_only.mkv",
                                       "-f lavfi -i testsrc=size=32x32:rate=5:d=1 -c:v mpeg4");
    // An image and a video-only file both fail the open. fmt, dec and frame are left null.
    for (const std::string& path : {png, video}) {
        decoder_state st;
        g_err[0] = '\0';
        EXPECT_EQ(decode_open(&st, path.c_str()), -1) << path;
        EXPECT_EQ(std::string(g_err), "no audio stream in " + path);
        EXPECT_FALSE(st.fmt);
        EXPECT_FALSE(st.dec);
        EXPECT_FALSE(st.frame);
    }
}

// ---------------------------------------------------------------- broken inputs

TEST(DecodeBroken, ZeroFramesNamesThePath) {
    // The header is valid but the data chunk is empty, so the open succeeds and only decode_each
    // fails. frames keeps its sentinel.
    std::string path = write_fixture("dec_empty_data.wav", wav_bytes(1, 16, 2, 44100, ""));
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.open_rc, 0) << g_err;
    EXPECT_EQ(o.all_rc, -1);
    EXPECT_EQ(std::string(g_err), "no audio data decoded from " + path);
    EXPECT_TRUE(o.pcm.samples.empty());
    EXPECT_EQ(o.frames, -7);
}

TEST(DecodeBroken, TextIsNoInput) {
    std::string path = write_fixture("dec_notes.txt", "These are my notes.\nNothing to hear here.\n");
    std::string dat = write_fixture("dec_notes.dat", "These are my notes.\nNothing to hear here.\n");
    decoder_state st;
    g_err[0] = '\0';
    EXPECT_EQ(decode_open(&st, path.c_str()), -1);
    EXPECT_EQ(std::string(g_err), "cannot open input " + path);
    // Without a telling extension FFmpeg may take the text for raw data and
    // give up only when it looks for streams.
    g_err[0] = '\0';
    EXPECT_EQ(decode_open(&st, dat.c_str()), -1);
    std::string err = g_err;
    EXPECT_TRUE(err == "cannot open input " + dat || err == "cannot read stream info " + dat) << err;
}

TEST(DecodeBroken, MissingAndEmptyFiles) {
    std::string empty = write_fixture("dec_zero_bytes.wav", "");
    std::string missing = fixture_dir() + "/dec_does_not_exist.wav";
    for (const std::string& p : {empty, missing}) {
        decoder_state st;
        g_err[0] = '\0';
        EXPECT_EQ(decode_open(&st, p.c_str()), -1);
        EXPECT_EQ(std::string(g_err), "cannot open input " + p);
    }
}

TEST(DecodeBroken, TruncatedWavKeepsWhatIsThere) {
    std::vector<int16_t> samples = known_s16(48000, 2);
    std::string full = wav_bytes(1, 16, 2, 48000, raw(samples));
    // The header promises a second of audio; only 1000 frames follow.
    std::string path = write_fixture("dec_truncated.wav", full.substr(0, 44 + 1000 * 4));
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, 1000);
    std::vector<float> want = to_flt(samples);
    want.resize(1000 * 2);
    EXPECT_EQ(o.pcm.samples, want);
    // A stray half sample at the end is data the decoder refuses: the call
    // fails with the decoder's own words instead of inventing a sample.
    path = write_fixture("dec_truncated_odd.wav", full.substr(0, 44 + 1000 * 4 + 1));
    opened odd;
    decode(path, &odd);
    EXPECT_EQ(odd.all_rc, -1);
    EXPECT_EQ(std::string(g_err).rfind("receive_frame: ", 0), 0u) << g_err;
}

TEST(DecodeBroken, TruncatedCompressedFilesDecodeOrFailCleanly) {
    struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"dec_trunc_src.flac", TONE(44100, 4) " -ac 2"},
        {"dec_trunc_src.mp3", TONE(44100, 4) " -ac 2 -c:a libmp3lame"},
        {"dec_trunc_src.ogg", TONE(44100, 4) " -ac 2 -c:a libvorbis"},
        {"dec_trunc_src.m4a", TONE(44100, 4) " -ac 2 -c:a aac"},
    };
    for (const auto& c : cases) {
        std::string src = ffmpeg_fixture(c.name, c.args);
        FILE* f = std::fopen(src.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string bytes;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
        for (double keep : {0.5, 0.1}) {
            // Produces names such as trunc_50_dec_trunc_src.flac for 50% and 10% cuts.
            std::string path = fixture_dir() + "/trunc_" + std::to_string(static_cast<int>(keep * 100)) +
                               "_" + c.name;
            write_file(path, bytes.substr(0, static_cast<size_t>(bytes.size() * keep)));
            opened o;
            decode(path, &o);
            if (o.open_rc == 0 && o.all_rc == 0) {
                EXPECT_GT(o.frames, 0) << path;
                // A success must yield some audio but less than the full 4 s at 44100 Hz.
                EXPECT_LT(o.frames, 4 * 44100) << path;
                expect_count_matches(o);
            } else {
                // What decoded before the failure may have been handed on;
                // the count is not.
                EXPECT_NE(std::string(g_err), "") << path;
                EXPECT_EQ(o.frames, -7) << path;
            }
        }
    }
}

TEST(DecodeBroken, GarbageAfterAValidHeader) {
    // 8000 bytes of 0x55 read as 4000 mono 16-bit samples, each 0x5555 = 21845.
    std::string bytes = wav_bytes(1, 16, 1, 8000, std::string(8000, '\x55'));
    std::string path = write_fixture("dec_garbage_data.wav", bytes);
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.frames, 4000);
    ASSERT_EQ(o.pcm.samples.size(), 4000u);
    EXPECT_EQ(o.pcm.samples[3999], 0x5555 / 32768.0f);
}

// ---------------------------------------------------------------- duration

TEST(DecodeDuration, FromTheContainer) {
    std::string path = ffmpeg_fixture("dec_dur_10s.wav", TONE(44100, 10));
    decoder_state st;
    ASSERT_EQ(decode_open(&st, path.c_str()), 0) << g_err;
    // The duration is read at open, before any decoding, to within 1 ms.
    EXPECT_NEAR(st.duration_s, 10.0, 0.001);
}

TEST(DecodeDuration, NoDurationAnywhereGivesZero) {
    // A FLAC written to a pipe has no sample count in its header.
    std::string path = fixture_dir() + "/dec_piped.flac";
    // Piping through cat keeps ffmpeg from seeking back to fill the FLAC header.
    ASSERT_EQ(run_cmd("ffmpeg -nostdin -y -v error -f lavfi -i sine=f=1000:d=1:sample_rate=44100 "
                      "-c:a flac -f flac - | cat > '" + path + "'"),
              0);
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    EXPECT_EQ(o.st.duration_s, 0.0);
    EXPECT_EQ(o.frames, 44100);
}

// ---------------------------------------------------------------- state

TEST(DecodeState, OpenResetsAnEarlierState) {
    std::string stereo = ffmpeg_fixture("dec_stereo_48k.wav", TONE(48000, 3) " -ac 2");
    std::string mono = ffmpeg_fixture("dec_mono_44k.wav", TONE(44100, 2));
    decoder_state st;
    ASSERT_EQ(decode_open(&st, stereo.c_str()), 0) << g_err;
    // A second open on the same state must reflect only the mono 44100 Hz file. Its 2 s make 88200
    // frames.
    ASSERT_EQ(decode_open(&st, mono.c_str()), 0) << g_err;
    EXPECT_EQ(st.channels, 1);
    EXPECT_EQ(st.sample_rate, 44100);
    pcm_vector pcm;
    pcm.channels = st.channels;
    int64_t frames = 0;
    ASSERT_EQ(decode_each(&st, pcm_vector_add, &pcm, &frames), 0) << g_err;
    EXPECT_EQ(frames, 88200);
    EXPECT_EQ(pcm.samples.size(), 88200u);

    // A failed open leaves nothing behind.
    EXPECT_EQ(decode_open(&st, "/no/such/file.wav"), -1);
    EXPECT_FALSE(st.fmt);
    EXPECT_EQ(st.sample_rate, 0);
    EXPECT_STREQ(st.codec, "");
}

TEST(DecodeState, LongFileDecodesToItsEnd) {
    // 25 s at 48 kHz: many blocks, more than a million frames.
    std::string path = ffmpeg_fixture("dec_long_48k.wav", TONE(48000, 25));
    opened o;
    decode(path, &o);
    ASSERT_EQ(o.all_rc, 0) << g_err;
    ASSERT_EQ(o.frames, 1200000);
    ASSERT_EQ(o.pcm.samples.size(), 1200000u);
    // The tail is the tone, not silence or left-over memory.
    float peak = 0.0f;
    // Checks only the last 10000 samples.
    for (int64_t i = 1190000; i < 1200000; i++) peak = std::max(peak, std::fabs(o.pcm.samples[i]));
    EXPECT_GT(peak, 8000 / 32768.0f) << steps(peak);
}

namespace {
// calls counts sink calls from 1, fail_at is the call that fails, and seen sums the frames of the
// calls that succeeded.
struct failing_sink {
    int calls = 0;
    int fail_at = 0;
    int64_t seen = 0;
};
int fail_later(void* ctx, const float*, int64_t frames) {
    failing_sink* s = static_cast<failing_sink*>(ctx);
    // With fail_at = 3, calls 1 and 2 add to seen and call 3 returns -1 with its own message.
    if (++s->calls == s->fail_at) {
        set_err("sink stopped");
        return -1;
    }
    s->seen += frames;
    return 0;
}
}  // namespace

TEST(DecodeEach, SinkFailureStopsTheDecoding) {
    std::string path = ffmpeg_fixture("dec_long_48k.wav", TONE(48000, 25));
    decoder_state st;
    ASSERT_EQ(decode_open(&st, path.c_str()), 0) << g_err;
    failing_sink s;
    s.fail_at = 3;
    int64_t frames = -7;
    g_err[0] = '\0';
    EXPECT_EQ(decode_each(&st, fail_later, &s, &frames), -1);
    // The sink's own message stands, and nothing more is handed on.
    EXPECT_STREQ(g_err, "sink stopped");
    EXPECT_EQ(s.calls, 3);
    EXPECT_GT(s.seen, 0);
    EXPECT_LT(s.seen, 1200000);
    // A failing sink leaves the reported count untouched, like other failures.
    EXPECT_EQ(frames, -7);
}

TEST(PcmVector, GathersBlocksInOrder) {
    // 300000 stereo frames whose values step through [-1, 1) and repeat every 65536 samples.
    std::vector<float> in(2 * 300000);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<float>(i % 65536) / 32768.0f - 1.0f;
    pcm_vector v;
    v.channels = 2;
    // Many small blocks, then one larger than everything before it.
    for (int64_t at = 0; at < 1000; at += 10)
        ASSERT_EQ(pcm_vector_add(&v, in.data() + at * 2, 10), 0);
    // Then frames 1000..299999 arrive in one block, starting at sample 2000.
    ASSERT_EQ(pcm_vector_add(&v, in.data() + 2000, 299000), 0);
    EXPECT_EQ(v.samples, in);
    // A block of no frames adds nothing.
    ASSERT_EQ(pcm_vector_add(&v, in.data(), 0), 0);
    EXPECT_EQ(v.samples.size(), in.size());
}
