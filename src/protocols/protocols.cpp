// Registration of the protocol descriptors (see the header).
#include "protocols/protocols.h"

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"

namespace {

struct TProtocolRow {
  const char* typeName;
  const TQkCommObjectDescriptor* descriptor;
};

// One row per protocol module; a protocol joins by adding its row.
constexpr TProtocolRow kProtocols[] = {
    {nullptr, nullptr},
};

}  // namespace

int QkProtocolsRegister() {
  for (const TProtocolRow& row : kProtocols) {
    if (row.typeName == nullptr) continue;
    const int rc = QkCommMgrRegisterDescriptor(row.typeName, row.descriptor);
    if (rc < 0) return rc;
  }
  return EQkOk;
}
