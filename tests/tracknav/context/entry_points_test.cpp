// The tracking entry points: creation defaults and what survives a re-creation, the per-snap
// inputs of a solution (pad requirement, thresholds, delay, flags, output flags) and the
// refusal of null arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/history.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "support/log_capture.h"
#include "tracknav/tracking_api.h"

namespace {

// Builds a complete tracking engine in memory and drives the entry points against it, checking
// what reaches the context and what comes back to the caller. Engine owns the context, work pad
// and history and runs creation in its constructor; Call supplies one solution call whose outputs
// start at recognisable values, so an untouched output can be told from a written one. The snaps
// carry no measurements, so the tests see argument handling, defaults and no-fix results rather
// than positioning. Creation has to come before a solution call, and state planted in between
// shows what a later call keeps, clears or overwrites.
struct Engine {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  std::unique_ptr<TQkTracking> t{new TQkTracking{}};
  std::vector<u8> pad;
  TQkHistory* history = nullptr;

  // The pad is sized in the initialiser list because Create hands out its pointer and length.
  // Create's result is dropped here: without predicted-satellite information it is negative even
  // though the context is set up, as the Defaults test shows.
  explicit Engine(u32 padBytes = kQkTrackingMngrMemSize) : pad(padBytes) {
    EXPECT_EQ(QkHistoryCreate(&history, 3504, 6), 0);
    // Solution calls receive only the aiding record and reach the context through this link; with
    // it null they return -1.
    d->tracking = t.get();
    Create();
  }
  // The context holds the same raw history pointer, and this body runs before the members are
  // released, so the history goes while the context still exists.
  ~Engine() { QkHistoryDestroy(&history); }

  // The parameter order differs from QkTrackingCreate: here initialAltitude comes last, there it
  // sits between clearAll and createFlags. Tests pass these by position, so Create(0, 0, 1, 1, 6)
  // means clearAll 1, createFlags 1, startMode 6.
  int Create(u32 platform = 0, u16 entrySpeed = 0, s16 clearAll = 1, u32 createFlags = 0,
             u32 startMode = 0, s16 initialAltitude = 120) {
    return QkTrackingCreate(t.get(), pad.data(), static_cast<u32>(pad.size()), nullptr, 0.25f,
                            TQkEcef{4e6, 1e6, 4.8e6}, history, platform, entrySpeed, nullptr,
                            clearAll, initialAltitude, createFlags, startMode, nullptr);
  }
};

// One solution call with sentinels in every output.
struct Call {
  TQkRawResults raw{};
  TQkNavResult nav{};
  float error = -7.0f;
  TQkStartTrajectory start{};
  u32 flags = 0x10;
  u16 delayMs = 0;
  u32 decision = 0;
  s16 altitude = 77;
  u32 out = 0x104;
  TQkNavOutputParams params{{1.0f, 2.0f, 4.0f}, 3};
  // The literal 9 is the value that ThresholdsDelayAndDops expects back in dopWord.
  int Run(Engine& e) {
    return QkTrackingNavigationPosition(e.d.get(), 0, &raw, &nav, &error, start, 1, flags, 9,
                                        delayMs, &decision, &altitude, &out, &params);
  }
};

TEST(TrackingEntry, PadRequirement) {
  {
    LogCapture log;
    // One byte under the requirement pins the exact limit. The refusal must come before any output
    // is written, so error, out and altitude keep their starting values.
    Engine e(kQkTrackingMngrMemSize - 1);
    Call c;
    EXPECT_EQ(c.Run(e), -5);
    EXPECT_EQ(log.Count("a1dC,166912,166911"), 1u);
    EXPECT_EQ(c.error, -7.0f);
    EXPECT_EQ(c.out, 0x104u);
    EXPECT_EQ(c.altitude, 77);
    EXPECT_EQ(e.t->rawResults, nullptr);  // the stack copy is not left behind
  }
  {
    Engine e(kQkTrackingMngrMemSize);
    // Filled after creation, so zeros found later come from the solution call and not from Create.
    // The size is unchanged, so the bytes are overwritten in place and the pointer Create took
    // stays good.
    e.pad.assign(e.pad.size(), 0xAB);
    Call c;
    EXPECT_NE(c.Run(e), -5);
    EXPECT_EQ(c.error, 1000.0f);  // written: a snap without measurements has no fix
    EXPECT_EQ(c.nav.status, 2);
    EXPECT_EQ(e.pad[1000], 0u);  // the pad was cleared
  }
}

TEST(TrackingEntry, ThresholdsDelayAndDops) {
  struct Case {
    float in[3];
    float want[3];
  };
  const float nan = std::nanf("");
  // The three inputs are limited to 0.7 to 1.5, 1.6 to 3.5 and 3.6 to 6.5. For example 9.0 in the
  // first slot becomes 1.5, and 3.0 in the third becomes 3.6. Non-finite values take the lower
  // limit whatever their sign: INFINITY in the second slot gives 1.6, not 3.5.
  const Case cases[] = {
      {{0.5f, 2.0f, 9.0f}, {0.7f, 2.0f, 6.5f}},
      {{1.5f, 1.0f, 3.0f}, {1.5f, 1.6f, 3.6f}},
      {{9.0f, 9.0f, 4.0f}, {1.5f, 3.5f, 4.0f}},
      {{nan, INFINITY, -INFINITY}, {0.7f, 1.6f, 3.6f}},
  };
  for (const Case& k : cases) {
    Engine e;
    Call c;
    for (int i = 0; i < 3; ++i) c.params.lowVelocityThreshold[i] = k.in[i];
    c.Run(e);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.t->speedThreshold[i], k.want[i]) << i;
    // The fourth threshold has no counterpart in the caller's parameters; it is 7.0 for every
    // case.
    EXPECT_EQ(e.t->speedThreshold[3], 7.0f);
    EXPECT_EQ(e.t->navOutputOption, 3);
    EXPECT_EQ(c.nav.hdop, 99.0);
    EXPECT_EQ(c.nav.pdop, 99.0);
    EXPECT_EQ(e.t->bcEphemerisHdop, 99.0);
    EXPECT_EQ(e.t->dopWord, 9u);
  }
  const struct {
    u16 ms;
    // Milliseconds become seconds up to and including 1000. A longer delay is dropped rather than
    // limited: 1001 gives 0.0, not 1.0.
    double seconds;
  } delays[] = {{0, 0.0}, {1000, 1.0}, {1001, 0.0}, {250, 0.25}};
  for (const auto& k : delays) {
    Engine e;
    Call c;
    c.delayMs = k.ms;
    c.Run(e);
    EXPECT_EQ(e.t->positionDelay, k.seconds) << k.ms;
  }
}

