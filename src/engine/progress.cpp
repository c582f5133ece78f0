#include "engine/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json_doc.h"
#include "engine/json_name.h"
#include "platform/fs.h"

namespace {

// A file's fraction stays under this until the file is done, so that only
// the end says 1 whatever a plan missed.
constexpr double FILE_CAP = 0.995;
// Steps smaller than these are not worth a record.
constexpr double FILE_STEP = 0.0005;
constexpr double CALL_STEP = 0.001;

// name as a JSON string, written the way the answers write names; empty
// when it cannot be had.
std::string json_text(const char* name) {
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    size_t len = 0;
    char* text = doc ? yyjson_mut_val_write(json_name(doc.get(), name), 0, &len) : nullptr;
    std::string out = text ? std::string(text, len) : std::string();
    std::free(text);
    return out;
}

// Writes one record; r->lock is held. A name too long for a record is left
// out rather than the record cut.
void write_record(progress_report* r, double fraction, const char* name, const char* end) {
    if (r->fd < 0) return;
    char line[512];
    int n = fraction >= 1.0 ? std::snprintf(line, sizeof line, "{\"fraction\":1")
                            : std::snprintf(line, sizeof line, "{\"fraction\":%.4f", fraction);
    if (r->batch) {
        n += std::snprintf(line + n, sizeof line - n, ",\"done\":%d,\"total\":%d", r->done,
                           static_cast<int>(r->weight.size()));
        const std::string file = name ? json_text(name) : std::string();
        if (!file.empty() && n + file.size() + 40 < sizeof line)
            n += std::snprintf(line + n, sizeof line - n, ",\"file\":%s", file.c_str());
    }
    if (end) n += std::snprintf(line + n, sizeof line - n, ",\"end\":\"%s\"", end);
    n += std::snprintf(line + n, sizeof line - n, "}\n");
    if (fs_write_nowait(r->fd, line, static_cast<size_t>(n)) < 0) r->fd = -1;
    r->written = fraction;
}

// Hands file j's fraction f to the report, and writes a record when the
// call has come far enough since the last (always, with force). finished:
// the file counts as done from this record on.
void hand(job_progress* j, double f, bool force, bool finished = false) {
    progress_report* r = j->report;
    j->handed = f;
    std::lock_guard<std::mutex> hold(r->lock);
    if (finished) r->done++;
    if (r->fd < 0) return;
    double& mine = r->fraction[j->index];
    if (f > mine) {
        r->weighted += r->weight[j->index] * (f - mine);
        mine = f;
    }
    const double call = std::max(std::min(r->weighted / r->weight_sum, FILE_CAP), r->written);
    if (force || call - r->written >= CALL_STEP) write_record(r, call, j->name, nullptr);
}

double file_fraction(const job_progress& j) {
    if (j.left <= 0.0) return j.base;
    return j.base + (FILE_CAP - j.base) * std::min(j.done / j.left, 1.0);
}

}  // namespace

void progress_open(progress_report* r, int fd, bool batch) {
    r->fd = fs_fd_writable(fd) ? fd : -1;
    r->batch = batch;
    // One file of weight 1 for an enhance; a batch's come with its listing.
    r->weight.assign(batch ? 0 : 1, 1.0);
    r->fraction.assign(r->weight.size(), 0.0);
}

void progress_files(progress_report* r, const std::vector<double>& weights) {
    r->weight = weights;
    r->fraction.assign(weights.size(), 0.0);
    r->weight_sum = 0.0;
    for (double w : weights) r->weight_sum += w;
    if (r->weight_sum <= 0.0) r->weight_sum = 1.0;
}

job_progress progress_job(progress_report* r, int index, const char* name) {
    job_progress j;
    j.report = r;
    j.index = index;
    j.name = name;
    return j;
}

void progress_expect(job_progress* j, double units) {
    j->base = file_fraction(*j);
    j->left = units;
    j->done = 0.0;
}

void progress_add(job_progress* j, double units) {
    j->done += units;
    const double f = file_fraction(*j);
    if (f - j->handed >= FILE_STEP) hand(j, f, false);
}

void progress_file_start(job_progress* j) { hand(j, j->handed, true); }

// A record for every file done, even when its share is small.
void progress_file_done(job_progress* j) { hand(j, 1.0, true, true); }

void progress_end(progress_report* r, bool ok) {
    std::lock_guard<std::mutex> hold(r->lock);
    write_record(r, 1.0, nullptr, ok ? "ok" : "failed");
}

int progress_count(void* counter, const float*, int64_t frames) {
    progress_counter* c = static_cast<progress_counter*>(counter);
    if (c->job) progress_add(c->job, c->per_frame * static_cast<double>(frames));
    return 0;
}
