// Progress records on "progress_fd": what a reader gets over every path, and
// that the records never change, slow or stop the call they follow.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audioenhancer.h"
#include "fixtures.h"

namespace {

// The options document with one more member in front.
std::string with_fd(const std::string& doc, const std::string& value) {
    // The member is spliced in after the opening brace, so doc must start with '{'. For example,
    // with_fd("{\"jobs\":2}", "7") gives {"progress_fd":7,"jobs":2}, and "{}" gives
    // {"progress_fd":7} with no trailing comma. The value is pasted as raw text, which lets
    // callers pass strings, negatives or fractions as well as numbers.
    const std::string member = "\"progress_fd\":" + value;
    return doc == "{}" ? "{" + member + "}" : "{" + member + "," + doc.substr(1);
}

// answer stays empty unless the call succeeded, while error always holds what the library reported
// after the call.
struct call_result {
    int rc = -1;
    std::string answer, error;
};

// Both entry points take the same four arguments, so one flag picks between them. The answer is
// copied only when rc is 0 and a pointer came back. The last error is read straight after the
// call, so it belongs to this call.
call_result call(bool batch, const std::string& in, const std::string& out,
                 const std::string& doc) {
    call_result r;
    const char* json = nullptr;
    r.rc = batch ? audioenhancer_batch(in.c_str(), out.c_str(), doc.c_str(), &json)
                 : audioenhancer_enhance(in.c_str(), out.c_str(), doc.c_str(), &json);
    if (json && r.rc == 0) r.answer = json;
    r.error = audioenhancer_last_error();
    return r;
}

// Runs the call with a pipe read as it goes; everything the library wrote.
std::string records_of(bool batch, const std::string& in, const std::string& out,
                       const std::string& doc, call_result* r) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string text;
    // The reader drains the pipe while the call runs, so the library's writes never find it full.
    // text is touched by the caller only after join, so no lock is needed.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    });
    *r = call(batch, in, out, with_fd(doc, std::to_string(fds[1])));
    // Closing the test's write end gives the reader end-of-file once the library has stopped
    // writing. Without this, read would block forever and join would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return text;
}

// -1 and empty strings mark members a line lacked. The test relies on total staying -1 for
// single-file calls, and on a missing fraction failing the growth check.
struct record {
    double fraction = -1;
    long done = -1, total = -1;
    std::string file, end;
};

// Every line one record; fails the test on anything else.
std::vector<record> parse(const std::string& text) {
    std::vector<record> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A line that is not JSON yields a null document and root, so is_obj fails with the line
        // printed, and the record keeps its defaults.
        yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
        yyjson_val* root = yyjson_doc_get_root(doc);
        EXPECT_TRUE(yyjson_is_obj(root)) << line;
        record r;
        if (yyjson_val* v = yyjson_obj_get(root, "fraction")) r.fraction = yyjson_get_num(v);
        if (yyjson_val* v = yyjson_obj_get(root, "done")) r.done = yyjson_get_sint(v);
        if (yyjson_val* v = yyjson_obj_get(root, "total")) r.total = yyjson_get_sint(v);
        if (yyjson_val* v = yyjson_obj_get(root, "file")) r.file = yyjson_get_str(v);
        if (yyjson_val* v = yyjson_obj_get(root, "end")) r.end = yyjson_get_str(v);
        yyjson_doc_free(doc);
        out.push_back(r);
    }
    // getline also returns a final line that has no newline, so this is the check that catches a
    // record whose end was lost.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a record cut short";
    return out;
}

}  // namespace

