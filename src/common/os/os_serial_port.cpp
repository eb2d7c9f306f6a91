// termios serial devices: the device names of port numbers, the rate table, raw 8N1 set-up,
// and reads that wait in 2 ms steps so a cancel is seen quickly.
#include "common/os/os_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/os/os_clock.h"
#include "common/os/os_descriptor.h"
#include "common/os/os_error.h"
#include "common/os/os_path.h"
#include "common/result_codes.h"
#include "common/serial_port.h"

namespace {

struct TQkBaudRow {
  u32 rate;
  speed_t speed;
};

constexpr TQkBaudRow baud_lookup_table[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

}  // namespace

int QkOsSerialPortCreateKeyFromPortNumber(u8 portNumber, char* name, u32 size) {
  if (name == nullptr || size == 0) return EQkInvalidArgument;
  int n = -1;
  if (portNumber <= 49) {
    n = std::snprintf(name, size, "/dev/ttySAC%u", portNumber);
  } else if (portNumber <= 99) {
    n = std::snprintf(name, size, "/dev/tcc-uart%u", portNumber - 50u);
  } else if (portNumber <= 126) {
    n = std::snprintf(name, size, "/dev/ttyV%u", portNumber % 50u);
  } else if (portNumber <= 139) {
    n = std::snprintf(name, size, "/dev/AMA%u", portNumber % 50u);
  } else if (portNumber >= 200 && portNumber <= 210) {
    n = std::snprintf(name, size, "/dev/ttyp%x", portNumber - 200u);
  } else {
    name[0] = '\0';
    return EQkInvalidArgument;
  }
  return n > 0 && static_cast<u32>(n) < size ? EQkOk : EQkInvalidArgument;
}

int QkOsSerialPortSpeed(u32 baud, u32* speed) {
  for (const TQkBaudRow& row : baud_lookup_table) {
    if (row.rate == baud) {
      if (speed != nullptr) *speed = static_cast<u32>(row.speed);
      return EQkOk;
    }
  }
  return EQkInvalidArgument;
}

int uart_setblocking(int fd, int blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return QkErrorGetLast(nullptr);
  const int wanted = blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return QkErrorGetLast(nullptr);
  return EQkOk;
}

int QkOsSerialPortOpen(TQkSerialPort* port) {
  if (port == nullptr) return EQkFatal;
  u32 speed = 0;
  if (QkOsSerialPortSpeed(port->baudRate, &speed) < 0) return EQkInvalidArgument;
  char host[kQkOsPathMax];
  int rc = QkOsPathResolve(port->name, host, sizeof(host));
  if (rc < 0) return rc;
  int fd = ::open(host, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return QkErrorGetLast(nullptr);
  fd = QkOsDescriptorLift(fd);
  if (fd < 0) return EQkGeneralError;

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    rc = QkErrorGetLast(nullptr);
    ::close(fd);
    return rc;
  }
  // Raw line: the record's data bits, parity and stop bits are kept but the line always
  // runs 8N1.
  tio.c_iflag = IGNBRK | IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  cfsetispeed(&tio, static_cast<speed_t>(speed));
  cfsetospeed(&tio, static_cast<speed_t>(speed));
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    rc = QkErrorGetLast(nullptr);
    ::close(fd);
    return rc;
  }
  rc = uart_setblocking(fd, 1);
  if (rc < 0) {
    ::close(fd);
    return rc;
  }
  port->fd = fd;
  return EQkOk;
}

int QkOsSerialPortRead(TQkSerialPort* port, u8* buffer, u32 size) {
  if (port == nullptr || buffer == nullptr || port->fd < 0) return EQkFatal;
  // The cancel flag is cleared when the port is opened, not here: a cancel given just before
  // this read started must still end it.
  port->lastCount.store(0);
  for (u32 i = 0; i < size; ++i) buffer[i] = 0;
  pollfd p{port->fd, POLLIN, 0};
  for (;;) {
    if (port->cancel.load() != 0) return EQkOk;
    p.revents = 0;
    // The slice is how often a cancel is seen. On the virtual clock every slice is a wake of
    // its own, so it is longer there: a cancel waits at most that much virtual time.
    const int ready = QkOsClockPoll(&p, 1, QkOsClockIsVirtual() ? 100 : 2);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return EQkGeneralError;
    }
    if (ready == 0) continue;
    if ((p.revents & POLLIN) != 0) break;
    // Hang-up or error without data: the line is gone until the device is opened again.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return EQkPeerGone;
  }
  if (port->cancel.load() != 0) return EQkOk;
  uart_setblocking(port->fd, 1);
  const ssize_t n = ::read(port->fd, buffer, size);
  if (n == 0) return EQkPeerGone;
  if (n < 0) {
    if (errno == EIO) return EQkPeerGone;
    if (errno == EAGAIN || errno == EINTR) return EQkOk;
    return EQkGeneralError;
  }
  port->lastCount.store(static_cast<u32>(n));
  return EQkOk;
}

int QkOsSerialPortWrite(TQkSerialPort* port, const void* bytes, u32 length) {
  if (port == nullptr || port->fd < 0 || bytes == nullptr) return EQkFatal;
  uart_setblocking(port->fd, 0);
  const auto* p = static_cast<const u8*>(bytes);
  u32 done = 0;
  while (done < length) {
    const ssize_t n = ::write(port->fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return EQkGeneralError;
    }
    if (n == 0) break;
    done += static_cast<u32>(n);
  }
  return EQkOk;
}

int QkOsSerialPortClose(TQkSerialPort* port) {
  if (port == nullptr) return EQkFatal;
  if (port->fd >= 0) ::close(port->fd);
  port->fd = -1;
  return EQkOk;
}

int QkOsSerialPortCancelWait(TQkSerialPort* port) {
  if (port == nullptr) return EQkFatal;
  port->cancel.store(1);
  return EQkOk;
}

int QkOsSerialPortReadTimeoutSet(TQkSerialPort*, u32) { return EQkNotSupported; }
