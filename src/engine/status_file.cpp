// The status file (see status_file.h).
#include "engine/status_file.h"

#include <cstdio>
#include <cstring>

#include "common/file.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_file.h"
#include "common/result_codes.h"

namespace {

// Octal: the owner may read and write, everyone else may only read.
constexpr u32 kStatusFileMode = 0644;

// Copies the value's four bytes in memory order, saves them, then sets the mode. A failed chmod is
// returned and logged like a failed save, although the new value is already in the file by then.
int Write(s32 value, const char* failure) {
  u8 bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  int rc = QkFileSaveBytes(kQkStatusFilePath, bytes, sizeof bytes, kQkFileTypeBinary);
  if (rc >= 0) rc = QkOsFileChmod(kQkStatusFilePath, kStatusFileMode);
  if (rc < 0) {
    // Standard output may carry NMEA, so the line goes to the system log.
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "%s", failure);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aDr,%d,%d", value, rc);
  }
  return rc;
}

}  // namespace

int SetFlag(s32 value) { return Write(value, "open stasync fail"); }

int SetLibgpsFlag(s32 value) { return Write(value, "open come fail"); }

// Any failure to open gives EQkFileNotFound, whatever its cause. *value is written only on
// success, so a caller's preset survives every error.
int QkStatusFileRead(s32* value) {
  if (value == nullptr) return EQkInvalidArgument;
  FILE* stream = nullptr;
  if (QkFileOpen(kQkStatusFilePath, &stream, kQkFileTypeBinary, kQkFileAccessRead) < 0) {
    return EQkFileNotFound;
  }
  // One spare byte exposes a file that is too long: five or more bytes read as n = 5, three as n =
  // 3, and both fail the size test.
  u8 bytes[sizeof(s32) + 1];
  const size_t n = std::fread(bytes, 1, sizeof bytes, stream);
  std::fclose(stream);
  if (n != sizeof(s32)) return EQkInvalidData;
  std::memcpy(value, bytes, sizeof(s32));
  return EQkOk;
}
