// What the environment asks of the library, read into one record. Every
// working call reads it once as it starts and hands it down to what depends
// on it; nothing below the exports reads the environment.
#pragma once
#include <atomic>

struct job_progress;

struct settings {
    // Threads one call may use: 1 runs all of it on the calling thread
    // (AE_THREADS=1, and each file of a batch that runs files side by side);
    // 0 lets it start workers where the machine has more than one processor.
    int threads = 0;
    // AE_MAX_DECODED_MB: mebibytes the samples kept between passes may take
    // in memory before they go to a temporary file; 0 when unset (the
    // store's own bound then holds).
    double max_decoded_mb = 0.0;
    // AE_DEBUG (set to anything, even ""): errors echoed, chains, frame lines
    // and the analysis logs written.
    bool debug = false;
    // AE_DEBUG2: one line about the first frame leaving a filter graph in
    // the call.
    bool debug_frames = false;
    // Where this file's work reports how far it has come; null: nowhere.
    // Not the environment's, but handed down the same way: each file of a
    // batch has its own.
    job_progress* progress = nullptr;
};

// The record as the environment gives it now.
settings settings_from_env();

// The call now running, from its first step to its last. set_err's echo,
// FFmpeg's log callback and the graphs' first frame line are reached from
// every layer with no record to hand: they read the call's settings here,
// so a host that changes the environment between calls is heard.
struct call_scope {
    explicit call_scope(const settings& s);
    ~call_scope();
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;
    const settings cfg;
    std::atomic<bool> first_out_logged{false};
    call_scope* outer;  // a scope it stands in (tests run calls in calls)
};

// The running call, or null between calls.
call_scope* running_call();
