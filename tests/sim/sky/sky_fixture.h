// Shared set-up of the simulated-sky tests: the bundled navigation file, read once.
#pragma once
#include <memory>
#include <string>

#include "sim/sky/rinex_nav.h"

namespace skytest {

inline std::string SourcePath(const char* relative) {
  return std::string(SORVANE_SOURCE_DIR) + "/" + relative;
}

// The bundled broadcast ephemeris of 2022-01-01, parsed (asserts on failure).
inline const TSkyNavFile& BundledNav() {
  static const std::unique_ptr<TSkyNavFile> file = [] {
    auto f = std::make_unique<TSkyNavFile>();
    TSkyError error{};
    const int rc = SkyRinexNavRead(SourcePath("data/brdc0010.22n").c_str(), f.get(), &error);
    if (rc < 0) {
      ADD_FAILURE() << error.text;
      f->count = 0;
    }
    return f;
  }();
  return *file;
}

}  // namespace skytest
