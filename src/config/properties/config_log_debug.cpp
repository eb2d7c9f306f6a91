// CONFIG branches LOG, DEBUG and AUTOMATIC.
#include <cstring>

#include "common/log.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"

using qkprops::Data;
using qkprops::VariantFrom;

// ---- LOG ------------------------------------------------------------------------------

QK_PROP_SETTER(SetLogFlag) {
  u32 flags = 0;
  // This result reaches the caller only when the bit already has the wanted state; otherwise the
  // result of QkLogFlagsSet takes its place.
  int result = QkLogFlagsGet(&flags);
  u32 bit = static_cast<u32>(param1);
  bool on = value->value.boolValue != 0;
  // The FLAGS rows share this setter and pass their mask in param1, so the whole word is written
  // back with the other rows' bits kept. With flags 0x0B, switching THREAD (0x40) on stores 0x4B;
  // a repeated call finds the bit set and writes nothing.
  if (on && (flags & bit) == 0) return QkLogFlagsSet(flags | bit);
  // Inverting the mask keeps the other bits: from 0x4B, switching THREAD off stores 0x0B.
  if (!on && (flags & bit) != 0) return QkLogFlagsSet(flags & ~bit);
  return result;
}
QK_PROP_GETTER(GetLogFlag) {
  // The starting zero makes the flag read as false if the call below leaves it untouched. out is
  // filled in either case, so a failed read shows in the returned result, not in the value.
  u32 flags = 0;
  int result = QkLogFlagsGet(&flags);
  VariantFrom(out, EQkVariantBool, (flags & static_cast<u32>(param1)) != 0);
  return result;
}
QK_PROP_SETTER(SetLogFilter) {
  // Same read, compare and write sequence as SetLogFlag, applied to the module filter and with a
  // trace of each change.
  u32 filter = 0;
  int result = QkLogModuleFilterGet(&filter);
  u32 bit = static_cast<u32>(param1);
  bool on = value->value.boolValue != 0;
  if (on && (filter & bit) == 0) {
    // Traced before the new filter is stored, with the bit and the resulting mask: SNAP (0x100)
    // switched on over 0x4001 shows 0x4101.
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, "SetLogFilter", "anQ,%08X,%08X", bit,
                          filter | bit);
    return QkLogModuleFilterSet(filter | bit);
  }
  if (!on && (filter & bit) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, "SetLogFilter", "anP,%08X,%08X", bit,
                          filter & ~bit);
    return QkLogModuleFilterSet(filter & ~bit);
  }
  return result;
}
QK_PROP_GETTER(GetLogFilter) {
  // The comparison with zero below turns the masked bit, for instance 0x4000 for NAV, into a plain
  // true or false.
  u32 filter = 0;
  int result = QkLogModuleFilterGet(&filter);
  VariantFrom(out, EQkVariantBool, (filter & static_cast<u32>(param1)) != 0);
  return result;
}
QK_PROP_SETTER(SetLogFilters) {
  // Replaces the whole mask at once, where SetLogFilter moves a single bit. An equal mask is not
  // written again, and the caller then gets the result of the read.
  u32 filter = 0;
  int result = QkLogModuleFilterGet(&filter);
  if (filter != value->value.u32Value) return QkLogModuleFilterSet(value->value.u32Value);
  return result;
}
QK_PROP_GETTER(GetLogFilters) {
  u32 filter = 0;
  int result = QkLogModuleFilterGet(&filter);
  VariantFrom(out, EQkVariantU32, filter);
  return result;
}
// Stores the word without comparing it first, so bits missing from the value are cleared along
// with the ones it sets.
QK_PROP_SETTER(SetLogFlags) { return QkLogFlagsSet(value->value.u32Value); }
QK_PROP_GETTER(GetLogFlags) {
  u32 flags = 0;
  int result = QkLogFlagsGet(&flags);
  VariantFrom(out, EQkVariantU32, flags);
  return result;
}

