// The inputs and options a new user hands the library by mistake, each with
// the answer the README's bad-input table gives, plus names no file system
// forbids and decoding that would outgrow the machine's memory. Every call
// runs under a watchdog, so an input that blocks fails its case instead of
// hanging the suite.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audioenhancer.h"
#include "fixtures.h"

namespace {

// json is filled only on success; error is whatever the library last reported.
struct answer {
    int rc = 0;
    std::string json, error;
};

// SIGALRM ends the test program: a call that blocks fails instead of hanging.
struct watchdog {
    // SIGALRM's default action ends the process after 300 seconds. The destructor cancels the
    // alarm so later tests are unaffected.
    watchdog() { alarm(300); }
    ~watchdog() { alarm(0); }
};

answer probe(const std::string& path) {
    watchdog w;
    const char* json = nullptr;
    answer a;
    a.rc = audioenhancer_probe(path.c_str(), &json);
    a.json = a.rc == 0 && json ? json : "";
    a.error = audioenhancer_last_error();
    return a;
}

// options defaults to null, which the options test uses to check that null means the defaults.
answer enhance(const std::string& in, const std::string& out, const char* options = nullptr) {
    watchdog w;
    const char* json = nullptr;
    answer a;
    a.rc = audioenhancer_enhance(in.c_str(), out.c_str(), options, &json);
    a.json = a.rc == 0 && json ? json : "";
    a.error = audioenhancer_last_error();
    return a;
}

answer batch(const std::string& in, const std::string& out) {
    watchdog w;
    const char* json = nullptr;
    answer a;
    // Every batch here uses the same fixed options.
    a.rc = audioenhancer_batch(in.c_str(), out.c_str(), "{\"loudnorm\":false}", &json);
    a.json = a.rc == 0 && json ? json : "";
    a.error = audioenhancer_last_error();
    return a;
}

// Sorted, so before/after snapshots compare equal regardless of readdir order. A directory that
// cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat counts symlinks and special files without following them.
    return lstat(path.c_str(), &st) == 0;
}

std::string tone(const std::string& name, double seconds) {
    // A 440 Hz stereo sine at 44.1 kHz, lasting the given number of seconds.
    return ffmpeg_fixture(name, "-f lavfi -i sine=f=440:d=" + std::to_string(seconds) +
                                    ":sample_rate=44100 -ac 2");
}

// A string member of a JSON answer, "" when the answer does not parse.
std::string member(const std::string& json, const char* key) {
    yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
    // yyjson's getters return null for null input, so an unparsable answer or a missing key ends
    // as "".
    const char* v = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), key));
    std::string out = v ? v : "";
    yyjson_doc_free(doc);
    return out;
}

int64_t number(const std::string& json, const char* key) {
    yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
    // Gives 0 when the answer does not parse or the key is absent.
    int64_t v = yyjson_get_int(yyjson_obj_get(yyjson_doc_get_root(doc), key));
    yyjson_doc_free(doc);
    return v;
}

// ---- inputs: one row of the README's table each ----

struct input_case {
    const char* name;
    // Makes the input under dir and returns its path.
    std::function<std::string(const std::string& dir)> make;
    // The start of the message, or null when probe and enhance succeed.
    const char* message;
};

// Writes the bytes and returns the path, so each table row can build its input in one expression.
std::string with_bytes(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    return path;
}

// A WAV header for 16-bit mono at `rate` declaring `data_bytes` of samples.
std::string wav_header(uint32_t rate, uint32_t data_bytes) {
    // The four dots reserve the RIFF size, which is patched at the end once the data size is
    // known.
    std::string h = "RIFF....WAVEfmt ";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) h += static_cast<char>(v >> (8 * i)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; i++) h += static_cast<char>(v >> (8 * i)); };
    // Little-endian fmt chunk: size 16, format 1, one channel, rate, byte rate rate*2, block align
    // 2, 16 bits. At 44100 Hz the byte rate is 88200.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    h += "data";
    u32(data_bytes);
    // The RIFF size counts the 36 header bytes after it plus the data. 0xFFFFFF00 + 36 would wrap
    // to 0x24, so large sizes are clamped to 0xFFFFFFFF. A data size of 8000 gives 8036.
    uint32_t riff = data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : data_bytes + 36;
    for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>(riff >> (8 * i));
    return h;
}

