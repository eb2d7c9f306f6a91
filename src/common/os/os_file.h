// Operating-system tier of files and folders: the C library and POSIX calls, each on the path
// as the root-folder resolver maps it. Results are 0 or a converted OS error.
#pragma once
#include <cstdio>

#include "common/types.h"

// fopen of the resolved path; null when it cannot be opened or resolved.
FILE* QkOsFileOpen(const char* path, const char* mode);
int QkOsFileRemove(const char* path);
int QkOsFileRename(const char* from, const char* to);
// Sets the permission bits of a file; 0 or the OS error's code.
int QkOsFileChmod(const char* path, u32 mode);
// Writes the stream's buffered bytes and syncs the file to its disk (fflush, fsync): 0, or
// the OS error's code.
int QkOsFileSync(FILE* stream);
// Syncs the folder holding path (the part before its last '/', "." without one), so a
// rename inside it survives a power loss: 0, or the OS error's code.
int QkOsFolderSync(const char* path);
int QkOsFileSize(const char* path, u64* size);
int QkOsMkDir(const char* path, u32 permissions);
// Entry names of a folder ("." and ".." left out) sorted by byte value, into a heap block of
// 256-byte names (freed with QkMemoryFree). -3 when the folder cannot be listed.
int QkOsFolderList(const char* folder, char (**names)[256], u32* count);
// Free bytes of the file system holding path.
int QkOsFileFreeSpace(const char* path, u64* bytes);
// Target of the link /proc/self/exe.
int QkOsExecutablePath(char* buffer, u32 size);
