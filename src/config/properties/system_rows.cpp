// The SYSTEM, RUN-TIME and AIDING sections of the engine property tree, and the version
// rows of SYSTEM/VERSION.
#include <cstdio>
#include <cstring>

#include "common/file.h"
#include "common/log.h"
#include "common/props/lookup.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"
#include "config/properties/engine_calls.h"
#include "common/version.h"

using qkprops::Data;
using qkprops::VariantFrom;
using qkprops::VariantText;

// Ties text names in the engine's property tree to functions that read or write the value behind
// them. A row names a value kind with a getter, a setter or both, while a branch row hangs a
// further table below its name. Getters fill the out variant and setters take the value variant;
// those that need engine state reach it through the context. Some writes change a field, others
// start work, such as an aiding refresh that wakes the maintenance thread. The aiding masks agree
// with this lookup table: BITS is 512, and its refresh row passes 0x200.
const TQkLookupEntry gQkGpsDataTypeLookup[] = {
    {"ALMANAC", 1},        {"EPHEMERIS", 2},      {"IONOSPHERE", 4},  {"LT-EPHEMERIS", 8},
    {"INITIAL-POSITION", 16}, {"IONO-MAP", 32},   {"TIME", 64},       {"RESULTS", 128},
    {"POSITION", 256},     {"BITS", 512},         {"TLM", 1024},      {"UTC-GPS-TIME-DIFF", 4096},
    {"SA-EPHEMERIS", 8192}, {nullptr, 0}};

// ---- SYSTEM/VERSION -------------------------------------------------------------------

QK_PROP_GETTER(GetVersionNumber) {
  // Static storage keeps the text valid after the getter returns, since the variant is handed a
  // pointer into it.
  static char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%s", "0.0");
  VariantText(out, buffer);
  return EQkOk;
}
QK_PROP_GETTER(GetBuildNumber) {
  VariantText(out, "3");
  return EQkOk;
}
QK_PROP_GETTER(GetBuildDate) {
  VariantText(out, "13/05/2013");
  return EQkOk;
}

// A null setter makes a row read-only. QK_ROW_END has to stay last, as the table carries no
// length.
const TQkPropertyRow gPropertiesSoftwareTable[] = {
    QK_ROW("VERSION", EQkVariantText, GetVersionNumber, nullptr),
    QK_ROW("BUILD", EQkVariantText, GetBuildNumber, nullptr),
    QK_ROW("DATE", EQkVariantText, GetBuildDate, nullptr),
    QK_ROW_END};

// ---- SYSTEM ---------------------------------------------------------------------------

QK_PROP_RULE_D(BasePriority, basePriority, EQkVariantU8)
QK_PROP_RULE_D(BasePriority1, basePriority1, EQkVariantU8)
QK_PROP_RULE_D(BasePriority2, basePriority2, EQkVariantU8)
QK_PROP_RULE_D(IdleMode, idleMode, EQkVariantU32)

QK_PROP_SETTER(SetSystemIdFilePath) { return QkSystemIdSetPath(value->value.text); }
QK_PROP_SETTER(SetDataFilesPath) {
  return QkPropCopyPath(Data(context)->dataFolder, value->value.text, "SetDataFilesPath");
}
QK_PROP_GETTER(GetDataFilesPath) {
  VariantText(out, Data(context)->dataFolder);
  return EQkOk;
}
QK_PROP_SETTER(SetTraceFolderPath) {
  TQkAgpsData* d = Data(context);
  if (value->value.text == nullptr || std::strcmp(d->dataFolder, value->value.text) == 0) return EQkOk;
  return QkPropCopyPath(d->dataFolder, value->value.text, "SetTraceFolderPath");
}
QK_PROP_GETTER(GetTraceFolderPath) {
  VariantText(out, Data(context)->dataFolder);
  return EQkOk;
}
// A null path or the path already in force is accepted as a success without copying; only a real
// change reaches QkPropCopyPath, whose result then becomes the result of the write.
QK_PROP_SETTER(SetOutputFolderPath) {
  TQkAgpsData* d = Data(context);
  if (value->value.text == nullptr || std::strcmp(d->outputFolder, value->value.text) == 0) {
    return EQkOk;
  }
  return QkPropCopyPath(d->outputFolder, value->value.text, "SetOutputFolderPath");
}
QK_PROP_GETTER(GetOutputFolderPath) {
  VariantText(out, Data(context)->outputFolder);
  return EQkOk;
}
QK_PROP_GETTER(GetSystemId) {
  VariantText(out, Data(context)->systemId);
  return EQkOk;
}