// message is matched as a prefix of the error; null rows must succeed.
const input_case INPUTS[] = {
    {"MissingFile", [](const std::string& d) { return d + "/missing.wav"; }, "file not found: "},
    {"Directory",
     [](const std::string& d) {
         // A directory with an audio-like name.
         mkdir((d + "/dir.wav").c_str(), 0777);
         return d + "/dir.wav";
     },
     "file not found: "},
    {"Fifo",
     [](const std::string& d) {
         // Opening a FIFO for reading blocks until a writer appears, which is why calls run under
         // the watchdog.
         mkfifo((d + "/pipe.wav").c_str(), 0666);
         return d + "/pipe.wav";
     },
     "file not found: "},
    {"Socket",
     [](const std::string&) {
         // Socket paths are short; the scratch directory may not be.
         std::string path = "/tmp/ae_robust_" + std::to_string(getpid()) + ".wav";
         // Removing a leftover socket keeps bind from failing with address-in-use. The socket file
         // stays on disk after close.
         unlink(path.c_str());
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // snprintf cuts the path to fit sun_path rather than overrunning it.
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         close(fd);
         return path;
     },
     "file not found: "},
    {"CharacterDevice", [](const std::string&) { return std::string("/dev/zero"); }, "file not found: "},
    {"EmptyFile", [](const std::string& d) { return with_bytes(d + "/empty.wav", ""); }, "cannot open input "},
    {"Garbage",
     [](const std::string& d) { return with_bytes(d + "/garbage.mp3", std::string(4096, '\x5a')); },
     "cannot open input "},
    {"TruncatedHeader",
     [](const std::string& d) {
         // The first 30 bytes of a valid FLAC file.
         return with_bytes(d + "/head.flac", read_all(tone("robust_tone.flac", 1.0)).substr(0, 30));
     },
     "cannot open input "},
    {"TruncatedBody",
     [](const std::string& d) {
         std::string bytes = read_all(tone("robust_tone.mp3", 2.0));
         // The first half of a two-second MP3, which must still probe and enhance.
         return with_bytes(d + "/half.mp3", bytes.substr(0, bytes.size() / 2));
     },
     nullptr},
    {"WrongExtension",
     [](const std::string& d) { return with_bytes(d + "/flac.mp3", read_all(tone("robust_tone.flac", 1.0))); },
     nullptr},
    {"VideoOnly",
     [](const std::string&) {
         return ffmpeg_fixture("robust_video.mp4", "-f lavfi -i testsrc=d=0.5:s=64x64:r=10 -c:v mpeg4");
     },
     "no audio stream in "},
    {"ZeroFrames", [](const std::string& d) { return with_bytes(d + "/zero.wav", wav_header(44100, 0)); },
     "no audio data decoded from "},
    {"HugeDeclaredSize",
     [](const std::string& d) {
         // The header declares 0xFFFFFF00 data bytes, but only 88200 follow: one second of 16-bit
         // mono at 44100 Hz. The call must still succeed.
         return with_bytes(d + "/huge.wav", wav_header(44100, 0xFFFFFF00u) + std::string(88200, '\x10'));
     },
     nullptr},
    {"AbsurdSampleRate",
     [](const std::string& d) {
         // The header is followed by 8000 bytes of samples.
         return with_bytes(d + "/rate.wav", wav_header(1699749696u, 8000) + std::string(8000, '\x10'));
     },
     "unsupported sample rate 1699749696"},
    {"Silence",
     [](const std::string&) { return ffmpeg_fixture("robust_silence.wav", "-f lavfi -i anullsrc=r=16000:cl=stereo -t 1"); },
     nullptr},
    {"ShorterThanOneLoudnessBlock", [](const std::string&) { return tone("robust_short.wav", 0.1); }, nullptr},
    {"PathLongerThanPathMax",
     [](const std::string& d) {
         // Adds 200-character components until the path is longer than PATH_MAX. Each component
         // stays under the usual 255-byte name limit, so only the total length is too long.
         std::string p = d;
         while (p.size() <= PATH_MAX) p += "/" + std::string(200, 'x');
         return p + ".wav";
     },
     "file not found: "},
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const input_case& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<input_case> {};

TEST_P(BadInput, ProbeAndEnhanceAnswerAsTheTableSays) {
    const input_case& c = GetParam();
    // Each row gets its own directory, so snapshots see only that row's files.
    const std::string dir = scratch_dir(std::string("robust_") + c.name);
    const std::string in = c.make(dir);
    const std::string out = dir + "/out.wav";

    // probe runs before the snapshot, so the comparison below sees only what enhance did.
    answer p = probe(in);
    const std::vector<std::string> before = names_in(dir);
    answer e = enhance(in, out);
    if (!c.message) {
        EXPECT_EQ(p.rc, 0) << p.error;
        EXPECT_EQ(e.rc, 0) << e.error;
        EXPECT_TRUE(exists(out));
        return;
    }
    for (const answer* a : {&p, &e}) {
        EXPECT_EQ(a->rc, -1);
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(a->error.rfind(c.message, 0), 0u) << a->error;
    }
    EXPECT_EQ(names_in(dir), before) << "a failed enhance left a file behind";
}

// Row names become test-name suffixes, which gtest allows only as letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<input_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(INPUTS), case_name);

// ---- outputs ----

TEST(BadOutput, EachRefusedWithItsMessageAndNothingWritten) {
    const std::string dir = scratch_dir("robust_outputs");
    const std::string in = tone("robust_tone.wav", 1.0);
    // A directory where the output should go, for the "cannot replace" row.
    mkdir((dir + "/taken.wav").c_str(), 0777);
    std::string too_long = dir;
    while (too_long.size() <= PATH_MAX) too_long += "/" + std::string(200, 'y');
    const struct {
        std::string out;
        const char* message;
    } rows[] = {
        {dir + "/out.xyz", "unsupported output extension .xyz"},
        {dir + "/out", "unsupported output extension ."},
        {in, "output path is the input file: "},
        {dir + "/no/such/dir/out.wav", "cannot open output file "},
        {dir + "/taken.wav", "cannot replace output file "},
        {too_long + ".wav", "cannot open output file "},
    };
    // The snapshot already holds taken.wav, so only new files would differ.
    const std::vector<std::string> before = names_in(dir);
    for (const auto& row : rows) {
        answer e = enhance(in, row.out);
        EXPECT_EQ(e.rc, -1) << row.out;
        EXPECT_EQ(e.error.rfind(row.message, 0), 0u) << e.error;
    }
    EXPECT_EQ(names_in(dir), before);
    // The refused "output is the input" row must leave the input's audio in place.
    EXPECT_GT(read_all(in).size(), 1000u) << "the input was touched";
}

// ---- options: every way of not being strict JSON ----

TEST(BadOptions, EveryStrictJsonViolationIsRefused) {
    // Each entry breaks strict JSON in one way, from comments and trailing commas to bad numbers,
    // escapes, control characters, invalid UTF-8, truncation and trailing text.
    const char* const NOT_JSON[] = {
        "\xef\xbb\xbf{}",      // byte order mark
        "{} // comment", "/* c */ {}", "{\"denoise\":1,}", "{\"eq\":[1,]}",
        "{\"denoise\":NaN}", "{\"denoise\":Infinity}", "{\"denoise\":-Infinity}",
        "{'denoise':1}", "{denoise:1}", "{\"denoise\":01}", "{\"denoise\":0x10}",
        "{\"denoise\":+1}", "{\"denoise\":.5}", "{\"denoise\":1.}", "{\"denoise\":1e400}",
        "{\"eq\":\"\\x\"}", "{\"eq\":\"a\tb\"}", "{\"eq\":\"\xff\"}", "{\"eq\":\"\\ud800\"}",
        "{", "{\"denoise\"", "{} x", "{}{}", "   ", "nul", "\"text",
    };
    // Valid JSON that is not an object gets its own exact message, not the parse-failure prefix.
    const char* const NOT_OBJECT[] = {"[1]", "\"text\"", "3", "null", "true"};
    const std::string dir = scratch_dir("robust_options");
    const std::string in = tone("robust_tone.wav", 1.0);
    const std::string out = dir + "/out.wav";
    for (const char* doc : NOT_JSON) {
        answer e = enhance(in, out, doc);
        EXPECT_EQ(e.rc, -1) << doc;
        EXPECT_EQ(e.error.rfind("options JSON parse failed: ", 0), 0u) << doc << ": " << e.error;
    }
    for (const char* doc : NOT_OBJECT) {
        answer e = enhance(in, out, doc);
        EXPECT_EQ(e.rc, -1) << doc;
        EXPECT_EQ(e.error, "options JSON must be an object") << doc;
    }
    // Checked before the two calls below, which do write the output.
    EXPECT_FALSE(exists(out));
    // Null and empty text are the defaults, not errors.
    EXPECT_EQ(enhance(in, out, "").rc, 0);
    EXPECT_EQ(enhance(in, out, nullptr).rc, 0);
}

// ---- FIFOs, sockets and devices in a batch directory ----

TEST(BadInputBatch, DevicesAreSkippedLikeDirectories) {
    const std::string dir = scratch_dir("robust_batch_devices");
    const std::string in = dir + "/in";
    mkdir(in.c_str(), 0777);
    write_file(in + "/good.wav", read_all(tone("robust_tone.wav", 1.0)));
    mkfifo((in + "/pipe.wav").c_str(), 0666);
    mkdir((in + "/dir.wav").c_str(), 0777);
    // Reading /dev/zero never ends. The batch must count only good.wav, with the FIFO, the
    // directory and this link counted as neither failed nor skipped.
    symlink("/dev/zero", (in + "/zero.wav").c_str());
    answer b = batch(in, dir + "/out");
    ASSERT_EQ(b.rc, 0) << b.error;
    EXPECT_EQ(number(b.json, "processed"), 1) << b.json;
    EXPECT_EQ(number(b.json, "failed"), 0) << b.json;
    EXPECT_EQ(number(b.json, "skipped"), 0) << b.json;
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string>{"good.wav"});
}

