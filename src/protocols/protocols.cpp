// The protocol descriptors the comm manager's factory offers.
#include "protocols/protocols.h"

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"
#include "protocols/file/file_protocol.h"
#include "protocols/nmea/nmea.h"
#include "protocols/supl/supl_protocol.h"

// Offers the comm manager the NMEA, FILE and SUPL descriptors one row at a time, in table order.
int QkProtocolsRegister() {
  struct Row {
    const char* typeName;
    const TQkCommObjectDescriptor* descriptor;
  };
  static constexpr Row kRows[] = {
      {"NMEA", &QkCommProtocolNmeaObject},
      {"FILE", &QkCommProtocolFileObject},
      {"SUPL", &QkCommProtocolRxSUPLObject},
  };
  for (const Row& row : kRows) {
    const int result = QkCommMgrRegisterDescriptor(row.typeName, row.descriptor);
    // Stops at the first refusal: if FILE fails, NMEA is not withdrawn here and SUPL is not tried.
    if (result < 0) return result;
  }
  return EQkOk;
}