namespace {

// Turns a build stamp into printable text: null gives an empty field, and a placeholder the build
// did not replace gives LOCAL. The placeholder must match the stamp's unreplaced text exactly,
// otherwise the raw marker is printed.
const char* BuildField(const char* text, const char* placeholder) {
  if (text == nullptr) return "";
  return std::strcmp(text, placeholder) == 0 ? "LOCAL" : text;
}

// One "label;version;build;date;time;mode" line appended at *length.
void FormatVersionInfo(char* buffer, u32 size, u32* length, const char* label,
                       const TQkVersionInfo* info) {
  // Guards the subtraction below: size and *length are unsigned, so a length beyond size would
  // wrap to a huge remaining space.
  if (*length >= size) return;
  int n = std::snprintf(buffer + *length, size - *length, "%s;%s;%s;%s;%s;%s\n", label,
                        info->version ? info->version : "",
                        BuildField(info->buildNumber, "@SORVANE_BUILD_NUMBER@"),
                        BuildField(info->buildDate, "@SORVANE_BUILD_DATE@"),
                        BuildField(info->buildTime, "@SORVANE_BUILD_TIME@"),
                        info->mode ? info->mode : "");
  if (n > 0) *length += static_cast<u32>(n);
  // snprintf returns the length the whole line would have had, not what fitted. With size 1025,
  // *length 1000 and a 40-character line, 24 characters are written and *length becomes 1040, so
  // it is pulled back to 1024, the index of the terminator. Later calls then have one byte left
  // and add nothing.
  if (*length >= size) *length = size - 1;
}

}  // namespace

// Chip variant name of the hardware object; empty until the hardware reports one.
int QkPropChipVariantName(TQkAgpsData* data, const char** text);

// Builds the whole report in one static buffer, one line per component, with length carrying the
// write position from call to call. The buffer is shared, so a later read overwrites the text of
// an earlier one. The text is delivered even when the chip name lookup fails; the returned result
// is that lookup's alone.
QK_PROP_GETTER(GetSystemInfo) {
  static char buffer[1025];
  u32 length = 0;
  buffer[0] = '\0';
  FormatVersionInfo(buffer, sizeof(buffer), &length, "Core", &gQkSorvaneCoreVersion);
  FormatVersionInfo(buffer, sizeof(buffer), &length, "DSP", &gQkDspVersion);
  FormatVersionInfo(buffer, sizeof(buffer), &length, "HW", &gQkHwVersion);
  FormatVersionInfo(buffer, sizeof(buffer), &length, "OS", &gQkOsVersion);
  FormatVersionInfo(buffer, sizeof(buffer), &length, "Comm", &gQkCommVersion);
  FormatVersionInfo(buffer, sizeof(buffer), &length, "Driver", &gQkHwDriverVersion);
  const char* chip = "";
  int result = QkPropChipVariantName(Data(context), &chip);
  // The chip line goes last, so length need not be advanced after it. When the buffer is already
  // full the line is dropped.
  if (length < sizeof(buffer) - 1) {
    std::snprintf(buffer + length, sizeof(buffer) - length, "Chip;%s\n", chip ? chip : "");
  }
  VariantText(out, buffer);
  return result;
}

namespace {
// Two names for the two values 0 and 1 that the IDLE-MODE row allows, closed by null. A new mode
// needs both a name here and a higher upper bound in that row.
const char* const kIdleModeList[] = {"QkIdleModePriority", "QkIdleModeStandby", nullptr};
}

// A const array at namespace scope has internal linkage in C++ unless declared extern first; this
// declaration is what lets other modules link to the table.
extern const TQkPropertyRow gSorvaneSystemVersion[];
int GetHardwareVersion(void* context, const char* name, TQkVariant* out,
                       const TQkPropertyRow* sub, int param1, int param2);
const TQkPropertyRow gSorvaneSystemVersion[] = {
    QK_BRANCH("SOFTWARE", gPropertiesSoftwareTable),
    QK_ROW("HARDWARE", EQkVariantText, GetHardwareVersion, nullptr),
    QK_ROW_END};

