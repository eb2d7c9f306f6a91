// The simulated driver as the process's driver backend (see sim_backend.h).
#include "sim/driver/sim_backend.h"

#include <cstring>
#include <mutex>

#include "common/os/os_driver.h"
#include "common/result_codes.h"

namespace {

// The one simulated device of the process, as the kernel has one driver instance: the
// backend table has no context slot, so its functions find the device here.
struct TSimDevice {
  std::mutex mu;
  TSimDriver* driver = nullptr;
  int nextHandle = 3;
  u32 openCount = 0;
};

TSimDevice& Device() {
  static TSimDevice device;
  return device;
}

TSimDriver* DriverFor(int handle) {
  TSimDevice& dev = Device();
  std::lock_guard<std::mutex> lock(dev.mu);
  return handle >= 3 && handle < dev.nextHandle ? dev.driver : nullptr;
}

int SimOpen(const char* path, int /*flags*/) {
  if (path == nullptr || std::strcmp(path, kQkDriverDevice) != 0) return EQkFileOpen;
  TSimDevice& dev = Device();
  std::lock_guard<std::mutex> lock(dev.mu);
  if (dev.driver == nullptr) return EQkFileOpen;
  ++dev.openCount;
  return dev.nextHandle++;
}

int SimIoctl(int handle, u32 code, void* buffer, u32 length) {
  TSimDriver* d = DriverFor(handle);
  if (d == nullptr) return EQkGeneralError;
  return SimDrvRequest(d, code, static_cast<u8*>(buffer), length);
}

int SimClose(int handle) {
  TSimDevice& dev = Device();
  std::lock_guard<std::mutex> lock(dev.mu);
  if (handle < 3 || handle >= dev.nextHandle || dev.openCount == 0) return EQkInvalidArgument;
  --dev.openCount;
  return 0;
}

int SimMap(int handle, u32 length, void** address) {
  TSimDriver* d = DriverFor(handle);
  if (d == nullptr || address == nullptr) return EQkInvalidArgument;
  u8* p = SimDrvMap(d, length);
  if (p == nullptr) return EQkNoMemory;
  *address = p;
  return 0;
}

// The buffer stays the driver's until FREE_BUFF.
int SimUnmap(void* /*address*/, u32 /*length*/) { return 0; }

constexpr TQkOsDriverBackend kSimBackend{"sim", SimOpen, SimIoctl, SimClose, SimMap, SimUnmap};

}  // namespace

int SimDrvInstall(const TSimDrvConfig* config) {
  TSimDriver* fresh = nullptr;
  const int rc = SimDrvCreate(config, &fresh);
  if (rc < 0) return rc;
  TSimDevice& dev = Device();
  {
    std::lock_guard<std::mutex> lock(dev.mu);
    SimDrvDestroy(&dev.driver);
    dev.driver = fresh;
    dev.openCount = 0;
  }
  QkOsDriverSimulatedRegister(&kSimBackend);
  return 0;
}

int SimDrvUninstall() {
  QkOsDriverSimulatedRegister(nullptr);
  TSimDevice& dev = Device();
  std::lock_guard<std::mutex> lock(dev.mu);
  SimDrvDestroy(&dev.driver);
  dev.openCount = 0;
  return 0;
}

TSimDriver* SimDrvInstalled() {
  TSimDevice& dev = Device();
  std::lock_guard<std::mutex> lock(dev.mu);
  return dev.driver;
}
