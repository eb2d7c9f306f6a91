// Measurement preparation: compaction of weak and malformed entries, the history and the
// empty-snap rule, refused snap times, the geometry of a generated sky against its own truth,
// and the small routines of the solution steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/history.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "position/vel_regression_helpers.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "support/log_capture.h"
#include "support/nav_snaps.h"
#include "tracknav/measurement_prep.h"
#include "tracknav/tracking_api.h"

namespace {

// One preparation run with its own history. The tracking record keeps a pointer to raw, and the
// preparation edits that record in place, so tests read the compacted list straight from raw
// afterwards. For the same reason a Context must stay where it was built; the unique_ptr members
// already rule out copying.
struct Context {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  std::unique_ptr<TQkTracking> t{new TQkTracking{}};
  std::vector<u8> pad = std::vector<u8>(kQkTrackingMngrMemSize);
  TQkHistory* history = nullptr;
  TQkRawResults raw{};
  Context() {
    EXPECT_EQ(QkHistoryCreate(&history, 3504, 6), 0);
    d->tracking = t.get();
    QkTrackingCreate(t.get(), pad.data(), static_cast<u32>(pad.size()), nullptr, 0.0f, TQkEcef{},
                     history, 0, 0, nullptr, 1, 0, 0, 0, nullptr);
    t->rawResults = &raw;
    // 345600 lies below the 604800 seconds of a week, so this default gets past the snap-time
    // check.
    raw.time = TQkAgpsTime{2100, 0, 345600, 0};
  }
  ~Context() { QkHistoryDestroy(&history); }
  int Prepare() { return PrepareForNavSolutionCalculation(nullptr, d.get(), 0); }
  u32 Held() {
    u32 n = 0;
    QkHistoryCount(history, &n);
    return n;
  }
  // Needs at least one entry in the history. EXPECT_EQ does not stop on a failed get and the
  // pointer is dereferenced next, so callers assert Held() first.
  const TQkRawResults& Newest() {
    void* entry = nullptr;
    EXPECT_EQ(QkHistoryGet(history, 0, &entry), 0);
    return *static_cast<const TQkRawResults*>(entry);
  }
  // Appends without a bounds check. Code phase and Doppler rank are derived from svid, 109 and 90
  // for satellite 9, so after compaction a moved value can still be traced to its satellite.
  void Add(int svid, float snr, u8 kind = 1, s16 trailing = 0) {
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.kind = kind;
    m.svid = static_cast<s8>(svid);
    m.snr = snr;
    m.codePhase = 100.0f + static_cast<float>(svid);
    m.doppler = 1000.0f;
    m.dopplerRank = static_cast<u16>(svid * 10);
    m.integrationMs = trailing;
  }
};

// Satellites 5 and 7 have zero snr and go; 3, 9 and 11 close up in order, and an snr of 0.5 is
// enough to stay. Satellite 9 moves from slot 3 to slot 1 and ends up with kind 12, which slot 1
// already held, not with the 14 it was added with.
TEST(Preparation, CompactionKeepsOrderAndSlots) {
  LogCapture log;
  Context c;  // the position is zero: the preparation stops after the history push
  c.Add(3, 1.0f, 11, 21);
  c.Add(5, 0.0f, 12, 22);
  c.Add(7, 0.0f, 13, 23);
  c.Add(9, 1.0f, 14, 24);
  c.Add(11, 0.5f, 15, 25);
  EXPECT_EQ(c.Prepare(), -6);
  EXPECT_EQ(log.Count("a1dy,"), 2u);
  EXPECT_EQ(log.Count("a1du,"), 1u);
  EXPECT_EQ(c.t->preparationFailure[0], -1);
  EXPECT_EQ(c.t->preparationFailure[1], -1);
  ASSERT_EQ(c.raw.count, 3);
  const int svids[] = {3, 9, 11};
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(c.raw.measurements[j].svid, svids[j]);
    EXPECT_EQ(c.raw.measurements[j].dopplerRank, svids[j] * 10);
    EXPECT_EQ(c.raw.measurements[j].kind, 11 + j);            // kind stays in its slot
    EXPECT_EQ(c.raw.measurements[j].integrationMs, 21 + j);  // and so do the trailing bytes
  }
  ASSERT_EQ(c.Held(), 1u);  // pushed before the position test
  EXPECT_EQ(c.Newest().count, 3);
}

