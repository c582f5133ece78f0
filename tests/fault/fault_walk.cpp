// Walks injected failures over every failure point that probe, enhance (to
// each container, denoise and loudnorm on) and batch reach. Each run is a
// child process forked from a parent that never called the library, so
// every child starts from the same state and a crash, hang or leak (LSan
// at the child's exit) is caught per point.
//
//   fault_walk WORK_DIR [--per-scenario] [--every-call STRIDE] [SCENARIO...]
//
// By default a point already walked in an earlier scenario is not walked
// again; --per-scenario walks each scenario's points in full, and
// --every-call fails the Nth call (every STRIDE-th N) instead of each point.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

#include "audioenhancer.h"
#include "fault.h"

namespace {

// g_work is the work directory from argv[1]; the fixtures, run directories and verdict files all
// live under it.
std::string g_work;
// Each run has its own child process, so this flag belongs to that one run and is written as the
// last verdict line.
bool g_kept_on_failure = false;  // a failed run left its (whole) output

// The name picks the call: "probe" and "batch" pick their own, and any other name, "spill"
// included, runs enhance.
struct scenario {
    std::string name;
    std::string ext;  // enhance: output extension
    // AE_MAX_DECODED_MB for the call: small enough that the kept samples
    // go to their temporary file at once.
    const char* max_mb = nullptr;
};

// These options switch on denoise, loudnorm and voice EQ, so enhance and threaded batch runs reach
// those stages' failure points.
const char* const OPTIONS = "{\"denoise\":5,\"loudnorm\":true,\"eq\":\"voice\"}";
// Without threads the batch runs one worker too, so every run reaches the
// same points in the same order.
const char* const ONE_WORKER = "{\"denoise\":5,\"loudnorm\":true,\"eq\":\"voice\",\"jobs\":1}";
// main sets this true unless AE_THREADS is exactly "1".
bool g_threaded = false;

// This returns the command's exit status, or -1 when it did not exit normally.
int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Names starting with '.' are skipped, which drops "." and ".." as well; a directory that cannot
// be opened yields an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// A path that cannot be stat'ed gives -1, so callers testing <= 0 treat missing and empty files
// alike.
long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Runs the scenario into out_dir; returns what is wrong with the outcome
// ("" when nothing), with rc and the message for the report.
// The injection is armed for the library call alone.
std::string run_scenario(const scenario& s, const std::string& out_dir, int mode, uint64_t target,
                         int* rc_out, std::string* msg) {
    const std::string in = g_work + "/in.wav", batch_in = g_work + "/batch";
    const std::string out = out_dir + "/out." + s.ext;
    const char* json = nullptr;
    int rc;
    // setenv stays in effect for the rest of the child, which is fine because each run is its own
    // process.
    if (s.max_mb) setenv("AE_MAX_DECODED_MB", s.max_mb, 1);
    // The injection is armed only around the library call, so the probes used below to check
    // outputs are never failed on purpose.
    fault_arm(mode, target);
    if (s.name == "probe")
        rc = audioenhancer_probe(in.c_str(), &json);
    else if (s.name == "batch")
        rc = audioenhancer_batch(batch_in.c_str(), out_dir.c_str(), g_threaded ? OPTIONS : ONE_WORKER, &json);
    else
        rc = audioenhancer_enhance(in.c_str(), out.c_str(), OPTIONS, &json);
    fault_disarm();
    *rc_out = rc;
    *msg = rc == 0 ? "" : audioenhancer_last_error();
    // Only 0 and -1 are accepted returns, and -1 must come with a non-empty message.
    if (rc != 0 && rc != -1) return "returned " + std::to_string(rc);
    if (rc == -1 && msg->empty()) return "-1 without a message";
    yyjson_doc* doc = nullptr;
    if (rc == 0) {
        // Success also needs a parseable answer holding every documented member: eight for probe,
        // five for batch and eight for enhance.
        doc = json ? yyjson_read(json, std::strlen(json), 0) : nullptr;
        if (!doc) return "0 without a JSON answer";
        // Every member the answer documents is there.
        const char* const PROBE[] = {"duration_s", "sample_rate", "channels", "loudness_lufs",
                                     "true_peak_db", "noisefloor_db", "codec", "format"};
        const char* const ENHANCE[] = {"output", "before_lufs", "after_lufs", "before_peak",
                                       "after_peak", "size_mb", "duration_s", "applied"};
        const char* const BATCH[] = {"files", "processed", "failed", "skipped", "total_mb"};
        yyjson_val* root = yyjson_doc_get_root(doc);
        auto has_all = [&](const char* const* keys, size_t n) {
            for (size_t i = 0; i < n; i++)
                if (!yyjson_obj_get(root, keys[i])) return std::string("answer without ") + keys[i];
            return std::string();
        };
        std::string missing = s.name == "probe"   ? has_all(PROBE, 8)
                              : s.name == "batch" ? has_all(BATCH, 5)
                                                  : has_all(ENHANCE, 8);
        if (!missing.empty()) {
            yyjson_doc_free(doc);
            return missing;
        }
    }
    std::string problem;
    const std::vector<std::string> files = entries(out_dir);
    // An output left behind, whatever rc says, is a whole recording.
    for (const std::string& f : files) {
        const char* answer = nullptr;
        const std::string path = out_dir + "/" + f;
        // The fixtures last 1 s (in.wav) and 0.5 s (the batch files), so these limits allow 50 ms
        // of slack; a file probe cannot read counts as duration 0, which marks it partial.
        double min_s = s.name == "batch" ? 0.45 : 0.95;
        yyjson_doc* p = audioenhancer_probe(path.c_str(), &answer) == 0
                            ? yyjson_read(answer, std::strlen(answer), 0)
                            : nullptr;
        double duration = p ? yyjson_get_num(yyjson_obj_get(yyjson_doc_get_root(p), "duration_s")) : 0;
        yyjson_doc_free(p);
        // Only the last problem found is kept.
        if (duration < min_s) problem = "left a partial " + f;
        else if (rc == -1) g_kept_on_failure = true;
    }
    if (s.name == "batch") {
        // Only finished outputs, under their final names.
        for (const std::string& f : files)
            if (f != "a.wav" && f != "b.flac") problem = "left " + f + " in the output directory";
        // Each output listed under "files" must exist and be non-empty.
        yyjson_val* list = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "files") : nullptr;
        size_t i, n;
        yyjson_val* item;
        yyjson_arr_foreach(list, i, n, item) {
            const char* out = yyjson_get_str(yyjson_obj_get(item, "out"));
            if (out && size_of(out_dir + "/" + out) <= 0) problem = std::string("listed ") + out + " missing";
        }
    } else if (s.name != "probe") {
        // Enhance may leave at most one file, named out.<ext>, and after success that file must be
        // non-empty.
        if (files.size() > 1 || (!files.empty() && files[0] != "out." + s.ext))
            problem = "left " + files.back() + " beside the output";
        if (rc == 0 && size_of(out_dir + "/out." + s.ext) <= 0) problem = "succeeded without its output";
    }
    yyjson_doc_free(doc);
    return problem;
}

