// Buffer sizes per message type and file-protocol form. Kept in its own unit: it needs the
// long-term ephemeris store's size, which lives with the stores.
#include "config/aiding/agps_container.h"
#include "records/aiding_records.h"

// Owned by the long-term ephemeris store.
u32 QkLongTermEphemerisSizeOfGlobals();

namespace {
// Message types (EQkMessageType) that have a buffer form.
constexpr int kMsgEphemeris = 1;
constexpr int kMsgAlmanac = 2;
constexpr int kMsgLtEphemeris = 5;
constexpr int kMsgIonosphere = 6;
constexpr int kMsgSaEphemeris = 16;
constexpr int kMsgUtcGpsTimeDiff = 32;
constexpr u32 kLtEphemerisBase = 0x63000;
}  // namespace

u32 QkAidingBufSize(int messageType, int code) {
  switch (messageType) {
    case kMsgEphemeris:
    case kMsgSaEphemeris:
      return code == 2 ? kQkAgpsHeaderSize + sizeof(TQkEphemerisData) : 0;
    case kMsgAlmanac:
      return (code == 0 || code == 1 || code == 2 || code == 6 || code == 7)
                 ? kQkAgpsHeaderSize + sizeof(TQkAlmanacData)
                 : 0;
    case kMsgLtEphemeris:
      return (code >= 0 && code <= 5) ? kLtEphemerisBase + QkLongTermEphemerisSizeOfGlobals() : 0;
    case kMsgIonosphere:
      return code == 2 ? 28 : 0;
    case kMsgUtcGpsTimeDiff:
      return code == 2 ? 20 : 0;
    default:
      return 0;
  }
}