TEST(TrackingEntry, FlagsLandInTheirFields) {
  struct Case {
    u32 bit;
    u32 (*field)(const TQkTracking&);
  };
  // Captureless lambdas convert to the plain function pointer and widen each field to u32, so
  // fields of different types fit one table.
  const Case cases[] = {
      {0x2, [](const TQkTracking& t) -> u32 { return t.flagReportBias; }},
      {0x8, [](const TQkTracking& t) -> u32 { return t.flagStartTraject; }},
      {0x10, [](const TQkTracking& t) -> u32 { return t.flagResetAllowed; }},
      {0x40, [](const TQkTracking& t) -> u32 { return t.flagStanding; }},
      {0x80, [](const TQkTracking& t) -> u32 { return t.flag7; }},
      {0x100, [](const TQkTracking& t) -> u32 { return t.flag8; }},
      {0x200, [](const TQkTracking& t) -> u32 { return t.flagWideMode; }},
      {0x400, [](const TQkTracking& t) -> u32 { return t.flag10; }},
      {0x800, [](const TQkTracking& t) -> u32 { return t.flag11; }},
  };
  for (const Case& k : cases) {
    Engine e;
    Call c;
    c.flags = k.bit;
    c.Run(e);
    EXPECT_EQ(e.t->flagsWord, k.bit);
    // Checking all the fields for each single bit catches swapped bits as well as missing ones. It
    // also shows that a clear bit overwrites the old value: creation leaves flagResetAllowed at 1,
    // yet it must read 0 when only 0x2 is passed.
    for (const Case& other : cases)
      EXPECT_EQ(other.field(*e.t), other.bit == k.bit ? 1u : 0u) << std::hex << k.bit << " "
                                                                  << other.bit;
  }
}

