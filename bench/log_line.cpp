// Cost of one log line: a filtered-out line beside an empty call, and a passing line into a
// null sink beside a bare vsnprintf into 256 bytes. Heap allocations per line are counted
// through the program's own malloc, which forwards to the C library's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"

// glibc also exports its allocator under these names, which lets the replacements below forward to
// it without calling themselves.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
// Constant-initialised, so it is valid even for allocations made before main. Relaxed increments
// suffice because only the total matters.
std::atomic<long> gAllocations{0};
}

// Replaces malloc for the whole program. free is not replaced, since every block still comes from
// the C library's heap.
extern "C" void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Counts one per call, even when the block is resized in place.
extern "C" void* realloc(void* block, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

int NullPrint(TQkLogSink*, const char* line, const TQkAgpsTime*, u32, const char*, u32) {
  benchmark::DoNotOptimize(line);
  return 0;
}

TQkLogSink gNullSink{};

// Fills the sink before publishing it through the control block. The module filter has all bits
// set, so the cases differ only in the reporter flag and level.
void Configure(bool reporterOn, u32 level) {
  QkLogInit();
  gNullSink.print.compact = NullPrint;
  gNullSink.flags.store(kQkLogSinkEnabled);
  TQkLogControl* c = QkLogControlPtr();
  c->compactSink.store(&gNullSink);
  c->compactReporterOn.store(reporterOn ? 1 : 0);
  c->level.store(level);
  c->moduleFilter.store(0xFFFFFFFFu);
}

// noinline keeps a real variadic call in the loop; inlined, it could shrink to almost nothing.
__attribute__((noinline)) void EmptyCall(u32 level, u32 module, const char* function,
                                         const char* format, ...) {
  benchmark::DoNotOptimize(level + module);
  benchmark::DoNotOptimize(function);
  benchmark::DoNotOptimize(format);
}

__attribute__((noinline)) int BareFormat(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Writes at most 254 characters plus the terminator. The benchmark's text, "aB,42,text,7,BEEF",
  // has 17, so nothing is cut.
  const int n = std::vsnprintf(buffer, 255, format, args);
  va_end(args);
  return n;
}

// Call after the loop, when the iteration count is final: 2000 new allocations over 1000
// iterations report 2.
void Report(benchmark::State& state, long before) {
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_EmptyCall(benchmark::State& state) {
  for (auto _ : state) EmptyCall(QKLOG_INFO, 3, "Bench", "aB,%d,%s", 42, "text");
}
BENCHMARK(BM_EmptyCall);

// Arg 0: the compact reporter is off; arg 1: the line's level is above the control level.
void BM_FilteredOut(benchmark::State& state) {
  if (state.range(0) == 0) {
    // The most verbose level is set here so that the reporter flag alone stops the line.
    Configure(false, QKLOG_DEBUG5);
  } else {
    Configure(true, QKLOG_WARNING);
  }
  // Read after Configure, so set-up allocations are not charged to the lines.
  const long before = gAllocations.load();
  for (auto _ : state) qkxlog_with_arguments(QKLOG_INFO, 3, "Bench", "aB,%d,%s", 42, "text");
  Report(state, before);
}
BENCHMARK(BM_FilteredOut)->Arg(0)->Arg(1);

void BM_BareVsnprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // Same format and arguments as BM_PassingLineNullSink, so the time difference is the logger's
    // own cost.
    benchmark::DoNotOptimize(BareFormat(buffer, "aB,%d,%s,%u,%X", 42, "text", 7u, 0xBEEFu));
  }
}
BENCHMARK(BM_BareVsnprintf);

void BM_PassingLineNullSink(benchmark::State& state) {
  Configure(true, QKLOG_DEBUG5);
  const long before = gAllocations.load();
  for (auto _ : state) {
    qkxlog_with_arguments(QKLOG_INFO, 3, "Bench", "aB,%d,%s,%u,%X", 42, "text", 7u, 0xBEEFu);
  }
  Report(state, before);
}
BENCHMARK(BM_PassingLineNullSink);

}  // namespace

BENCHMARK_MAIN();