struct outcome {
    bool reached = false;
    int rc = 0;
    std::string point, msg, problem;
};

// Forks one run; the child arms the injection, runs, writes its verdict.
pid_t start_child(const scenario& s, int mode, uint64_t target, const std::string& tag) {
    // Flushing before fork keeps buffered lines from being printed by both processes.
    std::fflush(stdout);  // or the child prints the parent's pending lines again
    pid_t pid = fork();
    if (pid != 0) return pid;
    // If the run hangs, SIGALRM's default action kills the child, and wait_child reports the
    // signal.
    alarm(300);  // a hang fails the walk instead of stalling it
    const std::string out_dir = g_work + "/run/" + tag;
    sh("rm -rf '" + out_dir + "' && mkdir -p '" + out_dir + "'");
    int rc = 0;
    std::string msg;
    std::string problem = run_scenario(s, out_dir, mode, target, &rc, &msg);
    // Exit code 90 means the verdict file could not be opened; the parent sees it as a non-zero
    // exit.
    FILE* f = std::fopen((g_work + "/run/" + tag + ".txt").c_str(), "w");
    if (!f) std::_Exit(90);
    // A record run writes "rc calls" and then one line per point with its hex key and name; a walk
    // run writes six lines: fired flag, fired point, rc, message, problem and kept flag.
    if (mode == FAULT_RECORD) {
        std::fprintf(f, "%d %llu\n", rc, static_cast<unsigned long long>(fault_call_count()));
        for (int i = 0; i < fault_point_count(); i++)
            std::fprintf(f, "%llx %s\n", static_cast<unsigned long long>(fault_points()[i].key),
                         fault_points()[i].name);
    } else {
        // Newlines in the message are flattened to spaces so the message stays on its own verdict
        // line.
        for (char& c : msg)
            if (c == '\n') c = ' ';
        std::fprintf(f, "%d\n%s\n%d\n%s\n%s\n%d\n", fault_fired() ? 1 : 0, fault_fired_name(), rc,
                     msg.c_str(), problem.c_str(), g_kept_on_failure ? 1 : 0);
    }
    std::fclose(f);
    // The run's output directory is removed before exit, so runs leave nothing behind.
    sh("rm -rf '" + out_dir + "'");
    std::exit(0);  // LSan checks for leaks here
}

