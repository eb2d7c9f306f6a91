// Version records of the engine's components, logged at configuration and reported by
// SYSTEM/INFO. Records: TQkVersionInfo.
#pragma once

struct TQkVersionInfo {
  const char* version;
  const char* author;  // not reported
  const char* component;
  const char* buildNumber;
  const char* buildDate;
  const char* buildTime;
  const char* mode;
};

extern const TQkVersionInfo gQkSorvaneCoreVersion;
extern const TQkVersionInfo gQkDspVersion;
extern const TQkVersionInfo gQkHwVersion;
extern const TQkVersionInfo gQkOsVersion;
extern const TQkVersionInfo gQkCommVersion;
// Filled from the driver's version reply; empty texts until the driver has answered.
extern TQkVersionInfo gQkHwDriverVersion;
