/*
 * Takes over the C allocation functions: the replacements forward to glibc and note blocks in two
 * fixed hash tables, one of call sites keyed by backtrace and one of live blocks keyed by address.
 * Record adds a block to both; Forget finds it by address and takes its size off its site. The
 * tool's tick supplies the virtual time and writes the dumps. Recording starts only after
 * ProbeStart has mapped the tables; gLock then guards them, and tInside keeps the probe from
 * recording itself.
 */
#include "tools/scenario_alloc_probe.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVANE_ALLOC_PROBE_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces its sanitizers by the macros above, Clang through __has_feature. The test is
// nested because a preprocessor without __has_feature could not parse it.
#define SORVANE_ALLOC_PROBE_OFF 1
#endif
#endif

#ifdef SORVANE_ALLOC_PROBE_OFF

void ScenarioAllocProbeTick(double) {}

#else

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

constexpr int kDepth = 12;           // return addresses kept per site
constexpr int kSkip = 2;             // the probe's own frames
constexpr uint32_t kSites = 1u << 16;
constexpr uint32_t kBlocks = 1u << 22;

struct TSite {
  uint64_t hash;
  void* frames[kDepth];
  int64_t liveBytes;
  int64_t liveBlocks;
  uint64_t allocated;
  double first, latest;  // virtual seconds
};

struct TBlock {
  uintptr_t address;  // 0: empty slot
  uint64_t size;
  uint32_t site;
};

// Written once by the constructor before other threads exist, then read only.
struct TProbe {
  bool on = false;
  int fd = -1;
  double from = 0, to = 0, every = 0;
  TSite* sites = nullptr;
  TBlock* blocks = nullptr;
};
TProbe gProbe;

// Guarded by gLock.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t gSiteCount = 0;
double gNow = 0;
double gNextDump = 0;
bool gMapsWritten = false;

// Set while this thread is inside the probe: its own allocations (the unwinder's first load)
// go straight to the allocator.
thread_local bool tInside = false;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// The low four bits are zero in 16-byte aligned blocks, so they are dropped; the multiplication
// spreads the rest upwards. The shift keeps 64 - 42 = 22 bits, matching kBlocks = 1 << 22: change
// the two together.
uint32_t BlockSlot(uintptr_t a) { return static_cast<uint32_t>((a >> 4) * 0x9e3779b97f4a7c15ull >> 42) & (kBlocks - 1); }

// Finds or creates the site of a stack by linear probing from its hash. The whole kDepth array is
// compared, so the caller must null the entries past n and hold gLock.
uint32_t SiteOf(void* const* frames, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) h = Mix(h, reinterpret_cast<uintptr_t>(frames[i]));
  for (uint32_t i = static_cast<uint32_t>(h) & (kSites - 1);; i = (i + 1) & (kSites - 1)) {
    TSite& s = gProbe.sites[i];
    if (s.hash == h && std::memcmp(s.frames, frames, sizeof s.frames) == 0) return i;
    // The mapping starts zero-filled, which reads as empty slots. Insert raises allocated under
    // the same lock, so a claimed slot stops looking empty even with a hash of 0.
    if (s.hash == 0 && s.allocated == 0) {
      if (gSiteCount + 1 >= kSites) return static_cast<uint32_t>(h) & (kSites - 1);  // full: merged
      ++gSiteCount;
      s.hash = h;
      std::memcpy(s.frames, frames, sizeof s.frames);
      s.first = gNow;
      return i;
    }
  }
}

void Insert(void* p, size_t size, void* const* frames, int n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  pthread_mutex_lock(&gLock);
  const uint32_t site = SiteOf(frames, n);
  TSite& s = gProbe.sites[site];
  s.liveBytes += static_cast<int64_t>(size);
  ++s.liveBlocks;
  ++s.allocated;
  s.latest = gNow;
  uint32_t i = BlockSlot(a);
  while (gProbe.blocks[i].address != 0 && gProbe.blocks[i].address != a) i = (i + 1) & (kBlocks - 1);
  gProbe.blocks[i] = TBlock{a, size, site};
  pthread_mutex_unlock(&gLock);
}

// Linear probing with backward-shift removal, so no tombstones pile up over a day.
void Remove(void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  pthread_mutex_lock(&gLock);
  uint32_t i = BlockSlot(a);
  while (gProbe.blocks[i].address != 0 && gProbe.blocks[i].address != a) i = (i + 1) & (kBlocks - 1);
  if (gProbe.blocks[i].address == a) {
    TSite& s = gProbe.sites[gProbe.blocks[i].site];
    s.liveBytes -= static_cast<int64_t>(gProbe.blocks[i].size);
    --s.liveBlocks;
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & (kBlocks - 1); gProbe.blocks[j].address != 0; j = (j + 1) & (kBlocks - 1)) {
      const uint32_t home = BlockSlot(gProbe.blocks[j].address);
      // j's entry may move into the hole when its home is not cyclically within (hole, j].
      if (((j - home) & (kBlocks - 1)) >= ((j - hole) & (kBlocks - 1))) {
        // With the hole at 5 and j at 6, an entry whose home is 5 gives 1 >= 1 and moves down; one
        // whose home is 6 gives 0 >= 1 and stays, because a lookup starting at 6 would not see
        // slot 5.
        gProbe.blocks[hole] = gProbe.blocks[j];
        hole = j;
      }
    }
    gProbe.blocks[hole] = TBlock{};
  }
  pthread_mutex_unlock(&gLock);
}

