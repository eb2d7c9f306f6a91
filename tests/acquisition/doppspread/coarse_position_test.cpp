// The coarse position by equal Doppler spread against the simulated sky's truth: Dopplers and
// satellite states from sim's own orbits at a known receiver (timing frames), a common oscillator
// offset on every Doppler; the coarse point must lie within one 5-degree cell of the receiver and
// the Doppler range it leaves to a satellite not used must hold that satellite's true Doppler.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acquisition/coarse_pos_doppler.h"
#include "common/result_codes.h"
#include "sim/sky/orbit.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "sim/sky/timing_frames.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

struct Scene {
  std::vector<TSkyTimingFrame> frames;
  std::vector<TQkSatPosVel> predictions = std::vector<TQkSatPosVel>(33);
  std::vector<TQkSatMeasurement> found;
};

// Satellites above 10 degrees at the site, 30 s after the scenario start, the receiver's
// oscillator off by driftPpm (every Doppler moves by -1575.42 Hz per ppm).
Scene Make(double latDeg, double lonDeg, double driftPpm) {
  Scene s;
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (!sky) return s;
  const TSkyReceiverSite site{latDeg * kDeg, lonDeg * kDeg, 0.0};
  const TSkyTime gps = SkyTimeAdd(SkyScenarioOf(sky.get())->start, 30.0);
  TSkyTimingFrame f[32];
  const int n = SkyTimingFrames(SkyNavDataOf(sky.get()), site, gps, TSkyReceiverClock{0.0, 0.0}, 10 * kDeg, f, 32);
  for (int i = 0; i < n; ++i) {
    s.frames.push_back(f[i]);
    TQkSatPosVel& p = s.predictions[static_cast<size_t>(f[i].prn)];
    p.position = {f[i].satPos[0], f[i].satPos[1], f[i].satPos[2]};
    p.velocity = {f[i].satVel[0], f[i].satVel[1], f[i].satVel[2]};
    TQkSatMeasurement m{};
    m.svid = static_cast<s8>(f[i].prn);
    m.doppler = static_cast<float>(f[i].doppler - 1575.42 * driftPpm);
    m.snr = 40.0f;
    m.codePhase = static_cast<float>(f[i].codePhase);
    s.found.push_back(m);
  }
  return s;
}

TQkRequiredSats AllCandidates() {
  TQkRequiredSats c{};
  for (int i = 0; i < 32; ++i) c.svid[i] = static_cast<u16>(i + 1);
  c.count = 32;
  return c;
}

double AngleDiffDeg(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d < -180.0) d += 360.0;
  return d;
}

TEST(DoppSpread, CoarsePointWithinOneCellAndTheRangeOfAnotherSatellite) {
  struct Site {
    double lat, lon, drift;
  };
  const Site sites[] = {{46.52, 6.63, 0.0}, {0.0, -60.0, 0.8}, {-35.0, 150.0, -1.5}, {60.0, 179.9, 0.3}};
  for (const Site& site : sites) {
    Scene s = Make(site.lat, site.lon, site.drift);
    ASSERT_GE(s.found.size(), 7u) << site.lat;
    const int used = static_cast<int>(s.found.size()) - 1;  // the last one is left for the bounds
    const TQkRequiredSats cand = AllCandidates();
    TQkDoppSpreadSearch search{};
    static TQkDoppSpreadGrid grid;
    ASSERT_EQ(CoarsPosSrchEqDoppSprd(&search, &grid, s.found.data(), used, s.predictions.data(), &cand), 0);
    const double lat = search.latitude / kDeg, lon = search.longitude / kDeg;
    std::printf("site %6.2f %7.2f: coarse %6.2f %7.2f, receiver term %.1f m/s\n", site.lat, site.lon, lat, lon,
                static_cast<double>(grid.mean));
    EXPECT_LE(std::fabs(lat - site.lat), 5.0) << site.lat << " " << site.lon;
    EXPECT_LE(std::fabs(AngleDiffDeg(lon, site.lon)) * std::cos(site.lat * kDeg), 5.0) << site.lat << " " << site.lon;
    // The oscillator offset moves every consistency value by -drift x 1e-6 x c (m/s).
    EXPECT_NEAR(grid.mean, -site.drift * 1e-6 * 299792458.0, 30.0) << site.lat;

    // The satellite not used: its true Doppler lies in an open hypothesis of its line.
    const TSkyTimingFrame& other = s.frames.back();
    const float trueDoppler = s.found.back().doppler;
    TQkDoppHypoTable table{};
    ASSERT_EQ(DisqualSatByDoppler(&table, other.prn, s.predictions.data(), &cand, &grid, 0, 0, -grid.mean), 0);
    int open = 0;
    bool covered = false;
    for (int i = 0; i < kQkDoppHypotheses; ++i) {
      open += table.hypo[other.prn][i];
      if (table.hypo[other.prn][i] == 1 && std::fabs(trueDoppler - QkDoppHypoCentre(i)) <= 700.0f) covered = true;
    }
    EXPECT_TRUE(covered) << "PRN " << other.prn << " at " << trueDoppler << " Hz";
    EXPECT_LT(open, kQkDoppHypotheses) << "the bounds leave every hypothesis open";
  }
}

TEST(DoppSpread, TooFewSatellitesOrPredictions) {
  Scene s = Make(46.52, 6.63, 0.0);
  ASSERT_GE(s.found.size(), 3u);
  const TQkRequiredSats cand = AllCandidates();
  TQkDoppSpreadSearch search{};
  static TQkDoppSpreadGrid grid;
  LogCapture log;
  EXPECT_EQ(CoarsPosSrchEqDoppSprd(&search, &grid, s.found.data(), 1, s.predictions.data(), &cand), -6);
  EXPECT_TRUE(log.Has("aSd"));
  std::vector<TQkSatMeasurement> many(16, s.found[0]);
  EXPECT_EQ(PrepareForDoppSpCheck(&search, many.data(), 16, s.predictions.data(), &cand), -6);
  // Two satellites of which one has no prediction.
  std::vector<TQkSatPosVel> none(33);
  none[static_cast<size_t>(s.found[0].svid)] = s.predictions[static_cast<size_t>(s.found[0].svid)];
  EXPECT_EQ(PrepareForDoppSpCheck(&search, s.found.data(), 2, none.data(), &cand), -6);
  EXPECT_EQ(search.sats[1].validity, -1);
  TQkDoppHypoTable table{};
  EXPECT_EQ(DisqualSatByDoppler(&table, s.found[1].svid, none.data(), &cand, &grid, 0, 0, 0.0f), -6);
  EXPECT_TRUE(log.Has("aSg," + std::to_string(s.found[1].svid)));
  // No point allowed: the line is cleared.
  TQkDoppSpreadGrid closed{};
  table.hypo[s.found[0].svid][3] = 1;
  EXPECT_EQ(DisqualSatByDoppler(&table, s.found[0].svid, s.predictions.data(), &cand, &closed, 0, 0, 0.0f), -6);
  EXPECT_EQ(table.hypo[s.found[0].svid][3], 0);
}

}  // namespace
