// Shared set-up of the simulated-sky tests: the bundled navigation file, skies built from
// scenario text, and the test's own IS-GPS-200 orbit (a second, independent writing).
#pragma once
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/sky/rinex_nav.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"

namespace skytest {

inline std::string SourcePath(const char* relative) {
  return std::string(SORVANE_SOURCE_DIR) + "/" + relative;
}

// The bundled broadcast ephemeris of 2022-01-01, parsed (a failure is reported once).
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

// A sky over the bundled ephemeris starting at startSeconds of GPS week 2190 (by default
// 2022-01-01 00:30 GPS); body holds the elements after <start>. Null (with a test failure)
// when it cannot be built.
struct TSkyDeleter {
  void operator()(TSky* s) const { SkyDestroy(&s); }
};
using SkyPtr = std::unique_ptr<TSky, TSkyDeleter>;

inline SkyPtr MakeSky(const std::string& body, int startSeconds = 520200) {
  const std::string text = "<scenario>\n<ephemeris file=\"" + SourcePath("data/brdc0010.22n") +
                           "\"/>\n<start week=\"2190\" seconds=\"" + std::to_string(startSeconds) +
                           "\"/>\n" + body + "</scenario>\n";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  TSky* sky = nullptr;
  int rc = SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "test.xml", s.get(), &error);
  if (rc == 0) rc = SkyCreate(s.get(), &sky, &error);
  if (rc < 0) ADD_FAILURE() << error.text;
  return SkyPtr(sky);
}

// IS-GPS-200 Table 20-IV written out again as the tests' own reference: ECEF position of
// ephemeris e at tk seconds from toe, in the Earth-fixed frame of that instant; *anomaly
// (when given) gets the eccentric anomaly.
inline void ReferencePosition(const TSkyEphemeris& e, double tk, double out[3], double* anomaly = nullptr) {
  const double mu = 3.986005e14, we = 7.2921151467e-5;
  const double A = e.sqrtA * e.sqrtA;
  const double M = e.m0 + (std::sqrt(mu / (A * A * A)) + e.deltaN) * tk;
  double E = M;
  for (int i = 0; i < 50; ++i) E = M + e.e * std::sin(E);
  if (anomaly != nullptr) *anomaly = E;
  const double v = std::atan2(std::sqrt(1 - e.e * e.e) * std::sin(E), std::cos(E) - e.e);
  const double phi = v + e.omega;
  const double u = phi + e.cus * std::sin(2 * phi) + e.cuc * std::cos(2 * phi);
  const double r = A * (1 - e.e * std::cos(E)) + e.crs * std::sin(2 * phi) + e.crc * std::cos(2 * phi);
  const double i = e.i0 + e.idot * tk + e.cis * std::sin(2 * phi) + e.cic * std::cos(2 * phi);
  const double L = e.omega0 + (e.omegaDot - we) * tk - we * e.toe;
  const double x = r * std::cos(u), y = r * std::sin(u);
  out[0] = x * std::cos(L) - y * std::cos(i) * std::sin(L);
  out[1] = x * std::sin(L) + y * std::cos(i) * std::cos(L);
  out[2] = y * std::sin(i);
}

}  // namespace skytest
