// The file-system layer on Windows: the ANSI (A) calls, whose names are
// bytes in the process's ANSI code page, and the Universal CRT for stat and
// mkdir.
#include "platform/fs.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {
constexpr uint32_t FS_ATTR_NORMAL = FILE_ATTRIBUTE_NORMAL;

// Win32 device namespace: what GetFullPathNameA makes of NUL, CON, COM1...
// in any directory, and of \\.\ paths given directly.
bool is_device_path(const char* path) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    return n >= 4 && n < sizeof full && std::strncmp(full, "\\\\.\\", 4) == 0;
}

// Attributes of the target of a reparse point (a symbolic link or
// junction), FS_INVALID_ATTRIBUTES when it cannot be followed.
uint32_t followed_attributes(const char* path) {
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FS_INVALID_ATTRIBUTES;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = GetFileType(h);
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return type == FILE_TYPE_DISK ? FS_INVALID_ATTRIBUTES : FS_ATTR_DEVICE;
    return info.dwFileAttributes;
}

// Reduces Windows attributes to the three kinds the library tells apart, as
// fs_posix.cpp reports them.
uint32_t kind_of(uint32_t attrs) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FS_ATTR_DIRECTORY;
    return (attrs & FILE_ATTRIBUTE_DEVICE) ? FS_ATTR_DEVICE : FS_ATTR_NORMAL;
}
}  // namespace

struct fs_dir {
    HANDLE find;
    std::string dir;  // the listed directory, to follow links in it
};

uint32_t fs_file_attributes(const char* path) {
    if (!path || !*path) return FS_INVALID_ATTRIBUTES;
    if (is_device_path(path)) return FS_ATTR_DEVICE;
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return FS_INVALID_ATTRIBUTES;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        attrs = followed_attributes(path);
        if (attrs == FS_INVALID_ATTRIBUTES) return FS_INVALID_ATTRIBUTES;
    }
    return kind_of(attrs);
}

int fs_stat(const char* path, bool* is_dir) {
    if (!path || !*path) return -1;
    // The CRT's stat refuses "dir\" although the directory exists; a root
    // ("C:\", "\") keeps its separator.
    std::string p = path;
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') &&
           !(p.size() == 3 && p[1] == ':'))
        p.pop_back();
    struct _stat64i32 st;
    if (_stat64i32(p.c_str(), &st) != 0) return -1;
    if (is_dir) *is_dir = (st.st_mode & _S_IFMT) == _S_IFDIR;
    return 0;
}

int fs_mkdir(const char* path) { return path && _mkdir(path) == 0 ? 0 : -1; }

bool fs_same_file(const char* a, const char* b) {
    if (!a || !b) return false;
    BY_HANDLE_FILE_INFORMATION ia, ib;
    const char* paths[2] = {a, b};
    BY_HANDLE_FILE_INFORMATION* infos[2] = {&ia, &ib};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = CreateFileA(paths[i], FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BOOL ok = GetFileInformationByHandle(h, infos[i]);
        CloseHandle(h);
        if (!ok) return false;
    }
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// Fills *data from one FindFirstFileA/FindNextFileA entry. A link lists as
// what it points to; one that cannot be followed lists as an ordinary file,
// as on POSIX.
static void fill_entry(const fs_dir& dir, const WIN32_FIND_DATAA& found, fs_find_data* data) {
    std::snprintf(data->name, sizeof data->name, "%s", found.cFileName);
    uint32_t attrs = found.dwFileAttributes;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        std::string path = dir.dir + "\\" + found.cFileName;
        attrs = followed_attributes(path.c_str());
        if (attrs == FS_INVALID_ATTRIBUTES) attrs = FS_ATTR_NORMAL;
    }
    data->attributes = kind_of(attrs);
}

fs_dir* fs_find_first(const char* pattern, fs_find_data* data) {
    if (!pattern || !data) return nullptr;
    size_t len = std::strlen(pattern);
    // Only "<dir>\*" (or "<dir>/*") and "*", as on POSIX.
    if (len == 0 || pattern[len - 1] != '*') return nullptr;
    std::string dir;
    if (len == 1) {
        dir = ".";
    } else if (pattern[len - 2] == '\\' || pattern[len - 2] == '/') {
        dir.assign(pattern, len - 2);
        if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir += '\\';  // a root
    } else {
        return nullptr;
    }
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(pattern, &found);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    fs_dir* out = new (std::nothrow) fs_dir{h, dir};
    if (!out) {
        FindClose(h);
        return nullptr;
    }
    if (!out->dir.empty() && (out->dir.back() == '\\' || out->dir.back() == '/'))
        out->dir.pop_back();
    fill_entry(*out, found, data);
    return out;
}

