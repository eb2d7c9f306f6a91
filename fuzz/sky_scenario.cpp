// Feeds arbitrary text to the simulated sky's scenario reader: it must end in 0 or a negative
// code with an error text naming the file, and never read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/sky/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  auto scenario = std::make_unique<TSkyScenario>();
  TSkyError error{};
  // Relative track files resolve into a folder that does not exist.
  const int rc = SkyScenarioParse(reinterpret_cast<const char*>(data), static_cast<u32>(size),
                                  "/nonexistent/fuzz.xml", scenario.get(), &error);
  if (rc > 0) std::abort();
  // A fault names the scenario, or the track file it opened.
  const bool named = std::strstr(error.text, "fuzz.xml") != nullptr || std::strstr(error.text, "track") != nullptr;
  if (rc < 0 && (error.code != rc || !named)) std::abort();
  return 0;
}
