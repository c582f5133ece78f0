#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {
// What a non-directory reports; FILE_ATTRIBUTE_NORMAL on Windows.
constexpr uint32_t FS_ATTR_NORMAL = 0x80;
}  // namespace

struct fs_dir {
    DIR* dir;
};

int fs_stat(const char* path, bool* is_dir) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return 0;
}

static uint32_t attributes_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FS_ATTR_DIRECTORY;
    return S_ISREG(st.st_mode) ? FS_ATTR_NORMAL : FS_ATTR_DEVICE;
}

uint32_t fs_file_attributes(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return FS_INVALID_ATTRIBUTES;
    return attributes_of(st);
}

int fs_mkdir(const char* path) { return path && mkdir(path, 0777) == 0 ? 0 : -1; }

bool fs_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Fills *data from one readdir entry. Links are followed so that a link to a
// directory lists as a directory; an entry that cannot be followed (a
// dangling link) lists as an ordinary file, as FindFirstFile would show it.
static void fill_entry(DIR* dir, const dirent* ent, fs_find_data* data) {
    std::snprintf(data->name, sizeof data->name, "%s", ent->d_name);
    struct stat st;
    data->attributes =
        fstatat(dirfd(dir), ent->d_name, &st, 0) == 0 ? attributes_of(st) : FS_ATTR_NORMAL;
}

fs_dir* fs_find_first(const char* pattern, fs_find_data* data) {
    if (!pattern || !data) return nullptr;
    size_t len = std::strlen(pattern);
    std::string path;
    if (len == 1 && pattern[0] == '*') {
        path = ".";
    } else if (len >= 2 && pattern[len - 1] == '*' && pattern[len - 2] == FS_SEP) {
        path.assign(pattern, len - 2);
        if (path.empty()) path = "/";  // the pattern was "/*"
    } else {
        return nullptr;
    }
    DIR* d = opendir(path.c_str());
    if (!d) return nullptr;
    const dirent* ent = readdir(d);
    fs_dir* out = ent ? new (std::nothrow) fs_dir{d} : nullptr;
    if (!out) {
        closedir(d);
        return nullptr;
    }
    fill_entry(d, ent, data);
    return out;
}

bool fs_find_next(fs_dir* dir, fs_find_data* data) {
    if (!dir || !data) return false;
    const dirent* ent = readdir(dir->dir);
    if (!ent) return false;
    fill_entry(dir->dir, ent, data);
    return true;
}

void fs_find_close(fs_dir* dir) {
    if (!dir) return;
    closedir(dir->dir);
    delete dir;
}

int fs_rename_replace(const char* from, const char* to) {
    if (!from || !to) return -1;
    // The new file takes the replaced one's permissions, as a file rewritten
    // in place keeps them; a file that cannot take them is still written.
    struct stat st;
    if (stat(to, &st) == 0 && S_ISREG(st.st_mode)) (void)chmod(from, st.st_mode & 07777);
    return std::rename(from, to) == 0 ? 0 : -1;
}

std::string fs_final_path(const char* path) {
    struct stat st;
    if (!path) return "";
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path, nullptr);
    if (!real) return path;  // a dangling link is replaced like a file
    std::string out = real;
    std::free(real);
    return out;
}

int fs_remove(const char* path) { return path && unlink(path) == 0 ? 0 : -1; }

// fsync, again when a signal cuts it short. On macOS fsync leaves the data
// in the drive's cache; F_FULLFSYNC empties that too where it is supported.
static int sync_fd(int fd) {
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int fs_sync_file(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = sync_fd(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

int fs_sync_dir_of(const char* path) {
    if (!path) return -1;
    const char* slash = std::strrchr(path, '/');
    std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash - path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;  // some file systems refuse; the rename stands anyway
    int rc = sync_fd(fd);
    bool unsupported = rc != 0 && (errno == EINVAL || errno == ENOTSUP);
    close(fd);
    return rc == 0 || unsupported ? 0 : -1;
}

int64_t fs_file_size(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    int64_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = static_cast<int64_t>(ftello(f));
    std::fclose(f);
    return size;
}

unsigned long fs_process_id() { return static_cast<unsigned long>(getpid()); }

bool fs_process_alive(unsigned long pid) {
    // kill takes 0 for our own process group, and a value beyond pid_t
    // would turn negative (a group again): neither names one process.
    if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max()))
        return false;
    // EPERM: it runs, under another user.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

int fs_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 ? static_cast<int>(n) : 1;
}

void fs_name_to_utf8(const char* name, char* out, size_t size) {
    if (!out || size == 0) return;
    std::snprintf(out, size, "%s", name ? name : "");
}

std::FILE* fs_scratch_file() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    std::string name = std::string(dir) + "/.audioenhancer-XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) return nullptr;
    // Nameless from here on: nothing is left behind, even by a killed process.
    (void)unlink(name.c_str());
    std::FILE* f = fdopen(fd, "w+b");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

bool fs_fd_writable(int fd) {
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

int fs_write_nowait(int fd, const char* data, size_t len) {
    // The descriptor is the host's: its flags stay as they are. poll tells
    // whether a write would wait; a pipe with room for one page takes a
    // write this short whole (PIPE_BUF).
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    if (!(p.revents & POLLOUT)) return 0;
    // A reader that goes between the poll and the write raises SIGPIPE on
    // this thread: held back and taken here, so the host never sees it.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do n = write(fd, data, len);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n == static_cast<ssize_t>(len)) return 1;
    return n < 0 && (err == EAGAIN || err == EWOULDBLOCK) ? 0 : -1;
}