// ---- names no file system forbids ----

TEST(BadInputNames, SpacesQuotesAndNewlinesComeBackExactly) {
    const std::string dir = scratch_dir("robust_names");
    // Space, single and double quotes, a backslash, a newline and a tab.
    const std::string name = "a b 'c' \"d\" \\e\n\tf.wav";
    write_file(dir + "/" + name, read_all(tone("robust_tone.wav", 1.0)));
    answer p = probe(dir + "/" + name);
    EXPECT_EQ(p.rc, 0) << p.error;
    const std::string out = dir + "/out " + name;
    answer e = enhance(dir + "/" + name, out);
    ASSERT_EQ(e.rc, 0) << e.error;
    // The answer's output path must come back byte for byte.
    EXPECT_EQ(member(e.json, "output"), out);
}

TEST(BadInputNames, BytesThatAreNotUtf8AreReplacedAndTheAnswerKept) {
    const std::string dir = scratch_dir("robust_not_utf8");
    const std::string in = dir + "/in";
    mkdir(in.c_str(), 0777);
    const std::string audio = read_all(tone("robust_tone.wav", 1.0));
    // \xff is a byte that cannot appear in UTF-8.
    write_file(in + "/o\xffut.wav", audio);
    // The literal is split because "\xffad" would read a and d as more hex digits of the escape.
    write_file(in + "/b\xfe\xff" "ad.wav", audio);
    // UTF-8 encoding of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";

    EXPECT_EQ(probe(in + "/o\xffut.wav").rc, 0);
    answer e = enhance(in + "/o\xffut.wav", dir + "/o\xffut.wav");
    ASSERT_EQ(e.rc, 0) << e.error;
    // The answer shows the replacement, but the file on disk keeps its raw name.
    EXPECT_EQ(member(e.json, "output"), dir + "/o" + fffd + "ut.wav") << e.json;
    EXPECT_TRUE(exists(dir + "/o\xffut.wav")) << "the file keeps its own name";

    answer b = batch(in, dir + "/out");
    ASSERT_EQ(b.rc, 0) << b.error;
    EXPECT_EQ(number(b.json, "processed"), 2) << b.json;
    EXPECT_EQ(number(b.json, "failed"), 0) << b.json;
    // One replacement character for each byte.
    EXPECT_NE(b.json.find("\"in\":\"b" + fffd + fffd + "ad.wav\""), std::string::npos) << b.json;
    // Output names in a batch answer are replaced the same way.
    EXPECT_NE(b.json.find("\"out\":\"o" + fffd + "ut.wav\""), std::string::npos) << b.json;
    // The batch's output file keeps the raw bytes of its name.
    EXPECT_TRUE(exists(dir + "/out/b\xfe\xff" "ad.wav"));
}

