// Operating-system tier of named pipes (FIFOs): creation with mknod, opening, reading with a
// time-out on the process clock, writing and closing, each path through the root-folder
// resolver. Used by the SUPL pipe reader and by the stand-in library that writes it.
#pragma once
#include "common/types.h"

// Permission bits of a FIFO the engine creates: owner read and write, so the owner (the
// daemon's user, root or not) can open it for reading and writing.
inline constexpr u32 kQkOsFifoPermissions = 0600;

// Creates a FIFO at path with the permission bits of mode (mknod S_IFIFO | mode & 0777).
// 0 when created; -36 when something already stands at path; -1 null path or a path that does
// not resolve; else the converted OS error.
int QkOsFifoCreate(const char* path, u32 mode);
// Makes every missing folder of path's parent (mode 0700). 0, or the first failure.
int QkOsMakeParentFolders(const char* path);
// Opens a FIFO. forWriting 0: read and write (never blocks on open, never sees end of file
// when a writer closes); 1: write only, without blocking (fails with the OS error when no
// reader holds it open). *fd is above 2 on success, -1 on failure. 0 or the OS error.
int QkOsFifoOpen(const char* path, int forWriting, int* fd);
// Reads up to size bytes, waiting up to timeoutMs (-1: without limit) on the process clock for
// the first of them. The bytes read (> 0), 0 when nothing came within the time-out, -17 at end
// of file, -1 null arguments, else the converted OS error (EINTR is retried).
int QkOsFifoRead(int fd, void* buffer, u32 size, int timeoutMs);
// Writes all size bytes (short writes are continued). size, or the converted OS error.
int QkOsFifoWrite(int fd, const void* buffer, u32 size);
// Closes fd and sets it to -1; 0 also for -1.
int QkOsFifoClose(int* fd);
