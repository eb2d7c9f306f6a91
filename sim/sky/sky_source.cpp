// Sample sources: the sky and the 8-bit I/Q file player.
#include "sim/sky/sky_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "common/result_codes.h"
#include "sim/sky/sky_format.h"

// Gives the simulated sky and a recorded 8-bit I/Q file one interface for rendering samples. A
// source holds either a sky or an open file, and the pointer that is set decides how a render,
// truth or length request is answered. The file belongs to the source and is closed with it; the
// sky stays with its owner. File data passes through the shared buffer and file position, so two
// threads must not render one file source at once.
struct TSkySource {
  TSky* sky;        // null for a file
  std::FILE* file;  // null for the sky
  s64 fileSamples;
  u8 buffer[8192];
};

namespace {

// Leaves *out untouched on failure; on success both pointers are null until the caller sets one.
int NewSource(TSkySource** out) {
  TSkySource* s = nullptr;
  if (QkMemoryAllocate(&s, sizeof(TSkySource), "Sky", "source") < 0) return EQkNoMemory;
  s->sky = nullptr;
  s->file = nullptr;
  s->fileSamples = 0;
  *out = s;
  return EQkOk;
}

// Zeroes the whole output first, then overwrites the part the file covers. With 5000 samples in
// the file, firstSample -100 and count 300, from is 0 and to is 200, so data lands from iq + 200
// on and the result is 200.
int RenderFile(TSkySource* s, s64 firstSample, u32 count, float* iq) {
  std::memset(iq, 0, sizeof(float) * 2 * count);
  const s64 from = std::max<s64>(firstSample, 0);
  const s64 to = std::min<s64>(firstSample + count, s->fileSamples);
  if (from >= to) return 0;
  if (std::fseek(s->file, static_cast<long>(2 * from), SEEK_SET) != 0) return EQkFileRead;
  s64 k = from;
  while (k < to) {
    // The buffer holds 4096 samples of two bytes, so longer requests take several passes.
    const u32 n = static_cast<u32>(std::min<s64>(to - k, sizeof(s->buffer) / 2));
    if (std::fread(s->buffer, 2, n, s->file) != n) return EQkFileRead;
    SkyFormatReadIq8(s->buffer, n, iq + 2 * (k - firstSample));
    k += n;
  }
  return static_cast<int>(to - from);
}

}  // namespace

int SkySourceFromSky(TSky* sky, TSkySource** out) {
  if (sky == nullptr || out == nullptr) return EQkInvalidArgument;
  const int rc = NewSource(out);
  if (rc == EQkOk) (*out)->sky = sky;
  return rc;
}

int SkySourceOpenFile(const char* path, TSkySource** out, TSkyError* error) {
  SkyErrorClear(error);
  if (path == nullptr || out == nullptr) return SkyErrorSet(error, EQkInvalidArgument, "sample file: no path");
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return SkyErrorSet(error, EQkFileNotFound, "%s: cannot open", path);
  // A folder opens too on this system; only a regular file has a length to play.
  struct stat info {};
  if (::fstat(::fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(f);
    return SkyErrorSet(error, EQkInvalidData, "%s: not a regular file", path);
  }
  const long long size = static_cast<long long>(info.st_size);
  if (size % 2 != 0) {
    std::fclose(f);
    return SkyErrorSet(error, EQkInvalidData, "%s: not 8-bit I/Q pairs (%lld bytes)", path, size);
  }
  if (size / 2 < kSkySourceMinSamples) {
    std::fclose(f);
    return SkyErrorSet(error, EQkInvalidData, "%s: %lld samples, shorter than one millisecond (%d)", path,
                       size / 2, kSkySourceMinSamples);
  }
  // Until the source takes over f, every failure path has to close it.
  const int rc = NewSource(out);
  if (rc < 0) {
    std::fclose(f);
    return SkyErrorSet(error, rc, "%s: no memory", path);
  }
  (*out)->file = f;
  (*out)->fileSamples = size / 2;
  return EQkOk;
}

s64 SkySourceSamples(const TSkySource* source) {
  return source != nullptr && source->file != nullptr ? source->fileSamples : -1;
}

int SkySourceRender(TSkySource* source, s64 firstSample, u32 count, float* iq) {
  // The result is an int sample count, so counts beyond its range are refused.
  if (source == nullptr || (iq == nullptr && count > 0) || count > 0x7FFFFFFFu) return EQkInvalidArgument;
  if (source->sky != nullptr) return SkyRender(source->sky, firstSample, count, iq);
  return RenderFile(source, firstSample, count, iq);
}

int SkySourceTruth(TSkySource* source, double receiverTime, TSkyTruth* out) {
  if (source == nullptr) return EQkInvalidArgument;
  if (source->sky == nullptr) return EQkDataNotAvailable;
  return SkyTruthAt(source->sky, receiverTime, out);
}

void SkySourceClose(TSkySource** source) {
  if (source == nullptr || *source == nullptr) return;
  if ((*source)->file != nullptr) std::fclose((*source)->file);
  QkMemoryFree(source);
  *source = nullptr;
}
