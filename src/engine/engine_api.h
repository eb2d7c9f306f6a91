// Creation of the engine: the one allocation that holds the engine context, the tracking-
// navigation context and the aiding data manager's area; the initialisation that fills the
// defaults, writes the built-in almanac file, makes the comm manager, the hardware object
// and the shared work pad and registers the aiding data types; and the inverse that frees it.
#pragma once
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkPowerOn = 0x41;   // driver request: power the receiver on
inline constexpr u32 kQkPowerOff = 0x40;  // driver request: power the receiver off
inline constexpr u32 kQkAlmanacFileSize = 1238;  // the built-in "Almanac.qk"

// Registration of the protocol descriptors with the comm manager's factory; 0 or its error.
using TQkProtocolsRegistration = int (*)();
// Installs the registration that every create runs before it makes the comm manager (the
// protocols live above the engine; the daemon installs QkProtocolsRegister). Null removes it.
// 0.
int QkApiGpsSetProtocolsRegistration(TQkProtocolsRegistration registration);

// The engine create call: device permissions, power on, platform library and logging, the
// allocation (tag "FM", owner "agpsData", registered as "AGPS") and QkAgpsInit, whose result
// it returns. *handle is the context whenever the allocation succeeded, so the caller can
// free it after a failing initialisation. -1 for a null handle pointer; the system
// initialisation's or the allocation's code.
int QkApiGpsCreate(void** handle);
// Fills the context made by QkApiGpsCreate (the steps in the source). The first failing
// step's code after the start mode was set; -1 for null.
int QkAgpsInit(TQkAgpsData* data);
// Frees what the create call made (work pad, hardware object, comm manager, aiding data
// manager, the block) and clears *handle. 0; -1 for a null address or context.
int QkAgpsFree(TQkAgpsData** handle);

// Bytes of TQkAgpsData.
int QkAgpsFmGetMemorySize();
// Points the tracking and ADM members at their areas behind the record (each area's size
// rounded up to 8), clears the word after the tracking pointer and registers
// "SA_EPH_AVAILABLE". The registry's result; -1 for null.
int SetGlobalDataPointers(TQkAgpsData* data);
// Bytes of the single allocation.
u32 QkAgpsAllocationSize();

// The work pad: the largest need of the signal-processing modules, rounded up to 8.
u32 QkAgpsWorkPadSize(const TQkAgpsData* data);

// The coprocessor's memory need (computed, never passed on: this build has no coprocessor).
int AutonomousNCFixSize();
int BitDetectSize();
int MaxCoprocessorSize(int a, int b);

// Power control through the driver: opens the driver, issues the request cmd with a 32-byte
// zero buffer, closes it; the power-off request also sets the stop flag and writes the stopped
// status. 0, or the open's code (logged); the request's result is ignored.
int set_pwr_ctrl(u32 cmd);

// The engine's life after create (the flow manager is engine/flow_manager.h).
// Configures: text (when given) through the property tree, and when "_FM_" already runs only
// that; else the configuration files ("SorvaneEngine" of the configuration folder, the
// settings saved in the data folder, "Debug", the root override's "SorvaneEngine", the
// tracking, "lastpos", "drift", "hw"). A missing file is no failure, a parse error is logged
// and keeps what was read before it; the main file's read errors end configure with their
// code. -1 for null.
int QkApiGpsConfig(TQkAgpsData* data, const char* xmlText);
// Starts "_FM_" with value as the thread value; the slot-period result or the start's error.
int QkApiGpsStart(TQkAgpsData* data, u32 value);
// Ends the flow manager (when it still runs), saves the last position and time when the
// reference-location error is at most 30 m, writes the stopped status, destroys "WDOG" and
// "_FM_" (which waits for the orderly stop) and frees the engine; *handle is cleared. -1 null.
int QkApiGpsStop(void** handle);
// Suspend: the flow manager told to exit, 20 s, "_FM_" destroyed, logging stopped. Resume:
// "_FM_" started again. -1 for null.
int QkApiGpsSuspend(void** handle);
int QkApiGpsResume(TQkAgpsData* data, u32 value);
// Waits for the exit bit in 100-us checks; a non-zero limit (us) gives -15 after
// (limit + 50) / 100 checks. -1 null.
int QkApiGpsWaitTerminate(TQkAgpsData* data, u32 limit);
int QkApiGpsSetHandle(TQkAgpsData* data, u32 value);
// The root override folder whose "SorvaneEngine" configure reads last (260 characters kept).
int QkApiGpsRootSet(TQkAgpsData* data, const char* folder);
int QkApiGpsLogPortSet(u8 port);
// The engine clock as week x 604800 + seconds of week, in two 32-bit halves. 0; -1 null.
int QkApiGpsSystemTimeGet(void* ignored, u32* high, u32* low);

// Stores the start mode and writes it to the system log. -1 for null.
int QkAgpsSetStartMode(TQkAgpsData* data, u32 mode);
// Clears the navigation quality-control words. -6 for a null record.
int ResetNavParamQC(TQkAgpsData* data);