TEST(TrackingEntry, OutputFlagsAndStartTrajectory) {
  Engine e;
  Call c;
  // Terms run from 1 to 17, none of them zero, so a term that was not copied shows up as 0 in the
  // context.
  for (int i = 0; i < 17; ++i) c.start.terms[i] = i + 1.0;
  c.out = 0x4 | 0x100;  // 0x4 is cleared: the solution did not report its clock bias
  c.Run(e);
  EXPECT_EQ(c.out, 0x100u);
  for (int i = 0; i < 17; ++i) {
    // Nine of the seventeen terms are taken over: 0 to 2, 6 to 8, 12, 14 and 16.
    const bool read = i <= 2 || (i >= 6 && i <= 8) || i == 12 || i == 14 || i == 16;
    EXPECT_EQ(e.t->startTraject.terms[i], read ? i + 1.0 : 0.0) << i;
  }
  // The altitude float goes out truncated and saturated; NaN leaves the caller's value.
  const struct {
    float in;
    s16 want;
  } altitudes[] = {{123.9f, 123}, {-5.5f, -5}, {1e9f, 32767}, {-1e9f, -32768}, {NAN, 77}};
  for (const auto& k : altitudes) {
    Engine f;
    Call d;
    // Planted after creation, which would otherwise set up the context over it. The empty snap
    // leaves the float alone, so the result shows the conversion by itself: -5.5 goes to -5,
    // towards zero, not down to -6.
    f.t->altitude = k.in;
    d.Run(f);
    EXPECT_EQ(d.altitude, k.want) << k.in;
  }
}

TEST(TrackingEntry, NullArgumentsAreRefused) {
  LogCapture log;
  Engine e;
  Call c;
  TQkTracking* t = e.t.get();
  e.d->tracking = nullptr;
  EXPECT_EQ(c.Run(e), -1);
  // Restored so that the remaining refusals are caused by the argument under test and not by the
  // missing context.
  e.d->tracking = t;
  EXPECT_EQ(QkTrackingNavigationPosition(nullptr, 0, &c.raw, &c.nav, &c.error, c.start, 1, 0, 0,
                                         0, &c.decision, &c.altitude, &c.out, &c.params),
            -1);
  EXPECT_EQ(QkTrackingNavigationPosition(e.d.get(), 0, nullptr, &c.nav, &c.error, c.start, 1, 0,
                                         0, 0, &c.decision, &c.altitude, &c.out, &c.params),
            -1);
  EXPECT_EQ(QkTrackingNavigationPosition(e.d.get(), 0, &c.raw, nullptr, &c.error, c.start, 1, 0,
                                         0, 0, &c.decision, &c.altitude, &c.out, &c.params),
            -1);
  EXPECT_EQ(c.error, -7.0f);
  EXPECT_EQ(c.out, 0x104u);
  EXPECT_GE(log.Count("a1dB"), 4u);
  // No result is read from this call, so the unchanged error value is the evidence that it stopped
  // early.
  QkOffboardNavigationPosition(nullptr, 0, &c.raw, &c.nav, &c.error, 4, 0x2C12, 0);
  EXPECT_EQ(c.error, -7.0f);
  EXPECT_EQ(QkTrackingCreate(nullptr, nullptr, 0, nullptr, 0, {}, nullptr, 0, 0, nullptr, 1, 0,
                             0, 0, nullptr),
            -1);
}

