// Files and folders: stdio streams opened by type and access codes, whole-path folder
// creation, copy, rename, delete, size, a folder search with a fixed set of name patterns,
// token reading, the executable's folder and the device id read from a file. Paths are held
// in 260-character buffers; every absolute path goes through the root-folder resolver.
// Records: TQkFileFind.
#pragma once
#include <cstdio>

#include "common/types.h"

inline constexpr u32 kQkFilePathMax = 260;  // buffer size: 259 characters and a terminator
inline constexpr char QKFILE_DIR_DELIMITER = '/';
inline constexpr const char* QKFILE_DEFAULT_DISK = "";
inline constexpr const char* kQkSystemIdFallback = "QKSYS.ID";

// Type codes (mode letter) and access codes (mode letters) of QkFileOpen.
enum EQkFileType : u32 { kQkFileTypeBinary = 0, kQkFileTypeText = 1, kQkFileTypeNone = 2 };
enum EQkFileAccess : u32 {
  kQkFileAccessRead = 0,
  kQkFileAccessWrite = 1,
  kQkFileAccessAppend = 2,
  kQkFileAccessUpdate = 3,  // read with '+' after the type letter
};

using TQkFileHandle = FILE*;

// Folder search state (one zero-filled heap block, tag "filefind", owner "global").
struct TQkFileFind {
  char (*names)[256];  // folder listing, sorted by byte value
  u32 count;           // entries listed
  u32 next;            // index of the next entry to examine
  char pattern[kQkFilePathMax];
};

// Mode text of the type and access codes into mode (at least 4 bytes): access letter, type
// letter, '+' for update. -1 for type above 2 or access above 4; access 4 gives "" (no mode).
int QkFileModeText(u32 type, u32 access, char* mode);

// Opens path. -1 null or empty path (or 260 characters or more), null address, type above 2,
// access above 4; -12 when it cannot be opened (*stream null); 0.
int QkFileOpen(const char* path, FILE** stream, u32 type, u32 access);
// Closes and clears *stream; 0 when already null; -3 when closing fails (the stream is gone
// all the same: a failed fclose still frees it, so the handle is cleared); -1 null.
int QkFileClose(FILE** stream);
int QkFileFlush(FILE* stream);  // -3 failure, -1 null
// Whole items read or written; 0 when any argument is null or 0.
u32 QkFileRead(void* buffer, u32 itemSize, u32 count, FILE* stream);
u32 QkFileWrite(const void* buffer, u32 itemSize, u32 count, FILE* stream);
// Test seam for write failures: while a hook is set, QkFileWrite writes at most the number
// of items the hook returns for (stream, itemSize, count), so a test can make any write come
// out short. Null removes the hook. 0.
using TQkFileWriteLimitHook = u32 (*)(FILE* stream, u32 itemSize, u32 count);
int QkFileSetWriteLimitHook(TQkFileWriteLimitHook hook);
// Origin 1 end, 2 current, any other value start. -3 failure, -1 null.
int QkFileSeek(FILE* stream, s32 offset, u32 origin);
// -1 null; -3 empty or 260 characters or more; an OS error converted (-31 missing).
int QkFileDelete(const char* path);
// -1 null, empty or too long names; 0 without doing anything for equal names; OS errors converted.
int QkFileRename(const char* from, const char* to);
// Copies in 4096-byte blocks through a durable save of the destination (replaced only by a
// whole copy): 0, -6 short read or write or a failed sync, -12 when either file cannot be
// opened; -1 null, empty, too long or equal names.
int QkFileCopy(const char* source, const char* destination);
int QkFileIsExists(const char* path);  // 1 readable, else 0
// Size in bytes (low 32 bits). -1 null, -3 empty or too long path, OS errors converted.
int QkFileSize(const char* path, u32* size);
// Creates every folder level of path up to its last '/'. 0 created, -36 the last level
// existed (callers take it as success), -1 null, empty ("acb") or too long ("aca") path, or
// the first other OS error of the walk.
int QkFileMkDir(const char* path);
int QkFileNameCopy(char* destination, const char* source);  // bound 260; -1 null
// Folder of the running executable with a trailing '/'. -1 null, -8 buffer too small.
int QkFileBasePath(char* buffer, u32 size);
int QkFileAppName(char* buffer, u32 size);  // "<unknown>"; -1 null
// Skips delimiters (a zero byte counts as one), then stores characters up to the next
// delimiter or the end of the stream. At most length - 1 characters are stored and
// terminated; the rest of a longer token is read past and the result is -8. -9 when nothing
// was stored, -1 null argument, else 0.
int QkFileReadToken(FILE* stream, char* token, u32 length, const char* delimiters);
// Formats into 512 bytes and writes at most 511 characters: the bytes written, 0 on error.
int QkFprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int QkFscanf(FILE* stream, const char* format, ...);  // does nothing; 0

