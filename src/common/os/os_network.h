// Operating-system layer of the sockets: POSIX calls on IPv4. Descriptors handed upwards are
// never 0, which the engine takes as "no socket"; sends never raise SIGPIPE.
#pragma once
#include "common/types.h"

// Resolves host (name or dotted address) with the port as decimal text to its first IPv4
// address, creates a socket of the type and connects it (blocking). *fd gets the socket or
// 0. The converted error; -3 when the host cannot be resolved.
int QkOsNetworkConnect(const char* host, u32 port, int type, int* fd, s32* osError, u8* stage);
// One send with MSG_NOSIGNAL added: *sent the count or -1.
int QkOsNetworkSend(int fd, const void* bytes, u32 length, int flags, int* sent, s32* osError);
// One receive: *count the bytes; 0 bytes is a closed connection (the result is still 0).
int QkOsNetworkReceive(int fd, void* buffer, u32 size, int flags, int* count, s32* osError);
int QkOsNetworkClose(int fd);
// First IPv4 address of a host name in network byte order. -3 when unknown.
int QkOsNetworkHostAddress(const char* host, u32* address);
// Waits until fd is readable: 0 ready, -15 time-out, else the converted error.
int QkOsNetworkWaitReadable(int fd, u32 milliseconds);