QK_PROP_SETTER(SetLogLevel) {
  u8 current = 0;
  QkLogLevelGet(&current);
  // An unchanged level ends here, so repeating a setting causes neither a write nor a message.
  if (current == value->value.u8Value) return EQkOk;
  int result = QkLogLevelSet(value->value.u8Value);
  // The message follows the set, so the level text is asked for after the new level has been
  // handed over. It is issued whatever the set returned; that result goes to the caller.
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, "SetLogLevel", "anU,%s",
                        QkLogGetLogLevelText());
  return result;
}
QK_PROP_GETTER(GetLogLevel) {
  // Read as u8 but handed out as a U32 variant.
  u8 level = 0;
  int result = QkLogLevelGet(&level);
  VariantFrom(out, EQkVariantU32, level);
  return result;
}

QK_PROP_SETTER(SetLogReporterState) {
  TQkLogControl* control = QkLogControlPtr();
  // With no log control block or no name there is nothing to switch, and that counts as success,
  // as does a name without a matching sink further down.
  if (control == nullptr || name == nullptr) return EQkOk;
  size_t length = std::strlen(name);
  TQkLogSink* sink = nullptr;
  for (auto& slot : control->textSinks) {
    TQkLogSink* candidate = slot.load();
    // Compares as many characters as name has, and the first match wins, so the slot order decides
    // between sinks whose names begin alike. Empty slots are skipped.
    if (candidate != nullptr && std::strncmp(candidate->name, name, length) == 0) {
      sink = candidate;
      break;
    }
  }
  if (sink == nullptr) return EQkOk;
  if (value->value.boolValue != 0) {
    // The sink's own flag is set before the summary flag, so textReporterOn goes to 1 when this
    // sink is already enabled.
    sink->flags.fetch_or(kQkLogSinkEnabled);
    control->textReporterOn.store(1);
    return EQkOk;
  }
  sink->flags.fetch_and(~kQkLogSinkEnabled);
  // textReporterOn covers the text sinks together, so it may drop to 0 only when none is enabled.
  // The scan runs after this sink's flag was cleared: with two sinks on, switching one off leaves
  // 1, and switching off the second gives 0.
  u8 any = 0;
  for (auto& slot : control->textSinks) {
    TQkLogSink* candidate = slot.load();
    if (candidate != nullptr && (candidate->flags.load() & kQkLogSinkEnabled) != 0) any = 1;
  }
  control->textReporterOn.store(any);
  return EQkOk;
}
// Reports success without writing out, so the caller's variant keeps whatever it held before.
QK_PROP_GETTER(GetLogReporterState) { return EQkOk; }

QK_PROP_SETTER(SetXLogReporterState) {
  TQkLogControl* control = QkLogControlPtr();
  // There is a single compact sink, so no slot search is needed; a missing control block and an
  // empty slot both end up as a null sink.
  TQkLogSink* sink = control != nullptr ? control->compactSink.load() : nullptr;
  // Four characters are compared, so a sink whose name merely begins with NMEA is accepted.
  // Another sink is left alone and the call still succeeds.
  if (sink == nullptr || std::strncmp(sink->name, "NMEA", 4) != 0) return EQkOk;
  if (value->value.boolValue != 0) {
    sink->flags.fetch_or(kQkLogSinkEnabled);
    control->compactReporterOn.store(1);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, __func__, "aPs,%s", sink->name);
  } else {
    sink->flags.fetch_and(~kQkLogSinkEnabled);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, __func__, "aPr,%s", sink->name);
    // Recomputed from the sink's flag, as SetLogReporterState does over its slots. The message
    // above is issued while compactReporterOn still has its old value.
    control->compactReporterOn.store((sink->flags.load() & kQkLogSinkEnabled) != 0 ? 1 : 0);
  }
  return EQkOk;
}
QK_PROP_GETTER(GetXLogReporterState) { return EQkOk; }