// Numeric bounds are given as text. ID-FILE-PATH has no getter and so can only be written, while
// INFO and ID have no setter and can only be read.
const TQkPropertyRow gSorvaneSystem[] = {
    QK_ROW_RANGE_LIST("BASE-PRIORITY", EQkVariantU8, GetBasePriority, SetBasePriority, 0, "0", "8",
                      kQkPriorityNames),
    QK_ROW_RANGE_LIST("BASE-PRIORITY1", EQkVariantU8, GetBasePriority1, SetBasePriority1, 0, "0",
                      "8", kQkPriorityNames),
    QK_ROW_RANGE_LIST("BASE-PRIORITY2", EQkVariantU8, GetBasePriority2, SetBasePriority2, 0, "0",
                      "8", kQkPriorityNames),
    QK_ROW("ID-FILE-PATH", EQkVariantText, nullptr, SetSystemIdFilePath),
    QK_ROW("DATA-FILES-PATH", EQkVariantText, GetDataFilesPath, SetDataFilesPath),
    QK_ROW("INFO", EQkVariantText, GetSystemInfo, nullptr),
    QK_ROW_RANGE_LIST("IDLE-MODE", EQkVariantU32, GetIdleMode, SetIdleMode, 0, "0", "1",
                      kIdleModeList),
    QK_ROW("ID", EQkVariantText, GetSystemId, nullptr),
    QK_BRANCH("VERSION", gSorvaneSystemVersion),
    QK_ROW_END};

// ---- RUN-TIME -------------------------------------------------------------------------

QK_PROP_SETTER(SetRFConfig) { return EQkOk; }
// Reduces the state word to two modes: 2 when the standby bit is set, 1 otherwise, whatever the
// other bits hold. The text for that number comes from gAgpsModes, and the lookup's result is
// passed on.
QK_PROP_GETTER(GetMode) {
  intptr_t mode = (QkAgpsWordLoad(Data(context)->fmState) & kQkFmStateStandby) != 0 ? 2 : 1;
  const char* text = nullptr;
  int result = QkLookupGetKey(gAgpsModes, mode, &text);
  VariantText(out, text);
  return result;
}
// Generates the setter and getter for one coordinate of lastPosition. A write stores the value
// without a range check and raises configChanged, even if the value is the same as before.
#define QK_LAST_POSITION(fn, member)                                  \
  QK_PROP_SETTER(SetLast##fn) {                                       \
    TQkAgpsData* d = Data(context);                                   \
    d->lastPosition.member = value->value.doubleValue;                \
    d->configChanged = 1;                                             \
    return EQkOk;                                                     \
  }                                                                   \
  QK_PROP_GETTER(GetLast##fn) {                                       \
    VariantFrom(out, EQkVariantDouble, Data(context)->lastPosition.member); \
    return EQkOk;                                                     \
  }
QK_LAST_POSITION(Latitude, latitude)
QK_LAST_POSITION(Longitude, longitude)
QK_LAST_POSITION(Altitude, altitude)
#undef QK_LAST_POSITION

const TQkPropertyRow gSorvaneRunTimeLastPosition[] = {
    QK_ROW("LATITUDE", EQkVariantDouble, GetLastLatitude, SetLastLatitude),
    QK_ROW("LONGITUDE", EQkVariantDouble, GetLastLongitude, SetLastLongitude),
    QK_ROW("ALTITUDE", EQkVariantDouble, GetLastAltitude, SetLastAltitude),
    QK_ROW_END};
const TQkPropertyRow gSorvaneRunTime[] = {
    QK_ROW("RF-CONFIG", EQkVariantText, nullptr, SetRFConfig),
    QK_ROW("MODE", EQkVariantText, GetMode, nullptr),
    QK_BRANCH("LAST-POSITION", gSorvaneRunTimeLastPosition),
    QK_ROW_END};

// ---- AIDING ---------------------------------------------------------------------------