// Over the leveller's paths, the denoiser, a batch and a failing call: the
// records parse, the fraction only grows, and only the last says 1 and how
// the call ended.
TEST(Progress, RecordsOverEveryPath) {
    const std::string speech = speech_fixture(44100, 2);
    const std::string dir = scratch_dir("progress_paths");
    const std::string batch_in = dir + "/in";
    // Four entries: a WAV copy, an MP3 transcode, a text file, and a .flac holding text. Total 3
    // below expects the text file not to be counted while the fake FLAC is, and the file set
    // expects exactly those three names.
    ASSERT_EQ(run_cmd("mkdir -p " + batch_in + " && cp " + speech + " " + batch_in +
                      "/a.wav && ffmpeg -nostdin -v error -i " + speech + " " + batch_in +
                      "/b.mp3 && echo text > " + batch_in + "/notes.txt && echo no > " +
                      batch_in + "/bad.flac"),
              0);
    struct path_case {
        const char* name;
        bool batch;
        std::string in, out, doc;
        const char* end;
        int total;  // files a batch accepts
    };
    // Each row gives how the call must end; only batch rows give a file count.
    const path_case cases[] = {
        {"linear", false, speech, dir + "/lin.m4a", "{\"target_lufs\":-23}", "ok", 0},
        {"limited", false, speech, dir + "/lim.wav", "{}", "ok", 0},
        {"dynamic", false, speech, dir + "/dyn.mp3", "{\"target_lufs\":-5}", "ok", 0},
        {"denoise", false, speech, dir + "/dn.flac", "{\"denoise\":9,\"eq\":\"voice\"}", "ok", 0},
        {"batch", true, batch_in, dir + "/out", "{\"jobs\":2}", "ok", 3},
        {"failed", false, dir + "/missing.wav", dir + "/x.wav", "{}", "failed", 0},
    };
    for (const path_case& c : cases) {
        call_result r;
        const std::vector<record> recs = parse(records_of(c.batch, c.in, c.out, c.doc, &r));
        // "ok" rows must return 0 and "failed" rows must return -1.
        EXPECT_EQ(r.rc, std::string(c.end) == "ok" ? 0 : -1) << c.name << ": " << r.error;
        ASSERT_FALSE(recs.empty()) << c.name;
        // A call that ran shows its work as it goes, not in one jump.
        if (std::string(c.end) == "ok") {
            // At least ten records per successful call.
            EXPECT_GE(recs.size(), 10u) << c.name;
        }
        // last starts at 0, so a first record without a fraction (parsed as -1) fails the growth
        // check.
        double last = 0.0;
        long done = 0;
        std::set<std::string> files;
        for (size_t i = 0; i < recs.size(); i++) {
            const record& rec = recs[i];
            // Every record but the last must stay at or below 0.999 and carry no end. Only the
            // final record may reach 1, and it must say how the call ended. For the failing call,
            // that can be the only record.
            const bool final = i + 1 == recs.size();
            EXPECT_GE(rec.fraction, last) << c.name << " record " << i;
            EXPECT_LE(rec.fraction, final ? 1.0 : 0.999) << c.name << " record " << i;
            EXPECT_EQ(rec.end.empty(), !final) << c.name << " record " << i;
            last = rec.fraction;
            if (!c.batch) {
                // Single-file calls never send a total.
                EXPECT_EQ(rec.total, -1) << c.name;
                continue;
            }
            // In a batch, every record repeats the same total and done never decreases.
            EXPECT_EQ(rec.total, c.total) << c.name;
            EXPECT_GE(rec.done, done) << c.name;
            done = rec.done;
            if (!rec.file.empty()) files.insert(rec.file);
        }
        EXPECT_EQ(recs.back().fraction, 1.0) << c.name;
        EXPECT_EQ(recs.back().end, c.end) << c.name;
        if (c.batch) {
            // After the loop, done holds the last record's count, which must reach the total.
            EXPECT_EQ(done, c.total);
            // File names come back as base names, and the text file never appears.
            EXPECT_EQ(files, (std::set<std::string>{"a.wav", "b.mp3", "bad.flac"}));
        }
    }
}

