// The few file-system calls the library needs, behind one small interface.
// Names and semantics follow the Windows calls the library was designed
// around; fs_posix.cpp implements them on POSIX, fs_win32.cpp on Windows.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

#ifdef _WIN32
constexpr char FS_SEP = '\\';
#else
constexpr char FS_SEP = '/';
#endif
constexpr uint32_t FS_ATTR_DIRECTORY = 0x10;
// Anything that is neither a regular file nor a directory: a FIFO, socket or
// device (FILE_ATTRIBUTE_DEVICE on Windows). Such entries are never read.
constexpr uint32_t FS_ATTR_DEVICE = 0x40;
constexpr uint32_t FS_INVALID_ATTRIBUTES = 0xFFFFFFFFu;

// Attributes of path (symbolic links followed), FS_INVALID_ATTRIBUTES when
// the path cannot be queried.
uint32_t fs_file_attributes(const char* path);

// 0 and *is_dir when path can be queried, -1 otherwise.
int fs_stat(const char* path, bool* is_dir);

// Creates one directory (mode 0777 under the umask); 0 or -1.
int fs_mkdir(const char* path);

// True when both paths name the same existing file, however spelled.
bool fs_same_file(const char* a, const char* b);

// Directory listing in the manner of FindFirstFile/FindNextFile. The pattern
// is a directory followed by FS_SEP and "*". Entries come in the order the
// system lists them, "." and ".." included.
struct fs_find_data {
    char name[260];
    uint32_t attributes;
};
struct fs_dir;
// Opens the listing and fills *data with its first entry; null on failure.
fs_dir* fs_find_first(const char* pattern, fs_find_data* data);
// Fills *data with the next entry; false at the end.
bool fs_find_next(fs_dir* dir, fs_find_data* data);
void fs_find_close(fs_dir* dir);

// Renames from over to, replacing an existing file in one step (rename(2),
// MoveFileExA with MOVEFILE_REPLACE_EXISTING); 0 or -1. On POSIX the file
// that comes in keeps the permission bits of the one it replaces.
int fs_rename_replace(const char* from, const char* to);

// The file a write to path ends up in: the file a symbolic link names, so
// that the link stays and the file behind it is replaced; path itself
// otherwise (and on Windows, where such links are rare).
std::string fs_final_path(const char* path);

// Removes one file; 0 or -1.
int fs_remove(const char* path);

// Flushes the file's data to the disk (fsync; FlushFileBuffers on Windows),
// so that a rename that follows never shows a name whose data a crash lost.
// 0, or -1 with errno set.
int fs_sync_file(const char* path);

// Flushes the directory that holds path, so that a rename into it outlives
// a crash; 0 or -1. A directory that cannot be opened, or whose file system
// does not flush directories, counts as done (0). Nothing to do on Windows.
int fs_sync_dir_of(const char* path);

// Size of the file in bytes, -1 when it cannot be opened.
int64_t fs_file_size(const char* path);

// The calling process's id, for names of temporary files.
unsigned long fs_process_id();

// Whether a process with this id runs now, whoever owns it. True when that
// cannot be told, so that a caller never takes a live process for gone.
bool fs_process_alive(unsigned long pid);

// Processors online, at least 1.
int fs_cpu_count();

// Copies a name from the file system (a listing entry, a path) into out as
// UTF-8, for answers. On Windows the A calls give names in the ANSI code
// page; on POSIX names are bytes already and are copied as they are. Always
// NUL-terminated; a name too long for out is cut, on Windows at a character
// boundary. Open files with the original bytes, never with this copy.
void fs_name_to_utf8(const char* name, char* out, size_t size);

// An anonymous temporary file for scratch data, opened for update in binary
// mode in the system's temporary directory (TMPDIR, else /tmp; on Windows
// GetTempPath). It has no name once open, so it goes with the last handle
// however the process ends. Null (errno set) when it cannot be made.
std::FILE* fs_scratch_file();

// Whether fd is an open descriptor this process may write to.
bool fs_fd_writable(int fd);

// Writes len bytes (at most 512) to fd in one write, only if that cannot
// wait: 1 written, 0 dropped because the reader is behind (a full pipe),
// -1 when fd can take nothing more (closed, no reader left). A pipe whose
// reader went raises no SIGPIPE in the host.
int fs_write_nowait(int fd, const char* data, size_t len);