// Six entries go, each for a single defect: a NaN snr, the satellite numbers 0, -3 and 40, an
// infinite code phase and a NaN Doppler. Only the first and the last entry survive.
TEST(Preparation, MalformedEntriesAreDropped) {
  LogCapture log;
  Context c;
  c.Add(4, 10.0f);
  c.Add(6, std::nanf(""));
  c.Add(0, 10.0f);
  c.Add(-3, 10.0f);
  c.Add(40, 10.0f);
  c.Add(8, 10.0f);
  // Add fills slots from 0, so slot 5 is satellite 8; slot 6 below is satellite 10.
  c.raw.measurements[5].codePhase = INFINITY;
  c.Add(10, 10.0f);
  c.raw.measurements[6].doppler = std::nanf("");
  c.Add(12, 10.0f);
  EXPECT_EQ(c.Prepare(), -6);
  EXPECT_EQ(log.Count("a1dz,"), 6u);
  ASSERT_EQ(c.raw.count, 2);
  EXPECT_EQ(c.raw.measurements[0].svid, 4);
  EXPECT_EQ(c.raw.measurements[1].svid, 12);

  // A count beyond the record through the entry point: the copy holds at most 33.
  Context e;
  TQkRawResults big{};
  big.time = TQkAgpsTime{2100, 0, 100, 0};
  for (int j = 0; j < kQkRawMeasurements; ++j) {
    // Numbers cycle through 1 to 32 and snr is 10, so no entry is dropped for its contents and the
    // pushed count shows the limit alone.
    big.measurements[j].svid = static_cast<s8>(1 + j % 32);
    big.measurements[j].snr = 10.0f;
  }
  big.count = 50;
  TQkNavResult nav{};
  float error = 0;
  u32 decision = 0, out = 0;
  s16 altitude = 0;
  TQkNavOutputParams params{};
  QkTrackingNavigationPosition(e.d.get(), 0, &big, &nav, &error, {}, 1, 0, 0, 0, &decision,
                               &altitude, &out, &params);
  ASSERT_EQ(e.Held(), 1u);
  EXPECT_EQ(e.Newest().count, 33);
}

// Snaps 1 and 2 leave both fillers in place and the fallback position at zero. The third empties
// the history and copies the previous fused position to the fallback, seen as x going from 0 to 1.
// One usable satellite then sets the counter back to 0.
TEST(Preparation, EmptySnapsEmptyTheHistoryFromTheThird) {
  LogCapture log;
  Context c;
  const TQkRawResults filler{};
  ASSERT_EQ(QkHistoryPush(c.history, &filler, sizeof filler), 0);
  ASSERT_EQ(QkHistoryPush(c.history, &filler, sizeof filler), 0);
  c.t->previousFusedEcef = TQkEcef{1, 2, 3};
  for (int snap = 1; snap <= 3; ++snap) {
    c.raw.count = 0;
    EXPECT_EQ(c.Prepare(), -6);
    EXPECT_EQ(c.t->preparationFailure[0], -1);
    EXPECT_EQ(c.t->preparationFailure[1], -1);
    EXPECT_EQ(c.t->emptySnaps, snap);
    EXPECT_EQ(c.Held(), snap < 3 ? 2u : 0u) << snap;
    EXPECT_EQ(c.t->fallbackEcef.x, snap < 3 ? 0.0 : 1.0) << snap;
  }
  EXPECT_EQ(log.Count("a1dx,"), 3u);
  c.Add(5, 10.0f);
  c.Prepare();
  EXPECT_EQ(c.t->emptySnaps, 0);
  EXPECT_EQ(c.Held(), 1u);
}

TEST(Preparation, ImpossibleSnapTimesAreRefusedBeforeTheHistory) {
  // The first second past the end of a week, the all-ones value, and a full 1000000000 in the last
  // field beside a valid second.
  const TQkAgpsTime times[] = {{2100, 0, 604800, 0}, {2100, 0, 0xFFFFFFFF, 0}, {2100, 0, 5, 1000000000}};
  for (const TQkAgpsTime& time : times) {
    LogCapture log;
    Context c;
    c.Add(5, 10.0f);
    c.raw.time = time;
    EXPECT_EQ(c.Prepare(), -6);
    EXPECT_EQ(c.t->preparationFailure[0], -1);
    EXPECT_EQ(c.t->preparationFailure[1], -1);
    EXPECT_EQ(c.Held(), 0u);
    // A refused time is not counted as an empty snap, so it brings the emptying of the history no
    // closer.
    EXPECT_EQ(c.t->emptySnaps, 0);
    EXPECT_EQ(log.Count("a1dw,"), 1u);
  }
}