void Record(void* p, size_t size) {
  if (!gProbe.on || p == nullptr || tInside) return;
  tInside = true;
  void* raw[kDepth + kSkip] = {};
  // Unwound before Insert takes gLock, to keep the locked part short. If 9 entries come back, 7
  // remain after the skip and the last five of frames stay null, which is where Dump stops
  // printing.
  const int got = backtrace(raw, kDepth + kSkip);
  void* frames[kDepth] = {};
  const int n = got > kSkip ? got - kSkip : 0;
  std::memcpy(frames, raw + kSkip, sizeof(void*) * static_cast<size_t>(n));
  Insert(p, size, frames, n);
  tInside = false;
}

void Forget(void* p) {
  if (!gProbe.on || p == nullptr || tInside) return;
  tInside = true;
  Remove(p);
  tInside = false;
}

void Write(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(gProbe.fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteMaps() {
  const int in = ::open("/proc/self/maps", O_RDONLY);
  if (in < 0) return;
  char buffer[4096];
  Write("maps\n", 5);
  for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) Write(buffer, static_cast<size_t>(n));
  Write("end maps\n", 9);
  ::close(in);
}

// Called with gLock held.
void Dump(double seconds) {
  if (!gMapsWritten) {
    WriteMaps();
    gMapsWritten = true;
  }
  int64_t bytes = 0, blocks = 0;
  for (uint32_t i = 0; i < kSites; ++i) {
    bytes += gProbe.sites[i].liveBytes;
    blocks += gProbe.sites[i].liveBlocks;
  }
  char line[1024];
  int n = std::snprintf(line, sizeof line, "dump at %.3f s: %lld live blocks, %lld live bytes, %u sites\n",
                        seconds, static_cast<long long>(blocks), static_cast<long long>(bytes), gSiteCount);
  Write(line, static_cast<size_t>(n));
  for (uint32_t i = 0; i < kSites; ++i) {
    const TSite& s = gProbe.sites[i];
    // Sites with nothing live are left out, though the header's site count includes them. The
    // number printed is the table slot, which a site keeps for the whole run, so dumps can be
    // matched by it.
    if (s.liveBlocks == 0) continue;
    n = std::snprintf(line, sizeof line, "site %u live %lld bytes %lld allocated %llu first %.0f latest %.0f at", i,
                      static_cast<long long>(s.liveBlocks), static_cast<long long>(s.liveBytes),
                      static_cast<unsigned long long>(s.allocated), s.first, s.latest);
    // The 24 bytes held back leave room for one more address, up to 19 characters with its space
    // and 0x, and for the newline.
    for (int k = 0; k < kDepth && s.frames[k] != nullptr && n < static_cast<int>(sizeof line) - 24; ++k)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %p", s.frames[k]);
    line[n++] = '\n';
    Write(line, static_cast<size_t>(n));
  }
  Write("end dump\n", 9);
}

// Mapped directly, so the tables do not pass through the hooks. The block table spans 96 MiB, but
// its pages take memory only once written.
void* Table(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

__attribute__((constructor)) void ProbeStart() {
  const char* text = std::getenv("SORVANE_ALLOC_PROBE");
  if (text == nullptr || text[0] == '\0') return;
  char path[512] = {};
  const char* comma = std::strchr(text, ',');
  if (comma == nullptr || static_cast<size_t>(comma - text) >= sizeof path) return;
  std::memcpy(path, text, static_cast<size_t>(comma - text));
  // A step of 0 or less is refused because the tick's catch-up loop would not end.
  if (std::sscanf(comma + 1, "%lf,%lf,%lf", &gProbe.from, &gProbe.to, &gProbe.every) != 3 || gProbe.every <= 0) {
    std::fprintf(stderr, "SORVANE_ALLOC_PROBE: FILE,FROM_S,TO_S,EVERY_S\n");
    return;
  }
  gProbe.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  gProbe.sites = static_cast<TSite*>(Table(sizeof(TSite) * kSites));
  gProbe.blocks = static_cast<TBlock*>(Table(sizeof(TBlock) * kBlocks));
  if (gProbe.fd < 0 || gProbe.sites == nullptr || gProbe.blocks == nullptr) {
    std::fprintf(stderr, "SORVANE_ALLOC_PROBE: cannot open %s or map the tables\n", path);
    return;
  }
  // The unwinder loads itself (and allocates) on its first use.
  tInside = true;
  void* warm[4];
  backtrace(warm, 4);
  tInside = false;
  gNextDump = gProbe.from;
  gProbe.on = true;
}

}  // namespace

void ScenarioAllocProbeTick(double seconds) {
  if (!gProbe.on) return;
  // Formatting a dump may allocate; without the flag the hook would try to take gLock again on
  // this thread and hang.
  tInside = true;
  pthread_mutex_lock(&gLock);
  gNow = seconds;
  // The limit applies to the due time, not to the current second. With FROM 100, TO 300 and EVERY
  // 100, a tick that jumps from 99 to 250 writes one dump and moves the due time to 300; the next
  // dump is the last, as 400 is past the limit.
  if (seconds >= gNextDump && gNextDump <= gProbe.to) {
    Dump(seconds);
    while (gNextDump <= seconds) gNextDump += gProbe.every;
  }
  pthread_mutex_unlock(&gLock);
  tInside = false;
}

extern "C" {

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Record(p, size);
  return p;
}

void free(void* p) {
  // Taken out before the release, or another thread could be given the address and have its new
  // entry removed here.
  Forget(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Record(p, n * size);
  return p;
}

void* realloc(void* old, size_t size) {
  // Forgotten first: once the allocator frees it another thread may be handed the address.
  Forget(old);
  void* p = __libc_realloc(old, size);
  if (size != 0) Record(p, size);
  return p;
}

void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  Record(p, size);
  return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  // An alignment of 24 fails because 24 & 23 is 16, and 0 fails the size test. The error is
  // returned and *out keeps its value.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

}  // extern "C"

#endif
