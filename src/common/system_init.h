// Start-up of the platform library at engine create, and the system services of the OS
// layer that do nothing on this host (beep, kernel-log dump, restart, debug message).
// The numerics kit's initialisation lives above the platform library, so it is reached
// through a hook that its owner installs.
#pragma once
#include "common/types.h"

using TQkMathInitHook = int (*)();

// Installs the hook QkSystemInit calls last (null removes it). 0.
int QkSystemSetMathInitHook(TQkMathInitHook hook);

// The OS layer (its priority policy), memory, the OS clock check (a year that fails validation sets the
// clock to 2009-01-01 00:00:00), the default base priority, then the math hook. The first
// negative result, else the hook's (0 without a hook).
int QkSystemInit();
int QkSystemKernelLogDump();  // does nothing; 0
void QkSystemBeep();          // does nothing
int QkSystemRestart();        // does nothing; 0
int QkSystemDebugMsg(const char* text);  // does nothing; 0
int QkSystemNotificationSimulate(u32 events);  // does nothing; 0
// Joins folder and command ("%s%s" after a '/' or '\\', else "%s/%s"; the command alone for
// a null or empty folder) into at most 1024 characters and runs it with the shell; 0.
int QkSystemRun(const char* folder, const char* command);
// Ends the process with exit code 0.
[[noreturn]] void QkOsKillApplication();