// In these rows epoch 0 raises the request whatever the flags say. At epoch 5 the request is
// cleared only when both flags are 0; otherwise the earlier value stays, a 1 as 1 and a 0 as 0.
// The code passed in, -17, comes back unchanged.
TEST(Preparation, KalmanInitialisationRequest) {
  const struct {
    s32 epoch;
    u8 resetAllowed;
    s16 rejected;
    s16 before, after;
  } cases[] = {{0, 0, 0, 0, 1}, {0, 1, 1, 0, 1}, {5, 0, 0, 1, 0},
               {5, 1, 0, 1, 1}, {5, 0, 1, 1, 1}, {5, 1, 0, 0, 0}};
  for (const auto& k : cases) {
    Context c;
    c.t->epochCounter = k.epoch;
    c.t->flagResetAllowed = k.resetAllowed;
    c.t->lsqRejected = k.rejected;
    c.t->initialisationRequest = k.before;
    EXPECT_EQ(TrackingNavSolutionKalInit(nullptr, c.d.get(), -17), -17);
    EXPECT_EQ(c.t->initialisationRequest, k.after) << k.epoch << " " << int(k.resetAllowed);
  }
}

TEST(Preparation, AltitudeRowOfAFirstFix) {
  const u32 modes[] = {0, 1, 2, 4};
  for (s32 n = 0; n <= 12; ++n) {
    for (u32 mode : modes) {
      u16 wanted = 0;
      CheckAltitudeSatCondintionFFix(n, mode, &wanted);
      // Three satellites want the row in each mode, up to six want it in a non-zero mode, seven to
      // nine only in mode 2, and ten or more not at all. With n = 8, mode 2 gives 1 and mode 4
      // gives 0.
      const bool expect = n == 3 || (n <= 6 && mode != 0) || (n >= 7 && n <= 9 && mode == 2);
      EXPECT_EQ(wanted, expect ? 1 : 0) << n << " " << mode;
      // The routine only ever sets the flag, so a caller has to zero it before each call, as the
      // lines after the loop do.
      u16 kept = 1;  // never cleared
      CheckAltitudeSatCondintionFFix(n, mode, &kept);
      EXPECT_EQ(kept, 1);
    }
  }
  u16 wanted = 0;
  CheckAltitudeSatCondintionFFix(8, 2, &wanted);
  EXPECT_EQ(wanted, 1);
  wanted = 0;
  CheckAltitudeSatCondintionFFix(10, 2, &wanted);
  EXPECT_EQ(wanted, 0);
}

TEST(Preparation, InitialAltitudeParameters) {
  Context c;
  TQkTracking& t = *c.t;
  t.initialAltitude = 321;
  t.satellitesUsed = 3;
  SetInitAltParams(&t);
  EXPECT_EQ(t.altitudeControlLevel, 12.0f);
  EXPECT_EQ(t.altitudeEstimate, 321.0f);
  // With a fix: the fix height (WGS-84: a point on the equator 812.7 m above the ellipsoid).
  t.satellitesUsed = 6;
  t.userEcef = TQkEcef{6378137.0 + 812.7, 0.0, 0.0};
  t.savedVdop = 2.0;
  SetInitAltParams(&t);
  EXPECT_EQ(t.altitudeWeight, 4.0f);
  EXPECT_NEAR(t.altitudeEstimate, 812.7f, 1e-3);
  // The height is stored as whole metres by cutting off the fraction: 812.7 becomes 812, where
  // rounding would give 813.
  EXPECT_EQ(t.initialAltitude, 812);
  t.savedVdop = 6.0;
  // With y and z at zero the height is simply x minus 6378137, here 100 m.
  t.userEcef.x = 6378137.0 + 100.0;
  SetInitAltParams(&t);
  EXPECT_EQ(t.initialAltitude, 812);  // a poor vertical geometry keeps it
  t.savedVdop = 1.0;
  t.userEcef.x = 6378137.0 + 90000.0;
  SetInitAltParams(&t);
  // 90000 m does not fit 16 bits; it stops at the largest value instead of wrapping to 24464.
  EXPECT_EQ(t.initialAltitude, 32767);
}

// ---- geometry against the simulated sky ----------------------------------------------------

struct SkyContext : Context {
  TQkAgpsAdm adm{};
  TQkPredictedSatInfo info{};
  // Creates the tracking a second time on the same record and pad, now with predicted satellites
  // and a start position, neither of which the base constructor gave it. A failed ASSERT in here
  // leaves Attach only, not the calling test.
  void Attach(TSky* sky, const double receiver[3]) {
    skystores::TStores stores{};
    ASSERT_EQ(skystores::OpenStores(&adm, sky, &stores), 0);
    ASSERT_EQ(QkPredictedSatInfoCreate(&info, &adm, 30), 0);
    ASSERT_EQ(QkTrackingCreate(t.get(), pad.data(), static_cast<u32>(pad.size()), &info, 0.0f,
                               TQkEcef{receiver[0], receiver[1], receiver[2]}, history, 0, 0,
                               nullptr, 1, 0, 0, 0, nullptr),
              0);
  }
  ~SkyContext() { AdmDestroy(&adm); }
};

