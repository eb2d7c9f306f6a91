// The root-folder resolver: every handset path ("/data/qk/online/", "/system/etc/",
// "/dev/qkxdrv", ...) is opened under one root folder when a root is set, so the engine runs
// unprivileged on a host. The root is the engine's override, else the environment variable
// SORVANE_ROOT; empty means the real paths. "/proc" and relative paths are never mapped.
#pragma once
#include "common/types.h"

inline constexpr u32 kQkOsPathMax = 4096;

// Sets the engine's root override (copied; at most kQkOsPathMax - 1 characters, trailing
// '/' removed). Null or empty clears the override, so SORVANE_ROOT applies again. 0; -8 too long.
int QkOsPathRootSet(const char* root);
// The root in use (override, else SORVANE_ROOT, else empty) into buffer. -1 null, -8 too small
// or a SORVANE_ROOT of kQkOsPathMax characters or more.
int QkOsPathRootGet(char* buffer, u32 size);
// The host path of `path`: root + path for absolute paths outside /proc; other paths and
// paths already under the root unchanged. -1 null argument, -8 when the result does not fit
// or the root is unusable (a SORVANE_ROOT that is too long resolves nothing, so nothing is
// ever opened at the real handset path in its place).
int QkOsPathResolve(const char* path, char* out, u32 size);
// Start-up check of the root: 0, or -8 for a SORVANE_ROOT too long to use.
int QkOsPathRootCheck();
