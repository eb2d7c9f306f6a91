// Raw chip snaps from the simulated sky for the acquisition tests.
#include "support/chip_snap.h"

#include <cmath>

#include "sim/sky/sky_format.h"

namespace chipsnap {

// Returns an empty vector unless SkyFormatWrite fills exactly the size SkyFormatBytes gave. A bits
// value other than 1 selects the 2-bit format.
std::vector<u8> PackAsChip(const float* iq, u32 count, int bits) {
  const int format = bits == 1 ? ESkyFormat1Bit : ESkyFormat2Bit;
  const s64 bytes = SkyFormatBytes(format, count);
  std::vector<u8> chip(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  if (bytes <= 0 || SkyFormatWrite(format, iq, count, kSky2BitThreshold, chip.data()) != bytes) return {};
  return chip;
}

std::vector<u8> RenderSnap(TSky* sky, int ms, int bits) {
  const u32 count = static_cast<u32>(ms) * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  if (SkyRender(sky, 0, count, iq.data()) != static_cast<int>(count)) return {};
  return PackAsChip(iq.data(), count, bits);
}

// Delay of the code epoch in chips: codePhase 1000.25 gives 22.75, and fmod folds the 1023 of
// phase 0 to 0.
double EpochCodePhase(const TSkySatTruth& sat) { return std::fmod(1023.0 - sat.codePhase, 1023.0); }

// Signed difference around the 1023-chip circle, within 511.5 either way: 1 against 1022 gives
// -1021, which wraps to 2.
double CodeDifference(double a, double b) {
  double d = std::fmod(a - b, 1023.0);
  if (d > 511.5) d -= 1023.0;
  if (d < -511.5) d += 1023.0;
  return d;
}

std::string ScenarioBody(const std::vector<std::pair<int, double>>& sats, double driftPpm, int seed, bool noise) {
  std::string body = "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n";
  body += "<clock offset=\"0\" drift-ppm=\"" + std::to_string(driftPpm) + "\"/>\n";
  body += "<signal cn0=\"45\" noise=\"" + std::string(noise ? "on" : "off") + "\" seed=\"" + std::to_string(seed) +
          "\" ionosphere=\"off\" troposphere=\"off\"/>\n";
  std::string exclude;
  for (int p = 1; p <= 32; ++p) {
    bool kept = false;
    for (const auto& s : sats)
      if (s.first == p) kept = true;
    if (!kept) exclude += (exclude.empty() ? "" : " ") + std::to_string(p);
  }
  for (const auto& s : sats)
    body += "<satellite prn=\"" + std::to_string(s.first) + "\" cn0=\"" + std::to_string(s.second) + "\"/>\n";
  // With no satellites listed, exclude holds all 32 PRNs, so the element is left out and the sky
  // stays whole.
  if (!sats.empty() && !exclude.empty()) body += "<exclude prn=\"" + exclude + "\"/>\n";
  return body;
}

}  // namespace chipsnap
