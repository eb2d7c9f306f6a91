// Registration of the eight interface descriptors in the comm manager's factory.
#include "common/comm/interfaces/comm_interfaces.h"

#include "common/result_codes.h"

// Offers each type name with its descriptor to the comm manager, in table order.
int QkCommInterfacesRegister() {
  struct Row {
    const char* type;
    const TQkCommObjectDescriptor* descriptor;
  };
  const Row rows[] = {
      {"LOG", &gCommLogDescriptor},     {"SERIAL", &gCommSerialDescriptor},
      {"IFILE", &gCommIFileDescriptor}, {"TRACE", &gCommTraceDescriptor},
      {"TCP", &gCommTcpDescriptor},     {"DUMMY", &gCommDummyDescriptor},
      {"STDIO", &gCommStdioDescriptor}, {"CALLBACK", &gCommCallbackDescriptor},
  };
  int result = EQkOk;
  for (const Row& row : rows) {
    const int rc = QkCommMgrRegisterDescriptor(row.type, row.descriptor);
    // The loop goes on after a failure, so one refused type does not keep the later ones out; the
    // first error is kept and returned.
    if (rc < 0 && result >= 0) result = rc;
  }
  return result;
}
