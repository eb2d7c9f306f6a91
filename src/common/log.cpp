// Diagnostic log entry point. Until the log control and its sinks exist every line is
// dropped, as it is at start while the compact reporter is off.
#include "common/log.h"

void qkxlog_with_arguments(u32, u32, const char*, const char*, ...) {}
