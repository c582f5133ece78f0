// How far a call has come, written as short text records to a descriptor
// the host owns ("progress_fd"). One JSON object per line, each written
// whole by one write or not at all:
//   {"fraction":0.4213}                                      enhance
//   {"fraction":0.4213,"done":3,"total":12,"file":"a.wav"}   batch
//   {"fraction":1,"end":"ok"}   last, success or "failed"; batch adds done
//                               and total
// The fraction only grows and is 1 in the last record alone. The work never
// waits for the reader: a record that does not fit in the pipe is dropped,
// and a descriptor that takes nothing more ends the records, not the call.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The call's side: the descriptor, and how far each of its files is.
struct progress_report {
    int fd = -1;  // -1: no records
    bool batch = false;
    std::mutex lock;
    std::vector<double> weight, fraction;  // per file
    double weight_sum = 1.0;
    double weighted = 0.0;  // the sum of weight * fraction
    int done = 0;
    double written = 0.0;  // the fraction last written
};

// One file's side, used only by the thread that runs that file. Its work
// is counted in units (see the costs in enhance/), against what is left as
// last told: told again when a plan changes, it never goes back.
struct job_progress {
    progress_report* report = nullptr;
    int index = 0;
    const char* name = "";  // the file's name in the records
    double base = 0.0;      // the file's fraction when what is left was told
    double left = 0.0;      // units left from there
    double done = 0.0;      // units done since
    double handed = 0.0;    // the fraction last handed to the report
};

// Starts the records on fd when it is a descriptor this process may write
// to; any other value, and every failure later, means none. A batch's
// records count files from the first (none, until they are listed).
void progress_open(progress_report* r, int fd, bool batch);

// A batch's files and their weights (the work each is expected to be).
void progress_files(progress_report* r, const std::vector<double>& weights);

// The side of file index (0 for a single enhance).
job_progress progress_job(progress_report* r, int index, const char* name);

// What is left of the file's work from here, in units.
void progress_expect(job_progress* j, double units);

// Work done, in units.
void progress_add(job_progress* j, double units);

// The file's work begins.
void progress_file_start(job_progress* j);

// The file is done, well or not.
void progress_file_done(job_progress* j);

// The last record.
void progress_end(progress_report* r, bool ok);

// A sink that counts the frames going by as work: per_frame units each.
struct progress_counter {
    job_progress* job = nullptr;
    double per_frame = 0.0;
};
int progress_count(void* counter, const float* pcm, int64_t frames);