namespace {
// Ten names for the range \"0\" to \"9\" in the LEVEL row, followed by a null pointer as the end
// mark. A new level needs both the list and the range changed.
const char* const kLogLevelList[] = {"QKLOG_NONE",   "QKLOG_FATAL",  "QKLOG_ERROR",
                                     "QKLOG_WARNING", "QKLOG_INFO",  "QKLOG_DEBUG1",
                                     "QKLOG_DEBUG2", "QKLOG_DEBUG3", "QKLOG_DEBUG4",
                                     "QKLOG_DEBUG5", nullptr};
}  // namespace

// The last argument of a row arrives as param1 in GetLogFlag and SetLogFlag and must be a
// single-bit mask that no other row uses. Rows are not in mask order; 0x80 and 0x400 have no row
// here and can be changed only through the whole word.
const TQkPropertyRow gSorvaneConfigLogFlags[] = {
    QK_ROW_BOOL("DATE", GetLogFlag, SetLogFlag, 0x1),
    QK_ROW_BOOL("TIME", GetLogFlag, SetLogFlag, 0x2),
    QK_ROW_BOOL("HI-RES-TIME", GetLogFlag, SetLogFlag, 0x800),
    QK_ROW_BOOL("SYSTEM", GetLogFlag, SetLogFlag, 0x4),
    QK_ROW_BOOL("LEVEL", GetLogFlag, SetLogFlag, 0x8),
    QK_ROW_BOOL("FUNCTION", GetLogFlag, SetLogFlag, 0x10),
    QK_ROW_BOOL("MARKER", GetLogFlag, SetLogFlag, 0x20),
    QK_ROW_BOOL("THREAD", GetLogFlag, SetLogFlag, 0x40),
    QK_ROW_BOOL("THREAD-NAME", GetLogFlag, SetLogFlag, 0x100),
    QK_ROW_BOOL("LINE", GetLogFlag, SetLogFlag, 0x200),
    QK_ROW_END};
// Same scheme over the module filter. The fourteen masks together make 0x7FDF; 0x20 is the one gap
// below 0x4000, so it can be reached only by writing the whole filter.
const TQkPropertyRow gSorvaneConfigLogFilter[] = {
    QK_ROW_BOOL("FM", GetLogFilter, SetLogFilter, 0x80),
    QK_ROW_BOOL("SNAP", GetLogFilter, SetLogFilter, 0x100),
    QK_ROW_BOOL("AM", GetLogFilter, SetLogFilter, 0x200),
    QK_ROW_BOOL("SP", GetLogFilter, SetLogFilter, 0x400),
    QK_ROW_BOOL("HW", GetLogFilter, SetLogFilter, 0x800),
    QK_ROW_BOOL("NAV-REPORT", GetLogFilter, SetLogFilter, 0x1000),
    QK_ROW_BOOL("APP", GetLogFilter, SetLogFilter, 0x2000),
    QK_ROW_BOOL("COMM", GetLogFilter, SetLogFilter, 0x2),
    QK_ROW_BOOL("NAV", GetLogFilter, SetLogFilter, 0x4000),
    QK_ROW_BOOL("UTIL", GetLogFilter, SetLogFilter, 0x1),
    QK_ROW_BOOL("ADM", GetLogFilter, SetLogFilter, 0x4),
    QK_ROW_BOOL("PLATFORM", GetLogFilter, SetLogFilter, 0x8),
    QK_ROW_BOOL("DEBUG", GetLogFilter, SetLogFilter, 0x10),
    QK_ROW_BOOL("SUPL", GetLogFilter, SetLogFilter, 0x40),
    QK_ROW_END};
// PATTERN has neither getter nor setter: the name and type are listed, but no accessor stands
// behind them.
const TQkPropertyRow gSorvaneConfigLogReporterFile[] = {
    QK_ROW("PATTERN", EQkVariantText, nullptr, nullptr), QK_ROW_END};
// These declarations spell out the parameters that the accessor bodies use by name: context for
// Data, name in SetLogReporterState, and param1 as mask or index.
int SetLogTCPReporterServer(void* context, const char* name, const TQkVariant* value,
                            const TQkPropertyRow* sub, int param1, int param2);
int GetLogTCPReporterServer(void* context, const char* name, TQkVariant* out,
                            const TQkPropertyRow* sub, int param1, int param2);
