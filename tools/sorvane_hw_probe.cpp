// Drives the receiver hardware layer against the simulated driver and chip once: identifies
// the chip variant, programs the RF front end and prints the sequences the simulated front
// end decoded, then captures one raw snap and prints its byte counts.
// Usage: sorvane-hw-probe [snap-ms]   (default 100 ms, 2-bit samples, 1024 per ms)
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "records/snap_request.h"
#include "hardware/hardware.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "hardware/rf_front_end.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"

namespace {

// 4 MiB leaves ample room: the longest snap, 2000 ms at 1024 samples per ms, is 2,048,000 samples,
// or 512,000 bytes at two bits each.
constexpr u32 kBufferBytes = 4u << 20;

// Returns the exit status 1, so a failed step can leave main in one statement; bad arguments exit
// with 2 instead.
int Fail(const char* step, int rc) {
  std::fprintf(stderr, "sorvane-hw-probe: %s failed (%d)\n", step, rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long ms = 100;
  if (argc > 2) {
    std::fprintf(stderr, "usage: sorvane-hw-probe [snap-ms 1..2000]\n");
    return 2;
  }
  if (argc > 1) {
    // The whole argument must be the number: "5xyz" is no 5.
    char* end = nullptr;
    // strtol reports a number out of range only through errno and leaves it alone on success, so
    // an old value must be cleared first.
    errno = 0;
    ms = std::strtol(argv[1], &end, 10);
    // Rejected text becomes 0, which the range check below refuses, so malformed and out-of-range
    // lengths share one message.
    if (end == argv[1] || *end != '\0' || errno != 0) ms = 0;
  }
  if (ms < 1 || ms > 2000) {
    std::fprintf(stderr, "sorvane-hw-probe: %s is not a snap length of 1..2000 ms\n"
                 "usage: sorvane-hw-probe [snap-ms 1..2000]\n", argc > 1 ? argv[1] : "");
    return 2;
  }
  TSimDrvConfig config;
  SimDrvConfigDefaults(&config);
  config.virtualClock = true;
  if (SimDrvInstall(&config) != 0) return Fail("simulator install", -1);
  // Replaces any value already in the environment, and comes before the hardware object is
  // created.
  setenv("SORVANE_DRIVER", "sim", 1);

  TQkHardware* hw = nullptr;
  int rc = QkHardwareCreate(&hw);
  if (rc < 0) return Fail("create", rc);
  // The hardware object takes the simulator's own oscillator frequency, so both work from the same
  // figure.
  hw->tcxoHz = config.tcxoHz;
  if ((rc = QkHardwareCreate2ndPhase(hw)) < 0) return Fail("open and identify", rc);
  std::printf("variant: %s\n", hw->variantName);
  if ((rc = QkHardwareInit(hw, 0)) < 0) return Fail("init", rc);
  if ((rc = QkHardwareSetDefaults(hw)) < 0) return Fail("register defaults", rc);
  if ((rc = QkHardwareTcxoEnable(hw)) < 0) return Fail("oscillator enable", rc);

  TSimDriver* sim = SimDrvInstalled();
  // Nothing here sets this flag, so the RF programming is never asked to stop early.
  volatile u8 cancel = 0;
  if ((rc = QkHardwareInitRfFrontEnd(hw, 1, &cancel)) < 0) return Fail("RF programming", rc);
  const u32 sequences = SimDrvRfSequenceCount(sim);
  std::printf("RF front end sequences decoded by the simulated chip (since power-on): %u\n", sequences);
  for (u32 i = 0; i < sequences; ++i) {
    u8 bytes[64];
    const int n = SimDrvRfSequence(sim, i, bytes, sizeof bytes);
    std::printf("  %2u:", i);
    // Bounded by the array as well as by n: a sequence reported longer than 64 bytes prints its
    // first 64.
    for (int k = 0; k < n && k < static_cast<int>(sizeof bytes); ++k) std::printf(" %02X", bytes[k]);
    std::printf("\n");
  }

  u8* buffer = nullptr;
  if ((rc = QkHardwareAllocateBuffer(hw, kBufferBytes, &buffer)) < 0) return Fail("buffer", rc);
  TQkSnapRequest request{};
  request.captureMode = kQkCaptureRaw;
  request.sampleFormat = 2;
  request.sampleRate = 1024;
  request.snapLength = static_cast<u32>(ms);
  // The low 45 bits of the counter plus a lead, so that the start still lies ahead when the
  // request is issued; 163680 ticks in 10 ms means 16.368 MHz.
  request.snapStart.ticks = (SimDrvCounterNow(sim) & ((u64{1} << 45) - 1)) + 163680;  // 10 ms on
  u32 snapBytes = 0, blockBytes = 0, alignment = 0;  // unaligned sizes of the request
  QkHardwareSnapSizes(&request, &snapBytes, &blockBytes, &alignment);
  if ((rc = QkHardwareSnapStart(hw, &request, 0, 0, 0)) < 0) return Fail("snap start", rc);
  u8* block = nullptr;
  if ((rc = QkHardwareSnapWait(hw, &request, 5000, &block, 0, nullptr)) < 0) {
    return Fail("snap wait", rc);
  }
  // The offset is a pointer difference within the allocated buffer; -1 stands for no block
  // returned.
  std::printf("snap: %ld ms raw 2-bit, %u bytes captured, first block at buffer offset %ld\n",
              ms, snapBytes, block != nullptr ? static_cast<long>(block - buffer) : -1L);

  // Released in reverse order: freeing the buffer still needs the hardware object, and the
  // simulator goes last.
  QkHardwareFreeBuffer(hw, kBufferBytes, &buffer);
  QkHardwareDestroy(&hw);
  SimDrvUninstall();
  return 0;
}
