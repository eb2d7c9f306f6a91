// The daemon's entry point. For now it initialises the platform library that exists and
// says so.
#include <cstdio>

#include "common/system_init.h"
#include "common/time.h"

int main() {
  const int rc = QkSystemInit();
  TQkAgpsTime now{};
  const int clock = QkTimeSystemGet(&now);
  std::fprintf(stderr,
               "SorvaneEngine: platform library initialised (%d), engine clock at GPS week %u "
               "second %u (%d); the engine is not built yet\n",
               rc, static_cast<unsigned>(now.week), static_cast<unsigned>(now.seconds), clock);
  return rc < 0 ? 1 : 0;
}
