// How far the library's work has come, shown on stderr while it works: a
// bar redrawn in place on a terminal, or, when asked (--progress), a plain
// line every few seconds where stderr is no terminal. The library writes
// its progress records to a pipe this reads on a thread of its own.
#pragma once
#include <string>
#include <thread>

class progress_view {
public:
    // what: the work's name on the line; plain_lines: --progress.
    progress_view(std::string what, bool plain_lines);
    ~progress_view();
    progress_view(const progress_view&) = delete;
    progress_view& operator=(const progress_view&) = delete;

    // The options document with "progress_fd" added when the view shows
    // anything; as given otherwise.
    std::string options_with_fd(const std::string& options) const;

    // The call has returned: no more records come.
    void finish();

private:
    void run();
    std::string what_;
    bool tty_ = false;
    int read_fd_ = -1, write_fd_ = -1;
    std::thread thread_;
};