// ---- decoding that would outgrow the memory (not under ASan, whose shadow
// memory needs an unlimited address space) ----

#if !defined(__SANITIZE_ADDRESS__)

// Runs fn in a child process and returns what it returned; a child that
// dies (the kernel's OOM killer, a crash) fails the test.
std::string in_child(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // Flushing before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string r = fn();
        ssize_t n = write(fds[1], r.data(), r.size());
        // _exit skips atexit handlers and static destructors the child shares with the test
        // runner. Exit status 1 reports a short write.
        _exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    // The parent closes its write end so the read loop ends when the child exits.
    close(fds[1]);
    std::string r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed child fails here, and r then holds only what it wrote before dying.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return r;
}

// For example "-1 cannot write temporary samples: ..." or "0 " on success.
std::string rc_and_error(const answer& a) { return std::to_string(a.rc) + " " + a.error; }

// FFmpeg's own messages (a misdetected format, a damaged stream) never
// reach the host's stderr, from the first call on.
TEST(QuietHost, StderrStaysEmpty) {
    const std::string dir = scratch_dir("robust_quiet");
    const std::string good = ffmpeg_fixture("robust_quiet.mp3",
                                            "-f lavfi -i sine=f=440:d=3:sample_rate=44100 -c:a libmp3lame");
    const std::string bytes = read_all(good);
    const std::string cut = dir + "/cut.mp3", garbage = dir + "/garbage.mp3";
    {
        std::FILE* f = std::fopen(cut.c_str(), "wb");
        ASSERT_TRUE(f);
        // The first half of a valid three-second MP3.
        std::fwrite(bytes.data(), 1, bytes.size() / 2, f);
        std::fclose(f);
        f = std::fopen(garbage.c_str(), "wb");
        ASSERT_TRUE(f);
        // 4096 generated bytes that are not an MP3.
        for (int i = 0; i < 4096; i++) std::fputc((i * 7919) & 0xff, f);
        std::fclose(f);
    }
    std::string r = in_child([&] {
        const std::string err = dir + "/stderr.txt";
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Only the child's descriptor 2 now points at the file; the parent's stderr is untouched.
        if (fd < 0 || dup2(fd, 2) < 0) return std::string("no redirect");
        std::string rcs = std::to_string(probe(garbage).rc) + std::to_string(probe(cut).rc) +
                          std::to_string(probe(good).rc) +
                          std::to_string(enhance(cut, dir + "/out.m4a").rc);
        return rcs + " " + read_all(err);
    });
    // The garbage probe fails with -1 and the other three calls return 0, giving "-1000". Nothing
    // may follow the space.
    EXPECT_EQ(r, "-1000 ") << "the calls' codes, then what reached stderr";
}

