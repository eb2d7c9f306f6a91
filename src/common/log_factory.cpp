// The sink factories of the log: one row per sink type, created by QkLogInit in row order.
#include "common/log.h"
#include "common/log_sinks.h"
#include "common/log_to_nmea.h"

const TQkLookupEntry gLogFactoryObj[] = {
    {"FILE", reinterpret_cast<intptr_t>(&QkLogToFileCreate)},
    {"TRACE", reinterpret_cast<intptr_t>(&QkLogToFileTraceCreate)},
    {"STDOUT", reinterpret_cast<intptr_t>(&QkLogToStdoutCreate)},
    {"SERIAL", reinterpret_cast<intptr_t>(&QkLogToUartCreate)},
    {"TCP", reinterpret_cast<intptr_t>(&QkLogToTcpCreate)},
    {nullptr, 0},
};

const TQkLookupEntry gXLogFactoryObj[] = {
    {"NMEA", reinterpret_cast<intptr_t>(&QkXLogToNmeaCreate)},
    {nullptr, 0},
};
