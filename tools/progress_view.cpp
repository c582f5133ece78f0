/*
 * Shows the library's progress on stderr. The constructor opens a pipe and starts a reader thread
 * only when stderr is a terminal or plain lines were asked for. options_with_fd passes the pipe's
 * write end to the library inside the options document. run reads newline-ended JSON records from
 * the read end, then draws a bar in place or prints a plain line. finish closes the write end so
 * the reader sees end of file, joins the thread and closes the read end. The destructor also calls
 * finish, and a second call finds every handle already cleared and does nothing.
 */
#include "progress_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include <yyjson.h>

#include "args.h"

namespace {

using clock_type = std::chrono::steady_clock;

// What one record says; done and total are -1 outside a batch.
struct record {
    double fraction = 0.0;
    long done = -1, total = -1;
    bool end = false;
};

bool parse_record(const std::string& line, record* r) {
    // A line that is not JSON or has no numeric "fraction" leaves r untouched and returns false,
    // because yyjson's getters pass a null document through as null.
    yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    yyjson_val* f = yyjson_obj_get(root, "fraction");
    const bool ok = yyjson_is_num(f);
    if (ok) {
        r->fraction = yyjson_get_num(f);
        // done and total keep their earlier values when a record omits them, since run passes the
        // same record to every call.
        if (yyjson_val* v = yyjson_obj_get(root, "done")) r->done = yyjson_get_sint(v);
        if (yyjson_val* v = yyjson_obj_get(root, "total")) r->total = yyjson_get_sint(v);
        // Only the presence of "end" matters, not its value.
        r->end = yyjson_obj_get(root, "end") != nullptr;
    }
    yyjson_doc_free(doc);
    return ok;
}

// m:ss, or h:mm:ss.
std::string clock_text(double seconds) {
    // Rounds to the nearest second and shows negatives as zero: 3725.4 seconds gives "1:02:05".
    long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// "42%  0:12 elapsed, 0:17 left", with the files for a batch; the time left
// once a little of the work tells the pace.
std::string status_text(const record& r, double elapsed) {
    char text[160];
    int n = 0;
    if (r.total >= 0) n = std::snprintf(text, sizeof text, "%ld/%ld files  ", r.done, r.total);
    n += std::snprintf(text + n, sizeof text - n, "%3d%%  %s elapsed",
                       static_cast<int>(r.fraction * 100.0), clock_text(elapsed).c_str());
    // The time left scales elapsed by the share still to do: at 25% after 12 s, 12 × 0.75 / 0.25 =
    // 36 s, shown as "0:36 left". Below 1% no estimate is shown.
    if (r.fraction >= 0.01 && r.fraction < 1.0)
        std::snprintf(text + n, sizeof text - n, ", %s left",
                      clock_text(elapsed * (1.0 - r.fraction) / r.fraction).c_str());
    return text;
}

std::string bar(double fraction) {
    constexpr int width = 24;
    // 0.5 fills 12 of the 24 cells; fractions above 1 are clamped to a full bar.
    int full = static_cast<int>(fraction * width);
    if (full > width) full = width;
    return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

}  // namespace

progress_view::progress_view(std::string what, bool plain_lines) : what_(std::move(what)) {
    tty_ = isatty(STDERR_FILENO);
    // With no terminal and no --progress, no pipe or thread exists, and options_with_fd returns
    // the options unchanged.
    if (!tty_ && !plain_lines) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    // Neither end goes to processes the library might start.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The thread starts only after both descriptors are stored, so run always reads a valid
    // read_fd_.
    thread_ = std::thread([this] { run(); });
}

progress_view::~progress_view() { finish(); }

std::string progress_view::options_with_fd(const std::string& options) const {
    if (write_fd_ < 0) return options;
    return with_member(options, "\"progress_fd\":" + std::to_string(write_fd_));
}

void progress_view::finish() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
}

void progress_view::run() {
    const auto start = clock_type::now();
    // A terminal is redrawn about five times a second, plain lines go every
    // five seconds; the last state is always shown.
    const auto every = tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
    auto shown = start;
    bool drawn = false;
    record last;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        // End of file, which follows finish closing the write end, or a read error ends the loop.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        bool fresh = false;
        // A partial line stays in pending until its newline arrives.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            fresh |= parse_record(pending.substr(0, nl), &last);
            pending.erase(0, nl + 1);
        }
        const auto now = clock_type::now();
        // A draw needs a newly parsed record. It is throttled to every interval, but the first
        // record and an end record are always drawn.
        if (!fresh || (!last.end && now - shown < every && drawn)) continue;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const std::string status = status_text(last, elapsed);
        // "\r\033[K" returns to the start of the line and clears it, so the bar redraws in place.
        if (tty_)
            std::fprintf(stderr, "\r\033[K%s %s %s", what_.c_str(), bar(last.fraction).c_str(),
                         status.c_str());
        else
            std::fprintf(stderr, "%s: %s\n", what_.c_str(), status.c_str());
        std::fflush(stderr);
        shown = now;
        drawn = true;
    }
    // Clears the bar's line so later output starts on a clean line.
    if (tty_ && drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}