std::string wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The result is empty only when the child exited normally with status 0.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status)) + " (a leak or sanitizer report)";
}

std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Text is split on '\n' with no empty line after a final newline; "1\np\n-1\nm\n\n0\n" gives six
// lines, with an empty fifth line for "no problem".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The commands run in sequence and stop at the first failure; the batch folder gets two short
// tones, a text file and an empty subdirectory.
bool make_fixtures() {
    const std::string ff = "ffmpeg -nostdin -y -v error -f lavfi -i ";
    return sh("rm -rf '" + g_work + "' && mkdir -p '" + g_work + "/batch/sub' '" + g_work + "/run'") == 0 &&
           sh(ff + "'aevalsrc=0.3*sin(2*PI*300*t)+0.02*(random(0)-0.5)|0.2*sin(2*PI*450*t):s=44100:d=1' '" +
              g_work + "/in.wav'") == 0 &&
           sh(ff + "'sine=f=500:d=0.5:sample_rate=16000' '" + g_work + "/batch/a.wav'") == 0 &&
           sh(ff + "'sine=f=700:d=0.5:sample_rate=48000' -ac 2 '" + g_work + "/batch/b.flac'") == 0 &&
           sh("echo notes > '" + g_work + "/batch/notes.txt'") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fault_walk WORK_DIR [--per-scenario] [--every-call STRIDE] [SCENARIO...]\n");
        return 2;
    }
    g_work = argv[1];
    bool per_scenario = false;
    long stride = 0;
    // "spill" runs enhance to WAV with AE_MAX_DECODED_MB set to 0.1.
    std::vector<scenario> all = {{"probe", ""},     {"enhance", "wav"}, {"enhance", "m4a"},
                                 {"enhance", "mp3"}, {"enhance", "ogg"}, {"enhance", "opus"},
                                 {"enhance", "flac"}, {"spill", "wav", "0.1"}, {"batch", ""}};
    std::vector<scenario> chosen;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--per-scenario") {
            per_scenario = true;
        } else if (a == "--every-call" && i + 1 < argc) {
            stride = std::atol(argv[++i]);
        } else {
            for (const scenario& s : all)
                if (a == s.name || a == s.name + "-" + s.ext) chosen.push_back(s);
        }
    }
    if (chosen.empty()) chosen = all;
    if (!make_fixtures()) {
        std::fprintf(stderr, "fault_walk: cannot generate fixtures\n");
        return 1;
    }
    const char* threads = std::getenv("AE_THREADS");
    g_threaded = !threads || std::strcmp(threads, "1") != 0;
    // FAULT_JOBS children run at once, two by default.
    const int jobs = std::getenv("FAULT_JOBS") ? std::atoi(std::getenv("FAULT_JOBS")) : 2;

    // Point keys are collected across scenarios so a point is walked once unless --per-scenario is
    // set.
    std::set<uint64_t> walked;
    std::map<std::string, int> messages;  // first words of each message, with counts
    int bad = 0, runs = 0;
    for (const scenario& s : chosen) {
        const std::string label = s.ext.empty() ? s.name : s.name + "-" + s.ext;
        std::string err = wait_child(start_child(s, FAULT_RECORD, 0, label + "-record"));
        std::vector<std::string> rec = lines(read_text(g_work + "/run/" + label + "-record.txt"));
        // The uninjected record run must exit cleanly, and its first line must begin with rc "0 ".
        if (!err.empty() || rec.empty() || rec[0].rfind("0 ", 0) != 0) {
            std::printf("FAIL %s: the run without injection did not succeed (%s)\n", label.c_str(),
                        err.c_str());
            bad++;
            continue;
        }
        std::vector<std::pair<uint64_t, std::string>> targets;
        if (stride > 0) {
            // Skipping the leading "0 " reads the call count; for 10 calls and a stride of 3, the
            // targets are calls 1, 4, 7 and 10.
            long calls = std::atol(rec[0].c_str() + 2);
            for (long n = 1; n <= calls; n += stride) targets.push_back({static_cast<uint64_t>(n), "call"});
        } else {
            for (size_t i = 1; i < rec.size(); i++) {
                uint64_t key = std::strtoull(rec[i].c_str(), nullptr, 16);
                // insert(...).second is true only for a key not seen before.
                if (per_scenario || walked.insert(key).second)
                    targets.push_back({key, rec[i].substr(rec[i].find(' ') + 1)});
            }
        }
        const int mode = stride > 0 ? FAULT_FAIL_CALL : FAULT_FAIL_POINT;
        int failed = 0, tolerated = 0, unreached = 0, kept = 0;
        std::vector<std::pair<pid_t, size_t>> running;
        auto collect = [&](pid_t pid, size_t t) {
            const std::string tag = label + "-" + std::to_string(t);
            std::string crash = wait_child(pid);
            std::vector<std::string> v = lines(read_text(g_work + "/run/" + tag + ".txt"));
            runs++;
            // A crash, or fewer than four verdict lines, counts as a failure of that point.
            if (!crash.empty() || v.size() < 4) {
                std::printf("FAIL %s: injected %s (#%zu): %s\n", label.c_str(), targets[t].second.c_str(),
                            t, crash.empty() ? "no verdict" : crash.c_str());
                bad++;
                return;
            }
            // A first line other than "1" means the injection never fired.
            if (v[0] != "1") {
                unreached++;
                return;
            }
            const std::string problem = v.size() > 4 ? v[4] : "";
            if (!problem.empty()) {
                std::printf("FAIL %s: injected %s: rc %s, %s (%s)\n", label.c_str(), v[1].c_str(),
                            v[2].c_str(), problem.c_str(), v[3].c_str());
                bad++;
            }
            if (std::getenv("FAULT_VERBOSE"))
                std::printf("  %s #%zu %s: rc %s %s\n", label.c_str(), t, v[1].c_str(), v[2].c_str(),
                            v[3].c_str());
            if (v.size() > 5 && v[5] == "1") kept++;
            if (v[2] == "0") {
                tolerated++;
            } else {
                failed++;
                // Messages are grouped by the text before the first digit, '/', ':' or '('; for
                // example, "cannot open output file /x" is counted under "cannot open output file
                // ".
                messages[v[3].substr(0, v[3].find_first_of("0123456789/:("))]++;
            }
        };
        for (size_t t = 0; t < targets.size(); t++) {
            // When the job slots are full, the oldest child is waited for first, not whichever
            // finishes first.
            if (static_cast<int>(running.size()) >= jobs) {
                collect(running.front().first, running.front().second);
                running.erase(running.begin());
            }
            running.push_back({start_child(s, mode, targets[t].first, label + "-" + std::to_string(t)), t});
        }
        for (auto& r : running) collect(r.first, r.second);
        std::printf("%-13s %4zu points reached, %4zu walked: %4d failed with a message "
                    "(%d kept a whole output), %4d tolerated, %d not reached\n",
                    label.c_str(), rec.size() - 1, targets.size(), failed, kept, tolerated, unreached);
        // With threads, whether a queue grows or a thread gets to a call
        // before a neighbour's failure stops it depends on timing.
        if (unreached > 0 && stride == 0 && !g_threaded) {
            std::printf("FAIL %s: %d points were not reached again (the run is not deterministic)\n",
                        label.c_str(), unreached);
            bad++;
        }
        std::fflush(stdout);
    }
    std::printf("messages of the failed runs:\n");
    for (const auto& m : messages) std::printf("  %5d  %s\n", m.second, m.first.c_str());
    // The paths no ordinary input reaches must have been among them.
    for (const char* must : {"cannot create abuffersink", "link source failed", "link sink failed",
                             "rnnoise_create failed", "unexpected rnnoise frame size", "oom",
                             "cannot write temporary samples", "cannot read temporary samples"}) {
        bool seen = false;
        for (const auto& m : messages) seen = seen || m.first.find(must) != std::string::npos;
        // Each listed message must appear in some group, but this is checked only in point mode
        // when every scenario ran.
        if (!seen && stride == 0 && chosen.size() == all.size()) {
            std::printf("FAIL: no injected failure ended in \"%s\"\n", must);
            bad++;
        }
    }
    std::printf("%d injected runs, %d problems\n", runs, bad);
    // The exit status is 0 only when no problem was found.
    return bad == 0 ? 0 : 1;
}
