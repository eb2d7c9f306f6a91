// Prints the request log of one scripted snap on the simulated driver: the driver is opened
// through the engine's driver channel, initialised, the oscillator counter enabled, a snap
// buffer allocated and mapped, a raw 2-bit snap of 20 ms in two blocks armed 10 ms ahead and
// waited for, then everything released. One line per request: code, name, six input words
// and the reply status. With a scenario file the snap holds the scenario's sky.
//
//   sorvane-sim-request-log [scenario.xml]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/driver.h"
#include "common/os/os_driver.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_source.h"

namespace {

struct TScript {
  s32 handle = -1;
  int failures = 0;
};

u32 Request(TScript* s, u32 code, std::initializer_list<u32> words, u8* reply = nullptr) {
  u8 in[kSimDrvInputBytes] = {};
  u8 out[kSimDrvOutputBytes] = {};
  int i = 0;
  for (u32 w : words) {
    for (int b = 0; b < 4; ++b) in[4 * i + b] = static_cast<u8>(w >> 8 * b);
    ++i;
  }
  if (code == ESimCmdTcxoEnable) in[0] = 1;
  if (QkDriverRequest(s->handle, code, in, sizeof in, out, sizeof out, nullptr) < 0) ++s->failures;
  if (reply != nullptr) std::memcpy(reply, out, sizeof out);
  return u32{out[220]} | u32{out[221]} << 8 | u32{out[222]} << 16 | u32{out[223]} << 24;
}

}  // namespace

int main(int argc, char** argv) {
  TSimDrvConfig config;
  SimDrvConfigDefaults(&config);
  config.virtualClock = true;
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSimDrvSkyLink* link = nullptr;
  if (argc > 1) {
    TSkyError error{};
    if (SkyOpen(argv[1], &sky, &error) < 0) {
      // The scenario reader's own reason (file, line and what was wrong).
      std::fprintf(stderr, "sorvane-sim-request-log: cannot open the scenario %s: %s\n", argv[1],
                   error.text);
      return 1;
    }
    if (SkySourceFromSky(sky, &source) < 0) {
      std::fprintf(stderr, "sorvane-sim-request-log: no signal source for the scenario %s\n",
                   argv[1]);
      SkyDestroy(&sky);
      return 1;
    }
    config.truePpm = SkyScenarioOf(sky)->tcxoPpm;
    SimDrvSkyLinkCreate(source, &config, SkyScenarioOf(sky), &link);
    config.source = SimDrvSkyLinkSource(link);
  }
  if (SimDrvInstall(&config) < 0) return 1;
  // The simulated driver even where a device node exists.
  setenv("SORVANE_DRIVER", "sim", 1);

  TScript s;
  if (QkDriverLoad("qkx", "", 0, "", 0, &s.handle) < 0) {
    std::fprintf(stderr, "sorvane-sim-request-log: the simulated driver did not open\n");
    return 1;
  }
  Request(&s, ESimCmdStatus, {});
  Request(&s, ESimCmdInit, {});
  Request(&s, ESimCmdCpuRevision, {});
  Request(&s, ESimCmdWriteReg, {kSimRegControl + 4, kSimControlCounterEnable});
  Request(&s, ESimCmdTcxoEnable, {});
  Request(&s, ESimCmdWriteReg, {kSimRegControl, 3u << 9});
  const u32 bytes = 20 * 1024, block = 10 * 1024, alloc = 32768;
  Request(&s, ESimCmdAllocBuff, {alloc});
  void* mapped = nullptr;
  QkOsDriverMap(s.handle, alloc, &mapped);
  Request(&s, ESimCmdWriteReg, {kSimRegCapturedTimer, 0x55});
  Request(&s, ESimCmdWriteReg, {kSimRegCapturedTimer + 4, 0xAA});
  const u64 now = u64{Request(&s, ESimCmdReadReg, {kSimRegCapturedTimer + 4})} << 32 |
                  Request(&s, ESimCmdReadReg, {kSimRegCapturedTimer});
  const u64 start = now + config.tcxoHz / 100;
  Request(&s, ESimCmdWriteReg, {kSimRegTimerStart, static_cast<u32>(start)});
  Request(&s, ESimCmdWriteReg, {kSimRegTimerStart + 4, static_cast<u32>(start >> 32)});
  Request(&s, ESimCmdPrepareReceive, {bytes, block, 2, 0, 0});
  Request(&s, ESimCmdWaitRcv, {1000, 0});
  Request(&s, ESimCmdWaitRcv, {1000, 1});
  Request(&s, ESimCmdStatus, {});
  QkOsDriverUnmap(mapped, alloc);
  Request(&s, ESimCmdFreeBuff, {alloc});
  Request(&s, ESimCmdStop, {});
  QkDriverUnLoad("qkx", &s.handle);

  TSimDriver* d = SimDrvInstalled();
  const u32 n = SimDrvLogCount(d);
  std::printf("# code name w0 w1 w2 w3 w4 w5 status\n");
  for (u32 i = 0; i < n; ++i) {
    TSimDrvLogEntry e{};
    SimDrvLogAt(d, i, &e);
    std::printf("%3u %-26s %08X %08X %08X %08X %08X %08X %d%s\n", e.code,
                SimDrvCommandName(e.code), e.words[0], e.words[1], e.words[2], e.words[3],
                e.words[4], e.words[5], e.status, e.result < 0 ? " (call failed)" : "");
  }
  SimDrvUninstall();
  SimDrvSkyLinkDestroy(&link);
  SkySourceClose(&source);
  SkyDestroy(&sky);
  return s.failures == 0 ? 0 : 1;
}
