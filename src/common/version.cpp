// The components' version records.
#include "common/version.h"

// Stamps the constant version records from one macro, so they differ in the component text alone;
// the driver's record is left writable and starts with null pointers.
#define QK_COMPONENT_VERSION(component) \
  {"0.0", "", component, "3", "13/05/2013", "16:21:26", "RELEASE"}

const TQkVersionInfo gQkSorvaneCoreVersion = QK_COMPONENT_VERSION("Linux");
const TQkVersionInfo gQkDspVersion = QK_COMPONENT_VERSION("DSP-ARM9E");
const TQkVersionInfo gQkHwVersion = QK_COMPONENT_VERSION("HW");
const TQkVersionInfo gQkOsVersion = QK_COMPONENT_VERSION("WCE");
const TQkVersionInfo gQkCommVersion = QK_COMPONENT_VERSION("COMM");
TQkVersionInfo gQkHwDriverVersion = {};
