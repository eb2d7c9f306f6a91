// The engine calls of the property rows that the version sentence's table sits with. The NMEA
// tests never reach them; weak, so the engine's own definitions win wherever they are linked.
#include "engine/maintenance.h"
#include "engine/messages.h"

__attribute__((weak)) int QkAgpsRequestTime(TQkAgpsData*) { return 0; }
__attribute__((weak)) int QkAgpsHandleCommandRequest(void*, u16, u8, void*) { return 0; }
__attribute__((weak)) int QkApgsHandleNewTime(void*, u16, u8, void*) { return 0; }
