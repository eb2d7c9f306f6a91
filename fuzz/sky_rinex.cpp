// Feeds arbitrary text to the simulated sky's RINEX 2 navigation reader: it must end in 0 or
// a negative code with an error text, never read past the text, and keep its record count
// within the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sim/sky/rinex_nav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  auto nav = std::make_unique<TSkyNavFile>();
  TSkyError error{};
  const int rc = SkyRinexNavParse(reinterpret_cast<const char*>(data), static_cast<u32>(size),
                                  "fuzz.22n", nav.get(), &error);
  if (rc > 0 || (rc < 0 && (error.code != rc || error.text[0] == '\0'))) std::abort();
  if (nav->count < 0 || nav->count > kSkyMaxEphemerisRecords) std::abort();
  if (rc == 0 && nav->count > 0) SkyRinexNavSelect(nav.get(), nav->records[0].prn, nav->records[0].toc);
  return 0;
}
