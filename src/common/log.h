// The engine's diagnostic log: one call, qkxlog_with_arguments(level, module, function,
// format, ...), whose format starts with a short message code followed by comma-separated
// values ("aEo,%d"). Lines pass the filters of the log control record and reach the
// compact-log sink while that reporter is on. Also the thread-name table and the
// last-function tracker read by the watchdog and the crash handler.
// Records: TQkLogControl, TQkLogSink.
#pragma once
#include <atomic>

#include "common/props/lookup.h"
#include "common/time.h"
#include "common/types.h"

enum EQkLogLevel : u32 {
  QKLOG_NONE = 0,
  QKLOG_FATAL = 1,
  QKLOG_ERROR = 2,
  QKLOG_WARNING = 3,
  QKLOG_INFO = 4,
  QKLOG_DEBUG1 = 5,
  QKLOG_DEBUG2 = 6,
  QKLOG_DEBUG3 = 7,
  QKLOG_DEBUG4 = 8,
  QKLOG_DEBUG5 = 9,
};
inline constexpr u32 kQkLogLevelMax = 10;  // accepted by the level setter; lines need < 10

// Module numbers (the module argument).
enum EQkLogModule : u32 {
  kQkLogModuleUtil = 0,
  kQkLogModuleComm = 1,
  kQkLogModuleAdm = 2,
  kQkLogModuleSys = 3,
  kQkLogModuleDebug = 4,
  kQkLogModuleTools = 5,
  kQkLogModuleSupl = 6,
  kQkLogModuleFm = 7,
  kQkLogModuleSnap = 8,
  kQkLogModuleAm = 9,
  kQkLogModuleSp = 10,
  kQkLogModuleHw = 11,
  kQkLogModuleData = 12,
  kQkLogModuleApp = 13,
  kQkLogModuleNav = 14,
  kQkLogModuleCm = 15,
  kQkLogModuleDebug2 = 16,
};
inline constexpr u32 kQkLogModuleCount = 32;

// Flag word bits.
inline constexpr u32 kQkLogFlagDate = 0x1;
inline constexpr u32 kQkLogFlagTime = 0x2;
inline constexpr u32 kQkLogFlagSystem = 0x4;
inline constexpr u32 kQkLogFlagLevel = 0x8;
inline constexpr u32 kQkLogFlagFunction = 0x10;
inline constexpr u32 kQkLogFlagMarker = 0x20;
inline constexpr u32 kQkLogFlagThread = 0x40;
inline constexpr u32 kQkLogFlagDropAll = 0x80;
inline constexpr u32 kQkLogFlagThreadName = 0x100;
inline constexpr u32 kQkLogFlagLine = 0x200;
inline constexpr u32 kQkLogFlagFlushSuspended = 0x400;
inline constexpr u32 kQkLogFlagHiResTime = 0x800;
inline constexpr u32 kQkLogInitFlags = 0x11F;

inline constexpr u8 QK_XLOG_TONMEA_REPORTER_STARTUP = 0;
inline constexpr u32 kQkLogLineBuffer = 256;  // a line holds at most 254 characters
inline constexpr u32 kQkLogTextSinks = 6;
inline constexpr u32 kQkLogThreads = 20;
inline constexpr u32 kQkLogSinkEnabled = 0x1;

// Level names ("NONE".."DBG5", and level 10) and module names (null where none).
inline constexpr const char* kQkLogLevelNames[kQkLogLevelMax + 1] = {
    "NONE", "CRIT", "ERR ", "WRN ", "INFO", "DBG1", "DBG2", "DBG3", "DBG4", "DBG5", "ALL "};
inline constexpr const char* kQkLogModuleNames[kQkLogModuleCount] = {
    "UTIL", "COMM", "ADM", "SYS", "DEBUG", "TOOLS", "SUPL", "FM", "SNAP", "AM", "SP",
    "HW",   "DATA", "APP", "NAV", "CM",    "DEBUG"};

struct TQkLogSink;
// Print of a text sink: (sink, line, flag word).
using TQkLogTextPrint = int (*)(TQkLogSink* sink, const char* line, u32 flags);
// Print of the compact sink: (sink, line, line time, marker in ms, thread name or null, flags).
using TQkLogCompactPrint = int (*)(TQkLogSink* sink, const char* line, const TQkAgpsTime* time,
                                   u32 marker, const char* threadName, u32 flags);
