// Counting events over the OS layer.
#include "common/event.h"

#include "common/result_codes.h"

// Puts a null check in front of each OS event call and passes that call's result back unchanged.
int QkEventCreate(TQkEvent* event, const char* name) {
  if (event == nullptr) return EQkInvalidArgument;
  *event = nullptr;
  return QkOsEventCreate(event, name);
}

int QkEventDestroy(TQkEvent* event) {
  if (event == nullptr) return EQkInvalidArgument;
  if (*event == nullptr) return EQkNullPointer;
  return QkOsEventDestroy(event);
}

int QkEventWait(TQkEvent event, u32 timeoutUs) {
  if (event == nullptr) return EQkInvalidArgument;
  return QkOsEventWait(event, timeoutUs);
}

int QkEventSignal(TQkEvent event) {
  if (event == nullptr) return EQkInvalidArgument;
  return QkOsEventSignal(event);
}

int QkEventReset(TQkEvent event) {
  if (event == nullptr) return EQkInvalidArgument;
  // Succeeds without an OS call, so a Wait after it can still consume an earlier Signal.
  return EQkOk;
}
