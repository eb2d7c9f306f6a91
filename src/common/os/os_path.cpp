// Root-folder resolver.
#include "common/os/os_path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/result_codes.h"

namespace {
std::mutex gRootLock;
char gRootOverride[kQkOsPathMax];  // the engine's override; empty when none

// Copies the root in use into out (at least kQkOsPathMax bytes) without a trailing '/'.
// -8 for a SORVANE_ROOT of kQkOsPathMax characters or more: a root that was asked for and
// cannot be used must never turn into the real handset paths.
int CurrentRoot(char* out) {
  {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (gRootOverride[0] != '\0') {
      std::memcpy(out, gRootOverride, kQkOsPathMax);
      return EQkOk;
    }
  }
  out[0] = '\0';
  const char* env = std::getenv("SORVANE_ROOT");
  if (env == nullptr) return EQkOk;
  size_t n = ::strnlen(env, kQkOsPathMax);
  if (n >= kQkOsPathMax) return EQkOutOfBounds;
  while (n > 0 && env[n - 1] == '/') --n;
  std::memcpy(out, env, n);
  out[n] = '\0';
  return EQkOk;
}

bool IsProc(const char* path) {
  return std::strncmp(path, "/proc", 5) == 0 && (path[5] == '\0' || path[5] == '/');
}
}  // namespace

int QkOsPathRootSet(const char* root) {
  std::lock_guard<std::mutex> hold(gRootLock);
  if (root == nullptr || root[0] == '\0') {
    gRootOverride[0] = '\0';
    return EQkOk;
  }
  size_t n = std::strlen(root);
  if (n >= kQkOsPathMax) return EQkOutOfBounds;
  while (n > 1 && root[n - 1] == '/') --n;
  std::memcpy(gRootOverride, root, n);
  gRootOverride[n] = '\0';
  if (n == 1 && root[0] == '/') gRootOverride[0] = '\0';  // "/" is the real tree
  return EQkOk;
}

int QkOsPathRootGet(char* buffer, u32 size) {
  if (buffer == nullptr) return EQkInvalidArgument;
  char root[kQkOsPathMax];
  const int rc = CurrentRoot(root);
  if (rc < 0) return rc;
  const size_t n = std::strlen(root);
  if (n >= size) return EQkOutOfBounds;
  std::memcpy(buffer, root, n + 1);
  return EQkOk;
}

int QkOsPathResolve(const char* path, char* out, u32 size) {
  if (path == nullptr || out == nullptr || size == 0) return EQkInvalidArgument;
  char root[kQkOsPathMax];
  const int rc = CurrentRoot(root);
  if (rc < 0) return rc;
  const size_t rootLength = std::strlen(root);
  const size_t pathLength = std::strlen(path);
  const bool map = rootLength > 0 && path[0] == '/' && !IsProc(path) &&
                   !(std::strncmp(path, root, rootLength) == 0 &&
                     (path[rootLength] == '/' || path[rootLength] == '\0'));
  const size_t prefix = map ? rootLength : 0;
  if (prefix + pathLength >= size) return EQkOutOfBounds;
  std::memcpy(out, root, prefix);
  std::memcpy(out + prefix, path, pathLength + 1);
  return EQkOk;
}

int QkOsPathRootCheck() {
  char root[kQkOsPathMax];
  return CurrentRoot(root);
}