// Lists folder and reports the first entry matching pattern ("*.qkx", "fs*.xml", "*.zip")
// into name. -1 null argument; -3 folder not listable or empty; -5 pattern of 260 characters
// or more; -33 no match. The handle must be destroyed in every case where it was set.
int QkFileFindCreate(TQkFileFind** find, const char* folder, const char* pattern, char* name,
                     u32 size);
int QkFileFindNext(TQkFileFind* find, char* name, u32 size);  // 0, -33 no more, -1 null
int QkFileFindDestroy(TQkFileFind** find);                    // -1 null

// Durable saves. Every file the engine keeps across restarts is written to "<path>.tmp", and
// only a temporary file that was written whole, flushed, synced to the disk and closed is
// renamed over path (one rename replaces the old file in one step); the folder is synced
// after the rename. After a crash or a power loss at any point path holds the complete old
// or the complete new file, never a part or nothing.
inline constexpr const char* kQkFileSaveSuffix = ".tmp";
// Saves of one path are serialised in the process: a save holds the path's save lock from a
// successful begin to its finish, so two threads never write one temporary file at once (the
// later save waits, then replaces the earlier one whole). The key is the path as written.
struct TQkFileSave {
  char path[kQkFilePathMax];
  char temporary[kQkFilePathMax];
  FILE* file;    // the open temporary file; null after the finish
  u32 lockSlot;  // 1 + the held save-lock slot, 0 when none is held
};
// Opens "<path>.tmp" for writing (type as QkFileOpen), holding the path's save lock. -1 null,
// empty or too long path (the temporary name must fit 259 characters too), or a save of the
// same path already open on this thread ("fsN"); -12 when it cannot be created (no lock held).
int QkFileSaveBegin(TQkFileSave* save, const char* path, u32 type);
// The save lock alone, for savers that open the temporary file themselves: waits until no
// other thread saves path, then returns 1 + the slot (store it in TQkFileSave::lockSlot so
// the finish releases it); -1 null or too long path, or path already held by this thread.
int QkFileSaveLock(const char* path);
void QkFileSaveUnlock(u32 lockSlot);
// Ends a save begun with QkFileSaveBegin. With result >= 0: flush, sync, close, rename and
// folder sync; any failure among them gives -3 (a short write shows as a failed flush or
// close). With a negative result (the caller's writes failed) nothing is renamed and result
// comes back. The temporary file is removed whenever path was not replaced; the file is
// closed and the save lock released in every case.
int QkFileSaveFinish(TQkFileSave* save, int result);
// The whole save of length bytes: begin, one write (-3 when it comes out short), finish.
int QkFileSaveBytes(const char* path, const void* bytes, u32 length, u32 type);

// Device id file.
int QkSystemIdSetPath(const char* path);
// Zero-fills buffer, then reads at most length - 1 bytes of the id file (set path, else
// "QKSYS.ID"). 0; -1 null buffer; -12 when neither file opens.
int QkSystemIdGet(char* buffer, u32 length);

// Helpers the engine does not call.
int QkFileNameAddExt(char* name, const char* extension);
int QkFileRemovePathEndDelimiter(char* path);
int QkFileSkip(FILE* stream);
int QkFileScanInt(FILE* stream, s32* value);
int QkFileScanDouble(FILE* stream, double* value);
// Writes data to "<PATH context>YYYY/MM/DD/hhmmss_<name>" (UTC) through a durable save; -3
// for length 0 and for a file that could not be written whole (a previous file kept).
int QkFileHistorySave(const char* name, const void* data, u32 length);
int QkFileGetFreeSpace(const char* path, u32* bytes);
int QkFolderRename(const char* from, const char* to);
int QkFileNameSplit(const char* path, char* folder, u32 folderSize, char* base, u32 baseSize,
                    char* extension, u32 extensionSize);
