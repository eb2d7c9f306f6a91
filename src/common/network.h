// TCP and UDP client sockets over the OS layer: connect by host name or dotted IPv4 address,
// one send or receive per call. No listening socket is provided. Sockets are descriptors,
// 0 meaning none.
#pragma once
#include "common/types.h"

using TQkSocket = int;

inline constexpr u32 kQkNetworkModeUdp = 0;
inline constexpr u32 kQkNetworkModeTcp = 1;

int QkNetworkStartup();  // 0
int QkNetworkCleanup();  // 0
int QkNetworkGetLastError();  // -3
// mode 1 TCP stream, 0 UDP datagram, else -1; -11 null socket. A failed socket call logs
// "a8r,%ld", a failed connect "xj,%s,%d"; *socket is 0 after any failure.
int QkNetworkSocketConnect(const char* host, u32 port, u32 mode, TQkSocket* socket);
// One send (never raising SIGPIPE); *sent the count or -1. -11 null buffer or count.
int QkNetworkSend(TQkSocket socket, const void* bytes, u32 length, int flags, int* sent);
// One receive; -50 ("c2X") when the peer closed the connection, a failure logs "a8n,%d".
int QkNetworkReceive(TQkSocket socket, void* buffer, u32 size, int flags, int* count);
// Shuts down and closes a non-zero socket; 0 (the caller clears its handle).
int QkNetworkCloseSocket(TQkSocket* socket);
// Shuts both directions down without closing: a receive blocked on the socket returns.
int QkNetworkShutdownSocket(TQkSocket socket);
int QkNetworkAccept(TQkSocket listening, TQkSocket* socket);
int QkNetworkSocketServer(u32 port, TQkSocket* socket);  // creates nothing; 0
int QkNetworkIsValidIP(const char* text);  // 1 for any non-empty text
int QkNetworkGetHostIP(const char* name, u32* address);  // "a8l,%s" and -3 when unknown
u32 QkNetworkLocalAddress();  // 0xFFFFFFFF when unknown
int QkNetworkHtonl(u32 value, u32* out);
// Waits for a readable socket: -15 ("a8o") at the time-out.
int QkNetworkSelect(TQkSocket socket, u32 milliseconds);
