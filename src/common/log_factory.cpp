// The sink factories of the log: one row per sink type, created by QkLogInit in row order.
#include "common/log.h"

const TQkLookupEntry gLogFactoryObj[] = {
    {nullptr, 0},
};

const TQkLookupEntry gXLogFactoryObj[] = {
    {nullptr, 0},
};