union TQkLogPrint {
  TQkLogTextPrint text;
  TQkLogCompactPrint compact;
};
using TQkLogStop = int (*)(TQkLogSink* sink);  // releases the sink's memory
using TQkLogFlushFn = int (*)(TQkLogSink* sink);
using TQkLogSinkCreate = int (*)(TQkLogSink** sink);

// Common head of every sink; each sink's own fields follow it.
struct TQkLogSink {
  TQkLogPrint print;
  TQkLogStop stop;
  TQkLogFlushFn flush;
  char name[16];            // type name ("NMEA" for the compact sink)
  std::atomic<u32> flags;   // bit 0 enabled; the compact sink also uses bit 4
};

struct TQkLogThreadName {
  std::atomic<u32> threadId;  // 0 = free
  char name[32];
};

// The one log control record. Setters are single stores to atomic words; the thread table
// is changed under the log's own lock.
struct TQkLogControl {
  std::atomic<u32> level;
  std::atomic<u32> moduleFilter;
  std::atomic<u32> flags;
  std::atomic<u32> marker;
  std::atomic<u32> lineCounter;
  std::atomic<u32> buildFlags;
  std::atomic<TQkLogSink*> textSinks[kQkLogTextSinks];
  TQkLogThreadName threads[kQkLogThreads];
  std::atomic<u8> textReporterOn;
  std::atomic<TQkLogSink*> compactSink;
  std::atomic<u8> compactReporterOn;
  // Lines being handed to a sink right now: a sink taken out of its slot is only released
  // once this count has been seen at 0 (QkLogWaitForPrints), so no line reaches freed memory.
  std::atomic<u32> printsInFlight;
};

// Sink factories: lookup rows {type name, TQkLogSinkCreate as the value}, in creation order.
// gLogFactoryObj makes the text sinks, gXLogFactoryObj the compact sink.
extern const TQkLookupEntry gLogFactoryObj[];
extern const TQkLookupEntry gXLogFactoryObj[];

void qkxlog_with_arguments(u32 level, u32 module, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

TQkLogControl* QkLogControlPtr();
// Waits until no line is being handed to a sink: call it after taking a sink out of its slot
// and before releasing it.
void QkLogWaitForPrints();
// Resets the control record (flags 0x11F, level 0, filter 0, marker), builds the sinks of
// both factories; the last constructor result (-3 for a second compact sink).
int QkLogInit();
int QkLogStop();   // stops every sink; the last Stop result
int QkLogFlush();  // flushes every text sink; the last result
int QkLogLevelSet(u32 level);  // 0..10; -1 above
int QkLogLevelGet(u8* level);
const char* QkLogGetLogLevelText();
int QkLogFlagsSet(u32 flags);
int QkLogFlagsGet(u32* flags);
int QkLogModuleFilterSet(u32 filter);
int QkLogModuleFilterGet(u32* filter);
int QkLogModuleEnable(u32 module);   // -1 above 31
int QkLogModuleDisable(u32 module);  // -1 above 31
int QkLogModuleIsEnabled(u32 module);  // 1 / 0 (0 above 31)
int QKLogSetMarker();
int QkLogFlushSuspend();
int QkLogFlushResume();
int QkLogSuspend();
int QkLogResume();
// *on = 1 when the text sink of that type name exists and is enabled.
int QkLogReporterStatusGet(const char* name, u8* on);
// Thread-name table: -9 full (set) or not registered (remove), -11 null name.
int QkLogThreadNameSet(u32 threadId, const char* name);
int QkLogThreadNameRemove(u32 threadId);
// The registered name, else the application's file name, else "unknown"; -11 null out.
int QkLogThreadNameGet(u32 threadId, const char** name);
// Freezes the tracker on the calling thread and returns its last function, or null.
const char* QkLogGetLastFuncName();
// Freezes the tracker (on this thread if not yet frozen) and returns its last function.
const char* QkLogGetLastFuncNameById(u32 threadId);
// "xZ,%s,%X,%s,%.3lf" for every registered thread.
int QkLogDebugLastFuncName();
// Name of a module (null for modules without one or above 31).
const char* QkLogModuleName(u32 module);
