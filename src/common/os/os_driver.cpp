// Operating-system tier of the kernel driver: the device backend and the backend choice.
#include "common/os/os_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/os/os_descriptor.h"
#include "common/os/os_error.h"
#include "common/os/os_path.h"
#include "common/result_codes.h"

namespace {

// Sends driver calls to one of two backend tables: the device one built here on open, ioctl, close
// and mmap, or a simulated one registered at run time. The QkOsDriver calls pick the table anew
// through QkOsDriverBackend each time, and nothing ties a handle to the table that opened it. The
// override, the registration, the environment and the device node must therefore stay as they are
// while a handle or mapping is in use.
int DeviceOpen(const char* path, int flags) {
  char host[kQkOsPathMax];
  if (QkOsPathResolve(path, host, sizeof(host)) < 0) return EQkInvalidArgument;
  const int fd = QkOsDescriptorLift(::open(host, flags | O_CLOEXEC));
  return fd > 0 ? fd : QkErrorGetLast(nullptr);
}

int DeviceIoctl(int handle, u32 code, void* buffer, u32 /*length*/) {
  // The request number is the plain command code, without direction or size bits.
  return ::ioctl(handle, static_cast<unsigned long>(code), buffer) >= 0 ? EQkOk
                                                                          : QkErrorGetLast(nullptr);
}

int DeviceClose(int handle) { return ::close(handle) == 0 ? EQkOk : QkErrorGetLast(nullptr); }

// The mapping is shared, so writes to the buffer are visible to both sides; *address is set only
// on success.
int DeviceMap(int handle, u32 length, void** address) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  if (p == MAP_FAILED) return QkErrorGetLast(nullptr);
  *address = p;
  return EQkOk;
}

int DeviceUnmap(void* address, u32 length) {
  return ::munmap(address, length) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

constexpr TQkOsDriverBackend kDevice{"device", DeviceOpen, DeviceIoctl, DeviceClose, DeviceMap,
                                     DeviceUnmap};

std::atomic<const TQkOsDriverBackend*> gSimulated{nullptr};
std::atomic<const TQkOsDriverBackend*> gOverride{nullptr};

// Tests only that the node exists, not that it may be opened, so a permission error shows up at
// open instead of switching to the simulated driver.
bool DeviceNodeExists() {
  char host[kQkOsPathMax];
  if (QkOsPathResolve(kQkDriverDevice, host, sizeof(host)) < 0) return false;
  return ::access(host, F_OK) == 0;
}

}  // namespace

// Only the pointer is stored, so the table must outlive its registration.
int QkOsDriverSimulatedRegister(const TQkOsDriverBackend* backend) {
  gSimulated.store(backend);
  return EQkOk;
}

int QkOsDriverBackendOverride(const TQkOsDriverBackend* backend) {
  gOverride.store(backend);
  return EQkOk;
}

const TQkOsDriverBackend* QkOsDriverDeviceBackend() { return &kDevice; }

const TQkOsDriverBackend* QkOsDriverBackend() {
  if (const TQkOsDriverBackend* forced = gOverride.load()) return forced;
  const char* choice = std::getenv("SORVANE_DRIVER");
  const bool wantSim = choice != nullptr && std::strcmp(choice, "sim") == 0;
  const TQkOsDriverBackend* simulated = gSimulated.load();
  if (!wantSim && DeviceNodeExists()) return &kDevice;
  // With no node and no simulated driver the device table is still returned, so callers never get
  // null and open reports the OS error.
  return simulated != nullptr ? simulated : &kDevice;
}

int QkOsDriverOpen(int* handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  const int fd = QkOsDriverBackend()->open(kQkDriverDevice, kQkDriverOpenFlags);
  *handle = fd > 0 ? fd : -1;
  // One int carries both results: above 0 it is the descriptor, otherwise the code to return.
  return fd > 0 ? EQkOk : fd;
}

int QkOsDriverClose(int handle) { return QkOsDriverBackend()->close(handle); }

int QkOsDriverIoctl(int handle, u32 code, void* buffer, u32 length) {
  return QkOsDriverBackend()->ioctl(handle, code, buffer, length);
}

int QkOsDriverMap(int handle, u32 length, void** address) {
  if (address == nullptr) return EQkInvalidArgument;
  return QkOsDriverBackend()->map(handle, length, address);
}

int QkOsDriverUnmap(void* address, u32 length) {
  if (address == nullptr) return EQkInvalidArgument;
  return QkOsDriverBackend()->unmap(address, length);
}