// The samples kept between the measurement and the levelling go to a
// nameless temporary file past AE_MAX_DECODED_MB. Where that file cannot be
// made or written (no temporary directory, a full disk: here a file-size
// limit), the call fails cleanly and leaves nothing behind.
TEST(KeptSamples, TemporaryFileFailuresAreCleanFailures) {
    // 10 s × 44100 Hz × 2 channels × 4 bytes = 3,528,000 bytes, well past the 1 MB set below.
    const std::string in = tone("robust_ten_seconds.wav", 10.0);  // 3.4 MB as float
    const std::string dir = scratch_dir("robust_spill");
    const std::string tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    struct row {
        const char* name;
        const char* tmpdir;
        rlim_t file_limit;  // 0: none
    } const rows[] = {
        {"no temporary directory", "/nonexistent/ae", 0},
        {"full disk", nullptr, 1 << 20},
    };
    for (const row& r : rows) {
        std::string got = in_child([&] {
            // These environment changes live only in the child.
            setenv("AE_MAX_DECODED_MB", "1", 1);
            setenv("TMPDIR", r.tmpdir ? r.tmpdir : tmp.c_str(), 1);
            if (r.file_limit) {
                // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing
                // the child.
                signal(SIGXFSZ, SIG_IGN);
                rlimit lim{r.file_limit, r.file_limit};
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("no limit set");
            }
            return rc_and_error(enhance(in, dir + "/out.wav", "{\"eq\":\"voice\"}"));
        });
        EXPECT_EQ(got.rfind("-1 cannot write temporary samples: ", 0), 0u) << r.name << ": " << got;
        EXPECT_FALSE(exists(dir + "/out.wav")) << r.name;
        // Only tmp remains, so there is no output file and no stray temporary file in dir.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"tmp"}) << r.name;
        EXPECT_TRUE(names_in(tmp).empty()) << r.name;
    }
}