// The TCP sink's server switch is not reachable by path (TCP resolves to the switch row
// above it); it only shows in dumps.
QK_PROP_SETTER(SetLogTCPReporterServer) { return EQkOk; }
QK_PROP_GETTER(GetLogTCPReporterServer) { return EQkOk; }
const TQkPropertyRow gSorvaneConfigLogReporterTcp[] = {
    QK_ROW_BOOL("SERVER", GetLogTCPReporterServer, SetLogTCPReporterServer, 0), QK_ROW_END};
// The switch rows share one accessor pair and pass no index, because the name selects the sink.
// FILE and TCP occur twice, as a switch and as a branch. The switches come first, and as noted for
// TCP a path resolves to that earlier row, so the order matters.
const TQkPropertyRow gSorvaneConfigLogReporter[] = {
    QK_ROW_BOOL("RETAIL", GetLogReporterState, SetLogReporterState, 0),
    QK_ROW_BOOL("FILE", GetLogReporterState, SetLogReporterState, 0),
    QK_ROW_BOOL("SERIAL", GetLogReporterState, SetLogReporterState, 0),
    QK_ROW_BOOL("DEBUG-TRACE", GetLogReporterState, SetLogReporterState, 0),
    QK_ROW_BOOL("FILE-TRACE", GetLogReporterState, SetLogReporterState, 0),
    QK_ROW_BOOL("TCP", GetLogReporterState, SetLogReporterState, 0),
    QK_BRANCH("FILE", gSorvaneConfigLogReporterFile),
    QK_BRANCH("TCP", gSorvaneConfigLogReporterTcp),
    QK_ROW_END};
// The row name agrees with the NMEA prefix that SetXLogReporterState demands of the compact sink.
const TQkPropertyRow gSorvaneConfigLogXLogReporter[] = {
    QK_ROW_BOOL("NMEA", GetXLogReporterState, SetXLogReporterState, 0), QK_ROW_END};
const TQkPropertyRow gSorvaneConfigLog[] = {
    QK_BRANCH("FLAGS", gSorvaneConfigLogFlags),
    QK_BRANCH("FILTER", gSorvaneConfigLogFilter),
    QK_BRANCH("REPORTER", gSorvaneConfigLogReporter),
    QK_BRANCH("XLOG-REPORTER", gSorvaneConfigLogXLogReporter),
    QK_ROW_RANGE_LIST("LEVEL", EQkVariantU8, GetLogLevel, SetLogLevel, 0, "0", "9", kLogLevelList),
    QK_ROW_END};

// ---- DEBUG ----------------------------------------------------------------------------