int Solve(SkyContext& c, const TQkRawResults& raw) {
  TQkNavResult nav{};
  float error = 0;
  u32 decision = 0, out = 0;
  s16 altitude = 0;
  TQkNavOutputParams params{};
  return QkTrackingNavigationPosition(c.d.get(), 0, &raw, &nav, &error, {}, 1, 0x10, 0, 0,
                                      &decision, &altitude, &out, &params);
}

// Takes v by value, so sorting leaves the caller's order alone. The rank is cut to a whole index:
// for 8 values p = 0.5 gives index 3, the fourth smallest. v must not be empty, because size() - 1
// would wrap.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

TEST(PreparationSky, GeometryAndRangesMatchTheSky) {
  constexpr double kNoise = 1.0;  // m
  std::vector<double> residuals;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    // Eight satellites above the horizon and one below it, at several start times.
    navsnaps::Options o;
    o.rangeNoise = kNoise;
    o.seed = seed;
    o.includeBelowHorizon = true;
    navsnaps::Generator g(o);
    ASSERT_TRUE(g.ok());
    const double at = 5.0 + 37.0 * seed;
    TQkRawResults all{};
    navsnaps::SnapTruth truth{};
    ASSERT_TRUE(g.Snap(at, &all, &truth));
    // Satellites whose broadcast orbit is within 2 h of its reference time.
    const TSkyNavData* nav = SkyNavDataOf(g.sky());
    const double now = truth.gps.week * 604800.0 + truth.gps.second;
    std::vector<int> above, below;
    for (const auto& s : truth.sats) {
      const TSkyEphemeris& e = nav->eph[s.prn];
      // Week and second are joined into one count first, so the 7200 s limit also holds across a
      // change of week.
      if (std::fabs(now - (e.week * 604800.0 + e.toe)) > 7200.0 || e.health != 0) continue;
      (s.elevation > 0.1 ? above : below).push_back(s.prn);
    }
    ASSERT_GE(above.size(), 8u);
    ASSERT_GE(below.size(), 1u);
    above.resize(8);
    // The low satellite goes fourth in the list of nine rather than at its end.
    above.insert(above.begin() + 3, below.front());
    o.prns = above;
    navsnaps::Generator g2(o);
    TQkRawResults raw{};
    // Same seed and same time as the first generator. truth is overwritten here, so the checks
    // below compare with this second snap.
    ASSERT_TRUE(g2.Snap(at, &raw, &truth));
    ASSERT_EQ(raw.count, 9);

    SkyContext c;
    c.Attach(g2.sky(), truth.pos);
    Solve(c, raw);
    const TQkTracking& t = *c.t;
    EXPECT_EQ(t.preparationFailure[0], 0);
    ASSERT_EQ(t.prepared.measurementCount, 8);
    for (int k = 0; k < 8; ++k) EXPECT_NE(t.measTable.svid[k], below.front()) << "below the horizon";
    for (int k = 0; k < 8; ++k) {
      const auto it = std::find_if(truth.sats.begin(), truth.sats.end(),
                                   [&](const auto& s) { return s.prn == t.measTable.svid[k]; });
      ASSERT_NE(it, truth.sats.end());
      EXPECT_GT(it->elevation, 0.0);
      // The term is the sine scaled by 180/pi, not the angle in degrees: an elevation of 30
      // degrees gives 28.65.
      EXPECT_NEAR(t.measTable.elevationTerm[k], 57.29578 * std::sin(it->elevation), 1e-3)
          << "prn " << it->prn;
    }
    // Prepared range + satellite clock - true range = the receiver's clock offset, the same for
    // every satellite modulo one millisecond of light.
    std::vector<double> r;
    for (int m = 0; m < t.prepared.measurementCount; ++m) {
      const TQkSatMeasurement& e = t.prepared.entries[m];
      const auto it = std::find_if(truth.sats.begin(), truth.sats.end(),
                                   [&](const auto& s) { return s.prn == e.svid; });
      ASSERT_NE(it, truth.sats.end());
      r.push_back(e.codePhase + navsnaps::kLight * it->satClock - it->range);
    }
    const double first = r[0];
    // Brings each difference to within half a millisecond of light, about 150 km, of zero. A slip
    // of one whole millisecond between two satellites, 299792.458 m, disappears here.
    for (double& v : r) v = std::remainder(v - first, navsnaps::kMsOfLight);
    const double offset = Percentile(r, 0.5);
    // The median stands for the common clock offset, so a single bad range does not shift the
    // others, and the noise of the first satellite, present in all the differences, cancels.
    for (double v : r) residuals.push_back(std::fabs(v - offset));
  }
  // Eight seeds with eight satellites give 64 residuals: the one at index 59 must be below 5 m and
  // the largest below 7.5 m.
  EXPECT_LT(Percentile(residuals, 0.95), 2.0 * kNoise + 3.0);
  EXPECT_LT(Percentile(residuals, 1.0), 4.5 * kNoise + 3.0);
}

}  // namespace