TEST(KeptSamples, LongRecordingUnderLoweredAddressSpace) {
    // Twenty minutes of 44.1 kHz stereo: 211 MB as 16-bit samples, 423 MB
    // as float, and the chain's output as much again, under a limit that
    // holds no whole copy beside another. Threads reserve address space of
    // their own (stacks, allocator arenas).
    const std::string in = ffmpeg_fixture(
        "robust_twenty_minutes.flac",
        "-f lavfi -i aevalsrc='0.2*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))|"
        "0.1*sin(2*PI*330*t)':s=44100:d=1200 -c:a flac");
    const std::string dir = scratch_dir("robust_as");
    struct row {
        const char* threads;
        unsigned long long room_mb;
    } const rows[] = {{"1", 200}, {"0", 400}};
    for (const row& row : rows) {
        const char* threads = row.threads;
        std::string r = in_child([&] {
            setenv("AE_THREADS", threads, 1);
            setenv("TMPDIR", dir.c_str(), 1);
            // What the process maps now, plus far less than the audio.
            long kib = 0;
            // VmSize is read from Linux's /proc, in kB.
            if (FILE* f = std::fopen("/proc/self/status", "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, f))
                    if (std::sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
                std::fclose(f);
            }
            rlimit lim{};
            // room_mb << 20 turns MiB into bytes: 200 becomes 209,715,200 bytes on top of what is
            // already mapped.
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(kib) * 1024 + (row.room_mb << 20);
            // If VmSize was not found or the limit could not be set, the returned text fails the
            // expectation below.
            if (kib <= 0 || setrlimit(RLIMIT_AS, &lim) != 0) return std::string("no limit set");
            answer a = enhance(in, dir + "/out.flac", "{\"eq\":\"music\",\"target_lufs\":-16}");
            // On success this gives "0 " followed by the output path.
            return rc_and_error(a) + member(a.json, "output");
        });
        EXPECT_EQ(r, "0 " + dir + "/out.flac") << "AE_THREADS=" << threads;
        // The second row replaces out.flac, and no temporary file may remain in TMPDIR.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.flac"});
    }
}

#endif

}  // namespace