bool fs_find_next(fs_dir* dir, fs_find_data* data) {
    if (!dir || !data) return false;
    WIN32_FIND_DATAA found;
    if (!FindNextFileA(dir->find, &found)) return false;
    fill_entry(*dir, found, data);
    return true;
}

void fs_find_close(fs_dir* dir) {
    if (!dir) return;
    FindClose(dir->find);
    delete dir;
}

int fs_rename_replace(const char* from, const char* to) {
    return from && to && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

std::string fs_final_path(const char* path) { return path ? path : ""; }

int fs_remove(const char* path) { return path && DeleteFileA(path) ? 0 : -1; }

int fs_sync_file(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    HANDLE h = CreateFileA(path, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BOOL ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    DWORD e = ok ? 0 : GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (ok) return 0;
    // Callers word the failure with strerror, as on POSIX.
    errno = e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL        ? ENOSPC
            : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? EACCES
            : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND   ? ENOENT
                                                                       : EIO;
    return -1;
}

// Windows has no flush for a directory: the file's own flush is all there
// is to do.
int fs_sync_dir_of(const char* path) { return path ? 0 : -1; }

int64_t fs_file_size(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    int64_t size = -1;
    if (_fseeki64(f, 0, SEEK_END) == 0) size = static_cast<int64_t>(_ftelli64(f));
    std::fclose(f);
    return size;
}

unsigned long fs_process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

bool fs_process_alive(unsigned long pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Only an unknown id is refused with ERROR_INVALID_PARAMETER; access
    // denied means a protected process is there.
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
    // A process that ended but whose handle someone still holds opens too.
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return !ok || code == STILL_ACTIVE;
}

int fs_cpu_count() {
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n >= 1 ? static_cast<int>(n) : 1;
}

void fs_name_to_utf8(const char* name, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!name || !*name) return;
    // ANSI -> UTF-16 -> UTF-8. MAX_PATH names fit; a longer one is cut at a
    // character boundary, never inside a UTF-8 sequence.
    wchar_t wide[MAX_PATH * 2];
    int wn = MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH * 2);
    if (wn <= 0) {
        // Not valid in the code page: keep ASCII, mark the rest.
        size_t i = 0;
        for (; name[i] && i + 1 < size; ++i)
            out[i] = static_cast<unsigned char>(name[i]) < 0x80 ? name[i] : '?';
        out[i] = '\0';
        return;
    }
    size_t used = 0;
    for (int i = 0; i < wn - 1;) {
        int units = (IS_HIGH_SURROGATE(wide[i]) && i + 1 < wn - 1) ? 2 : 1;
        char piece[8];
        int n = WideCharToMultiByte(CP_UTF8, 0, wide + i, units, piece, sizeof piece, nullptr,
                                    nullptr);
        if (n <= 0) {
            piece[0] = '?';
            n = 1;
        }
        if (used + static_cast<size_t>(n) + 1 > size) break;
        std::memcpy(out + used, piece, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        i += units;
    }
    out[used] = '\0';
}

std::FILE* fs_scratch_file() {
    char dir[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameA(dir, "ae", 0, name) == 0) {
        errno = EACCES;
        return nullptr;
    }
    // Deleted by the system when its last handle closes, however the
    // process ends.
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        errno = EACCES;
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
}

bool fs_fd_writable(int fd) {
    if (fd < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

int fs_write_nowait(int fd, const char* data, size_t len) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD written = 0;
    if (GetFileType(h) != FILE_TYPE_PIPE)
        return WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr) && written == len
                   ? 1
                   : -1;
    // A pipe waits for its reader unless put in no-wait mode for this one
    // write, and set back after it. No-wait writes what fits: a record cut
    // short would leave half a line, so the records stop there.
    DWORD mode = 0;
    if (!GetNamedPipeHandleState(h, &mode, nullptr, nullptr, nullptr, nullptr, 0)) return -1;
    DWORD nowait = mode | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(h, &nowait, nullptr, nullptr)) return -1;
    const BOOL ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    if (!ok) return GetLastError() == ERROR_NO_DATA ? -1 : 0;
    if (written == len) return 1;
    return written == 0 ? 0 : -1;
}