TEST(TrackingCreate, Defaults) {
  // The capture has to exist before the engine, because creation runs in the engine's constructor
  // and its log lines are counted below.
  LogCapture log;
  Engine e;
  const TQkTracking& t = *e.t;
  EXPECT_EQ(t.initialisationRequest, 1);
  EXPECT_EQ(t.errorEstimate, 30.0f);
  EXPECT_EQ(t.outlierThreshold, 200.0f);
  EXPECT_EQ(t.dopplerJump, 3.0);
  EXPECT_EQ(t.altitudeEstimate, 50.0f);
  EXPECT_EQ(t.rememberedSatellites, -1);
  EXPECT_EQ(t.flagResetAllowed, 1);
  EXPECT_EQ(t.altitudeMode, 1u);
  EXPECT_EQ(t.initialAltitude, 120);
  EXPECT_EQ(t.initialAltitudeF[0], 120.0f);
  EXPECT_EQ(t.initialAltitudeF[1], 120.0f);
  EXPECT_EQ(t.clockDriftF, 0.25f);
  EXPECT_EQ(t.userEcef.x, 4e6);
  EXPECT_EQ(t.previousFusedEcef.z, 4.8e6);
  EXPECT_EQ(t.fallbackEcef.y, 1e6);
  EXPECT_EQ(t.history, e.history);
  EXPECT_EQ(t.workPadSize, kQkTrackingMngrMemSize);
  EXPECT_EQ(t.reinitialisationDecision, 1);
  EXPECT_GT(t.tropo.dryRefractivity, 0.0) << "troposphere model set up";
  // Without predicted-satellite information there is no ionosphere: logged, and the scaling's
  // refusal is the result.
  EXPECT_GE(log.Count("a1dE"), 1u);
  // Creation is repeated to read the result that the constructor discarded.
  EXPECT_LT(e.Create(), 0);
}

TEST(TrackingCreate, StaticNavigation) {
  const struct {
    u32 type;
    u16 speed;
    float threshold;
    u32 stored;
    size_t logged;
  } cases[] = {{2, 3600, 1.0f, 2, 0}, {0, 3600, 0.3f, 0, 0}, {1, 0, 0.3f, 1, 0},
               {5, 3600, 0.3f, 0, 1}};
  for (const auto& k : cases) {
    LogCapture log;
    Engine e;
    e.Create(k.type, k.speed);
    EXPECT_FLOAT_EQ(e.t->staticSpeedThreshold, k.threshold) << k.type;
    EXPECT_EQ(e.t->platformType[0], k.stored);
    EXPECT_EQ(e.t->platformType[1], k.stored);
    EXPECT_EQ(log.Count("a1dG,5"), k.logged);
  }
}

TEST(TrackingCreate, WhatSurvivesARecreation) {
  Engine e;
  TQkTracking& t = *e.t;
  // Run again before every re-creation, since the previous one has reset some of these fields. The
  // values differ from what creation sets, so kept and reset fields can be told apart.
  auto dirty = [&t] {
    t.carriedClockBias = 1234.5;
    t.clockDrift = -6.5;
    t.altitudeArm = 3;
    t.altitudeLargeChange = 4;
    t.altitudeRegressionBase = 5;
    t.altitudeCollection = 600000;
    t.altitudeModeWord = 2;
    t.epochCounter = 55;
    t.errorEstimate = 12.0f;
    t.hdop = 1.5;
  };
  dirty();
  e.Create(0, 0, 1, 0, 0);
  EXPECT_EQ(t.carriedClockBias, 1234.5);
  EXPECT_EQ(t.clockDrift, -6.5);
  EXPECT_EQ(t.epochCounter, 0);
  EXPECT_EQ(t.errorEstimate, 30.0f);
  EXPECT_EQ(t.hdop, 0.0);
  EXPECT_EQ(t.altitudeArm, 0);  // start mode other than 6: decisions not kept
  EXPECT_EQ(t.reinitialisationDecision, 1);

  dirty();
  // Start mode 6 keeps the altitude decisions and turns the re-initialisation decision to 0, even
  // though clearAll is 1.
  e.Create(0, 0, 1, 1, 6);  // bit 0: the drift is not kept
  EXPECT_EQ(t.carriedClockBias, 1234.5);
  EXPECT_EQ(t.clockDrift, 0.0);
  EXPECT_EQ(t.altitudeArm, 3);
  EXPECT_EQ(t.altitudeLargeChange, 4);
  EXPECT_EQ(t.altitudeRegressionBase, 5);
  EXPECT_EQ(t.altitudeCollection, 600000);
  EXPECT_EQ(t.altitudeModeWord, 2);
  EXPECT_EQ(t.reinitialisationDecision, 0);

  dirty();
  e.Create(0, 0, 0, 0, 0);  // no clear: the counters stay
  EXPECT_EQ(t.epochCounter, 55);
  // The error estimate returns to its default even without the clear, unlike the epoch counter.
  EXPECT_EQ(t.errorEstimate, 30.0f);
}