QK_PROP_GETTER(GetAidingTime) {
  TQkAgpsTime time{};
  int result = AdmGetDataTime(Data(context)->adm, static_cast<u32>(param1), &time);
  if (result < 0) return result;
  out->kind = EQkVariantGpsTime;
  out->value.timeValue = time;
  return result;
}
namespace {
// Reads the count from the first byte of the stored set, so this relies on the sets behind masks
// 0x1 and 0x2 beginning with a u8 count. Unlike GetAidingTime it fills out on failure too, with 0,
// and still returns the failing result.
int GetStoredCount(void* context, u32 mask, TQkVariant* out) {
  void* set = nullptr;
  int result = AdmGetDataPtr(Data(context)->adm, mask, &set);
  u8 count = (result >= 0 && set != nullptr) ? *static_cast<const u8*>(set) : 0;
  VariantFrom(out, EQkVariantU8, count);
  return result;
}
}  // namespace
// The mask is fixed here; the parameter in the COUNT row is not read.
QK_PROP_GETTER(GetAidingAlmanacSatellitesCount) { return GetStoredCount(context, 0x1, out); }
QK_PROP_GETTER(GetAidingEphemerisSatellitesCount) { return GetStoredCount(context, 0x2, out); }
// Writing false does nothing. Writing true forces an update of the set chosen by param1, stamped
// with the current system time. If the clock or the update fails, the write still returns EQkOk
// but neither sets the state bit nor wakes the thread.
QK_PROP_SETTER(SetRefreshAssistanceData) {
  if (value->value.boolValue == 0) return EQkOk;
  TQkAgpsData* d = Data(context);
  TQkAgpsTime now{};
  if (QkTimeSystemGet(&now) < 0) return EQkOk;
  if (AdmForceUpdate(d->adm, static_cast<u32>(param1), now) < 0) return EQkOk;
  // The bit is set before the signal so that the maintenance thread finds the request when it
  // wakes. Without a thread the bit alone remains set.
  QkAgpsWordOr(d->fmState, kQkFmStateMaintenanceInStandby);
  if (d->maintenanceThread != nullptr) QkThreadEventSignal(d->maintenanceThread);
  return EQkOk;
}
// Time is requested through the engine's call table instead of the aiding store. If the table or
// its requestTime entry is absent, the write succeeds without effect.
QK_PROP_SETTER(SetRefreshTime) {
  const TQkPropEngineCalls* engine = QkPropEngineCalls();
  if (value->value.boolValue != 0 && engine != nullptr && engine->requestTime != nullptr) {
    engine->requestTime(Data(context));
  }
  return EQkOk;
}

const TQkPropertyRow gSorvaneAidingAlmanac[] = {
    QK_ROW_P("TIME", EQkVariantGpsTime, GetAidingTime, nullptr, 0x1),
    QK_ROW_P("COUNT", EQkVariantU8, GetAidingAlmanacSatellitesCount, nullptr, 0x1),
    QK_ROW_BOOL("REFRESH", nullptr, SetRefreshAssistanceData, 0x1),
    QK_ROW_END};
const TQkPropertyRow gSorvaneAidingEphemeris[] = {
    QK_ROW_P("TIME", EQkVariantGpsTime, GetAidingTime, nullptr, 0x2),
    QK_ROW_P("COUNT", EQkVariantU8, GetAidingEphemerisSatellitesCount, nullptr, 0x2),
    QK_ROW_BOOL("REFRESH", nullptr, SetRefreshAssistanceData, 0x2),
    QK_ROW_END};
const TQkPropertyRow gSorvaneAidingIonosphere[] = {
    QK_ROW_BOOL("REFRESH", nullptr, SetRefreshAssistanceData, 0x4), QK_ROW_END};
const TQkPropertyRow gSorvaneAidingBits[] = {
    QK_ROW_BOOL("REFRESH", nullptr, SetRefreshAssistanceData, 0x200), QK_ROW_END};
// The parameter is 0 because SetRefreshTime does not read it.
const TQkPropertyRow gSorvaneAidingTime[] = {
    QK_ROW_BOOL("REFRESH", nullptr, SetRefreshTime, 0), QK_ROW_END};
const TQkPropertyRow gSorvaneAiding[] = {
    QK_BRANCH("ALMANAC", gSorvaneAidingAlmanac),
    QK_BRANCH("EPHEMERIS", gSorvaneAidingEphemeris),
    QK_BRANCH("IONOSPHERE", gSorvaneAidingIonosphere),
    QK_BRANCH("BITS", gSorvaneAidingBits),
    QK_BRANCH("TIME", gSorvaneAidingTime),
    QK_ROW_END};
