// Operating-system tier of the correlator's kernel driver: one backend table {open, ioctl,
// close, map, unmap} per kind of driver. The device backend opens "/dev/qkxdrv" (through the
// root resolver); the simulated driver registers its own. The device is used when its node
// exists and SORVANE_DRIVER is not "sim", otherwise the simulated one.
#pragma once
#include <fcntl.h>

#include "common/types.h"

inline constexpr const char* kQkDriverDevice = "/dev/qkxdrv";
// Read/write, synchronous (the handset's flag word 0x1002).
inline constexpr int kQkDriverOpenFlags = O_RDWR | O_SYNC;

struct TQkOsDriverBackend {
  const char* name;
  // A descriptor above 0, or a negative code.
  int (*open)(const char* path, int flags);
  // Request `code` with the transfer buffer; 0 or a negative code.
  int (*ioctl)(int handle, u32 code, void* buffer, u32 length);
  int (*close)(int handle);
  // Maps the snap buffer of `length` bytes; 0 or a negative code.
  int (*map)(int handle, u32 length, void** address);
  int (*unmap)(void* address, u32 length);
};

// Registers the simulated driver (null removes it). 0.
int QkOsDriverSimulatedRegister(const TQkOsDriverBackend* backend);
// Forces a backend whatever the device node and the environment say (null: choose again).
int QkOsDriverBackendOverride(const TQkOsDriverBackend* backend);
// The backend in use: the override, else the device or the simulated driver as above.
const TQkOsDriverBackend* QkOsDriverBackend();
// The device backend itself.
const TQkOsDriverBackend* QkOsDriverDeviceBackend();

// Opens the driver: *handle above 0, or a negative code (*handle -1).
int QkOsDriverOpen(int* handle);
int QkOsDriverClose(int handle);
int QkOsDriverIoctl(int handle, u32 code, void* buffer, u32 length);
int QkOsDriverMap(int handle, u32 length, void** address);
int QkOsDriverUnmap(void* address, u32 length);