TEST(TrackingCoarse, OffboardKeepsBitZeroAndReadsTheCoarseBits) {
  Engine e;
  Call c;
  // Both start at 1 so that the zeros expected after the call prove they were cleared.
  e.t->coarseTimeInitialPositionMode = 1;
  e.t->coarseTimeMarker = 1;
  QkOffboardNavigationPosition(e.d.get(), 0, &c.raw, &c.nav, &c.error, 4, 0x12C12, 0);
  // 0x12C12 goes in and 0x12C13 is stored: bit 0 is set although the caller did not pass it.
  EXPECT_EQ(e.t->flagsWord, 0x12C13u);
  EXPECT_EQ(e.t->flagCoarseAccept, 1);
  EXPECT_EQ(e.t->flagCoarseKeep, 1);
  // The fix reads them as its "accept/keep without velocity" bytes.
  EXPECT_EQ(e.t->coarseTime[0], 1);
  EXPECT_EQ(e.t->coarseTime[3], 1);
  EXPECT_EQ(e.t->coarseTimeInitialPositionMode, 0);
  EXPECT_EQ(e.t->coarseTimeMarker, 0);
  EXPECT_EQ(e.t->altitudeAidingMode, 4u);
  EXPECT_EQ(c.error, e.t->errorEstimate);
  // A short pad is logged and the fix runs anyway.
  LogCapture log;
  Engine s(1000);
  Call d;
  // These flags differ from the first call's by 0x10000 alone, which is why coarseTime[3] is now 0
  // while coarseTime[0] stays 1.
  QkOffboardNavigationPosition(s.d.get(), 0, &d.raw, &d.nav, &d.error, 1, 0x2C12, 0);
  EXPECT_EQ(log.Count("e2i,166912,1000"), 1u);
  EXPECT_EQ(s.t->coarseTime[0], 1);
  EXPECT_EQ(s.t->coarseTime[3], 0);
  EXPECT_EQ(d.error, s.t->errorEstimate);
  u32 out = 0x77;
  QkGeoTagNavigationPosition(s.d.get(), 0, &d.raw, &d.nav, &d.error, 1, 0x4000, 0, &out);
  EXPECT_EQ(log.Count("d34,"), 1u);
  // 0x4000 is bit 14. The output word is overwritten as a whole, so 0x77 becomes 0.
  EXPECT_EQ(s.t->flagCoarseBit14, 1);
  EXPECT_EQ(out, 0u);
}

TEST(TrackingCoarse, NavDataFoldsTheSnapInterval) {
  Engine e;
  const struct {
    u32 now, before;
    double dt;
  } cases[] = {{10, 9, 1.0}, {1, 604799, 2.0}, {604799, 1, -2.0}, {302400, 0, 302400.0}};
  for (const auto& k : cases) {
    e.t->snapTime.seconds = k.now;
    e.t->previousSnapTime.seconds = k.before;
    double dt = 0;
    // Starts zeroed for each case, so the 5 read back can only have been copied from the context's
    // table.
    TQkMeasTable table{};
    e.t->measTable.satellitesUsable = 5;
    EXPECT_EQ(QkCTSetNavData(e.t.get(), nullptr, &table, &dt), 0);
    EXPECT_EQ(dt, k.dt) << k.now;
    EXPECT_EQ(table.satellitesUsable, 5);
  }
}

}  // namespace

// The aiding before a first fix predicts about the reference point: a fresh context starts it
// at the start position (not the Earth's centre); a kept context keeps the point it moved to.
TEST(TrackingEntry, CreateStartsTheReferencePointAtTheStartPosition) {
  Engine e;
  EXPECT_EQ(e.t->referencePoint.x, 4e6);
  EXPECT_EQ(e.t->referencePoint.y, 1e6);
  EXPECT_EQ(e.t->referencePoint.z, 4.8e6);
  // Every coordinate differs from the start position, so a reset by the next creation would show.
  e.t->referencePoint = TQkEcef{4.1e6, 1.1e6, 4.7e6};
  e.Create(0, 0, 0);  // its result is the ionosphere scaling (no predicted info here)
  EXPECT_EQ(e.t->referencePoint.x, 4.1e6);
}