QK_PROP_RULE_A(DebugSpoofBit, spoofBit, EQkVariantS8)
QK_PROP_SETTER(SetDebugSnapFromFile) {
  TQkAgpsData* d = Data(context);
  u8 v = value->value.boolValue != 0 ? 1 : 0;
  // Both sides are reduced to 0 or 1 first, so a stored nonzero value other than 1 does not look
  // like a change.
  u8 inUse = d->config.snapFromFile != 0 ? 1 : 0;
  if (v != inUse && v != d->pending.snapFromFile) {
    // The request is staged in pending and announced through configChanged; config stays as it is
    // here. With 0 in both copies, a true value stores 1 in pending and raises the flag. A value
    // equal to the one in use touches neither.
    d->pending.snapFromFile = v;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetDebugSnapFromFile) {
  // Reads the copy in use, so a value just staged by the setter does not show until config has
  // taken it over.
  VariantFrom(out, EQkVariantBool, Data(context)->config.snapFromFile != 0);
  return EQkOk;
}
QK_PROP_SETTER(SetDebugBitsEnable) {
  // The member pointer is a template argument, so one shared body serves different tunables;
  // AIDING-DISABLE below uses the same one.
  return qkprops::SetPendingOnly<&TQkAgpsTunables::bitsEnable>(context, value);
}
QK_PROP_GETTER(GetDebugBitsEnable) {
  return qkprops::GetApplied<&TQkAgpsTunables::bitsEnable>(context, out, EQkVariantU32);
}
QK_PROP_SETTER(SetDebugAidingDisable) {
  return qkprops::SetPendingOnly<&TQkAgpsTunables::aidingDisable>(context, value);
}
QK_PROP_GETTER(GetDebugAidingDisable) {
  return qkprops::GetApplied<&TQkAgpsTunables::aidingDisable>(context, out, EQkVariantU32);
}
QK_PROP_SETTER(SetDebugNetworkAvailable) {
  TQkAgpsData* d = Data(context);
  u8 v = value->value.boolValue != 0 ? 1 : 0;
  // Compared with pending, not with config, so switching back before the change is applied is
  // stored too.
  if (v != (d->pending.networkAvailable != 0 ? 1 : 0)) {
    d->pending.networkAvailable = v;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetDebugNetworkAvailable) {
  // Reads pending, unlike GetDebugSnapFromFile, so a value just set can be read back at once.
  VariantFrom(out, EQkVariantBool, Data(context)->pending.networkAvailable != 0);
  return EQkOk;
}
QK_PROP_SETTER(SetDebugFileType) {
  const char* text = value->value.text;
  if (text == nullptr) return EQkOk;
  // The match is exact and case-sensitive. Any other text leaves the type as it was and still
  // returns success.
  if (std::strcmp(text, "SNAP") == 0) Data(context)->pending.fileType = 0;
  if (std::strcmp(text, "NAV") == 0) Data(context)->pending.fileType = 1;
  return EQkOk;
}
QK_PROP_GETTER(GetDebugFileType) { return EQkOk; }
// START-INDEX accepts a value and drops it; the getter below reports firstSnapFile from the data
// record itself, not from the tunables.
QK_PROP_SETTER(SetDebugFirstSnapFileNumber) { return EQkOk; }
QK_PROP_GETTER(GetDebugFirstSnapFileNumber) {
  VariantFrom(out, EQkVariantU16, Data(context)->firstSnapFile);
  return EQkOk;
}
// Each rule line provides the Get and Set functions of its name that the tables below refer to, so
// the type given here has to agree with the one in the row.
QK_PROP_RULE_A(DebugRecycleFirstSnapFileNumber, recycleFirstSnapFile, EQkVariantU16)
QK_PROP_RULE_A(DebugLastSnapFileNumber, lastSnapFile, EQkVariantU16)
QK_PROP_RULE_A(DebugRecycleSnapFiles, recycleSnapFiles, EQkVariantBool)
QK_PROP_RULE_M(DebugTimeScale, timeScale, EQkVariantU16)

const TQkPropertyRow gSorvaneConfigDebugFiles[] = {
    QK_ROW("TYPE", EQkVariantText, GetDebugFileType, SetDebugFileType),
    QK_ROW("START-INDEX", EQkVariantU16, GetDebugFirstSnapFileNumber, SetDebugFirstSnapFileNumber),
    QK_ROW("RECYCLE-INDEX", EQkVariantU16, GetDebugRecycleFirstSnapFileNumber,
           SetDebugRecycleFirstSnapFileNumber),
    QK_ROW("LAST-INDEX", EQkVariantU16, GetDebugLastSnapFileNumber, SetDebugLastSnapFileNumber),
    QK_ROW_BOOL("RECYCLE", GetDebugRecycleSnapFiles, SetDebugRecycleSnapFiles, 0),
    QK_ROW("OUTPUT-FOLDER", EQkVariantText, nullptr, nullptr),
    QK_ROW("TIME-SCALE", EQkVariantU16, GetDebugTimeScale, SetDebugTimeScale),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigDebug[] = {
    QK_ROW("SPOOF-BIT", EQkVariantS8, GetDebugSpoofBit, SetDebugSpoofBit),
    QK_ROW_BOOL("SNAP-FROM-FILES", GetDebugSnapFromFile, SetDebugSnapFromFile, 0),
    QK_ROW("BITS-ENABLE", EQkVariantU32, GetDebugBitsEnable, SetDebugBitsEnable),
    QK_ROW("AIDING-DISABLE", EQkVariantU32, GetDebugAidingDisable, SetDebugAidingDisable),
    QK_ROW_BOOL("NETWORK-AVAILABLE", GetDebugNetworkAvailable, SetDebugNetworkAvailable, 0),
    QK_BRANCH("FILES", gSorvaneConfigDebugFiles),
    QK_ROW_END};

// ---- AUTOMATIC ------------------------------------------------------------------------

QK_PROP_SETTER(SetModeFlag) {
  TQkAgpsData* d = Data(context);
  u32 bit = static_cast<u32>(param1);
  bool on = value->value.boolValue != 0;
  // Works directly on config, with no staging in pending and no configChanged. SAVE-SNAP (0x4)
  // switched on over 0x9 gives 0xD; a bit that already has the wanted state causes neither a write
  // nor a message.
  if (on && (d->config.modeFlags & bit) == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SetModeFlag", "aOW");
    d->config.modeFlags |= bit;
  } else if (!on && (d->config.modeFlags & bit) != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SetModeFlag", "aOV");
    d->config.modeFlags &= ~bit;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetModeFlag) {
  VariantFrom(out, EQkVariantBool, (Data(context)->config.modeFlags & static_cast<u32>(param1)) != 0);
  return EQkOk;
}
QK_PROP_SETTER(SetModeFlags) {
  // Writes the whole word, where SetModeFlag changes one bit of the same field.
  return qkprops::SetApplied<&TQkAgpsTunables::modeFlags>(context, value);
}
QK_PROP_GETTER(GetModeFlags) {
  return qkprops::GetApplied<&TQkAgpsTunables::modeFlags>(context, out, EQkVariantU32);
}
QK_PROP_GETTER(GetFixPeriod) {
  // Reads trackingPeriod, the same tunable that the PERIOD row of the TRACKING branch stands for.
  return qkprops::GetApplied<&TQkAgpsTunables::trackingPeriod>(context, out, EQkVariantU16);
}

// Thirteen single-bit masks of config.modeFlags, together 0xEFDD. 0x2, 0x20 and 0x1000 have no
// row, so a new row must not take one of them without checking who else uses it.
const TQkPropertyRow gSorvaneConfigAutomaticDebug[] = {
    QK_ROW_BOOL("MEASURE-TIME-COARSE", GetModeFlag, SetModeFlag, 0x1),
    QK_ROW_BOOL("SAVE-SNAP", GetModeFlag, SetModeFlag, 0x4),
    QK_ROW_BOOL("SAVE-DSP-ARG", GetModeFlag, SetModeFlag, 0x2000),
    QK_ROW_BOOL("SAVE-AIDING", GetModeFlag, SetModeFlag, 0x8),
    QK_ROW_BOOL("SAVE-RESULT", GetModeFlag, SetModeFlag, 0x10),
    QK_ROW_BOOL("SAVE-USING-RAM-BUFFER", GetModeFlag, SetModeFlag, 0x40),
    QK_ROW_BOOL("DELETE-BEFORE-ZIP-CLOSED", GetModeFlag, SetModeFlag, 0x4000),
    QK_ROW_BOOL("LIMIT-FILE-SETS", GetModeFlag, SetModeFlag, 0x80),
    QK_ROW_BOOL("EXECUTE-FOREVER", GetModeFlag, SetModeFlag, 0x100),
    QK_ROW_BOOL("MEASURE-TIME-FINE", GetModeFlag, SetModeFlag, 0x200),
    QK_ROW_BOOL("MEASURE-TIME-SUPERFINE", GetModeFlag, SetModeFlag, 0x400),
    QK_ROW_BOOL("SHOW-PROGRESS", GetModeFlag, SetModeFlag, 0x800),
    QK_ROW_BOOL("SAVE-DUMP", GetModeFlag, SetModeFlag, 0x8000),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigAutomatic[] = {
    QK_BRANCH("DEBUG", gSorvaneConfigAutomaticDebug), QK_ROW_END};
