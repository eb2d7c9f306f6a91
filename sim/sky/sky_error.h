// Error record of the simulated sky: the result code and a text that names the file and line
// where the fault was found ("scenario.xml:12: unknown key 'foo'"), for the tool and the tests.
#pragma once
#include "common/types.h"

struct TSkyError {
  int code;         // the negative result code, 0 when no error was recorded
  char text[320];   // one line, no line feed
};

// Records code and the formatted text in *error (when not null), writes the text to the
// diagnostic log, and returns code so callers can write `return SkyErrorSet(...)`.
int SkyErrorSet(TSkyError* error, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Clears *error (code 0, empty text); null is allowed.
void SkyErrorClear(TSkyError* error);
