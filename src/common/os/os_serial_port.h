// Operating-system layer of the serial ports: termios devices under the root folder, opened
// raw at 8 data bits, no parity and one stop bit, read through poll and written non-blocking.
#pragma once
#include "common/types.h"

struct TQkSerialPort;

// Device name of a port number: -1 for numbers outside the mapping.
int QkOsSerialPortCreateKeyFromPortNumber(u8 portNumber, char* name, u32 size);
// termios speed of a rate of baud_lookup_table: -1 outside it.
int QkOsSerialPortSpeed(u32 baud, u32* speed);
// Opens the device raw 8N1 at the record's rate, blocking. -1 a rate outside the table; the
// converted OS error when the device cannot be opened (the port stays closed).
int QkOsSerialPortOpen(TQkSerialPort* port);
// Waits for input in 2 ms steps until data or a cancel (cleared by QkSerialPortOpen), then reads up to size bytes; the
// count stays in the record. 0 (count 0 when cancelled); -3 a poll or read error; -23 when
// the line hung up (end of file, EIO or POLLHUP).
int QkOsSerialPortRead(TQkSerialPort* port, u8* buffer, u32 size);
// Writes every byte (non-blocking); -3 a failed write; -19 null port, descriptor or buffer.
int QkOsSerialPortWrite(TQkSerialPort* port, const void* bytes, u32 length);
int QkOsSerialPortClose(TQkSerialPort* port);
int QkOsSerialPortCancelWait(TQkSerialPort* port);
int QkOsSerialPortReadTimeoutSet(TQkSerialPort* port, u32 milliseconds);  // -2
int uart_setblocking(int fd, int blocking);
