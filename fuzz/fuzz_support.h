// Helpers shared by the fuzz targets: a check that names its line before it aborts, and the
// writing of an input to a scratch file for the readers that take a path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define Check(c) FuzzCheckAt((c), __LINE__)
inline void FuzzCheckAt(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

// Writes size bytes to path; false when the file cannot be written whole.
inline bool FuzzWriteFile(const char* path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