// Whatever the descriptor is, or whatever its reader does, the call gives
// the same answer and the same file. A pipe nobody reads holds at most its
// own size: records that do not fit are dropped, never waited for.
TEST(Progress, NeverChangesTheCall) {
    const std::string in = speech_fixture(44100, 2);
    const std::string dir = scratch_dir("progress_same");
    // Reference run without progress_fd: its answer and output bytes are what every case below
    // must reproduce.
    const call_result plain = call(false, in, dir + "/plain.wav", "{}");
    ASSERT_EQ(plain.rc, 0) << plain.error;
    const std::string want_bytes = read_all(dir + "/plain.wav");

    // Seven descriptor values: pipes with no reader activity, a closed number, a read-only file,
    // and three values that are not descriptor integers.
    enum class fd_kind { unread_pipe, reader_gone, closed, read_only, text, negative, fraction };
    const struct {
        const char* name;
        fd_kind kind;
    } cases[] = {
        {"unread pipe", fd_kind::unread_pipe}, {"reader gone", fd_kind::reader_gone},
        {"closed", fd_kind::closed},           {"read only", fd_kind::read_only},
        {"text", fd_kind::text},               {"negative", fd_kind::negative},
        {"fraction", fd_kind::fraction},
    };
    for (const auto& c : cases) {
        int fds[2] = {-1, -1};
        std::string value;
        switch (c.kind) {
            case fd_kind::unread_pipe:
            case fd_kind::reader_gone:
                ASSERT_EQ(pipe(fds), 0);
                // One page: a few records fill it.
                fcntl(fds[1], F_SETPIPE_SZ, 4096);
                // With the read end closed, a write to the pipe raises SIGPIPE by default. This
                // case passes only if the call still returns normally.
                if (c.kind == fd_kind::reader_gone) close(fds[0]), fds[0] = -1;
                value = std::to_string(fds[1]);
                break;
            case fd_kind::closed:
                ASSERT_EQ(pipe(fds), 0);
                // The number now names a descriptor that is already closed. fds[1] is set to -1 so
                // the cleanup loop does not close it again.
                close(fds[1]);
                value = std::to_string(fds[1]);
                fds[1] = -1;
                break;
            case fd_kind::read_only:
                // /dev/null is opened only for reading, so writes to this descriptor fail.
                fds[0] = open("/dev/null", O_RDONLY);
                value = std::to_string(fds[0]);
                break;
            // A JSON string, a negative number and a non-integer.
            case fd_kind::text: value = "\"1\""; break;
            case fd_kind::negative: value = "-3"; break;
            case fd_kind::fraction: value = "2.5"; break;
        }
        // Output files are named by enum index, so each case writes its own file (e.g. "0.wav" for
        // unread_pipe).
        const std::string out = dir + "/" + std::to_string(static_cast<int>(c.kind)) + ".wav";
        const call_result r = call(false, in, out, with_fd("{}", value));
        ASSERT_EQ(r.rc, 0) << c.name << ": " << r.error;
        // The reference answer, with its output path swapped for this case's path. Everything else
        // must match exactly.
        std::string want = plain.answer;
        want.replace(want.find(dir + "/plain.wav"), (dir + "/plain.wav").size(), out);
        EXPECT_EQ(r.answer, want) << c.name;
        EXPECT_EQ(r.error, "") << c.name;
        // The audio bytes must be identical to the reference run.
        EXPECT_TRUE(read_all(out) == want_bytes) << c.name;
        if (c.kind == fd_kind::unread_pipe) {
            int queued = 0;
            // FIONREAD counts bytes queued in the unread end. The count must be above 0 and within
            // the 4096-byte capacity set above.
            ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
            EXPECT_GT(queued, 0);
            EXPECT_LE(queued, 4096);
            // What is there is whole records.
            std::string text(static_cast<size_t>(queued), '\0');
            // parse fails if the queued text ends mid-line, so dropped records must leave no
            // partial line behind.
            ASSERT_EQ(read(fds[0], &text[0], text.size()), queued);
            EXPECT_GT(parse(text).size(), 0u);
        }
        // Closes the ends still open; ends already closed were set to -1 and are skipped.
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
}
