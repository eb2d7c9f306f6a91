// The daemon's entry point. For now it initialises the platform core that exists and says so.
#include <cstdio>

#include "common/memory.h"

int main() {
  const int rc = QkMemoryInit();
  std::fprintf(stderr, "SorvaneEngine: platform core initialised (%d); the engine is not built yet\n", rc);
  return rc < 0 ? 1 : 0;
}
