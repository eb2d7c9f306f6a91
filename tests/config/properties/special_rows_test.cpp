// Rows whose setters do more than store: the case table of the special accessors.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/time.h"
#include "fixture.h"
#include "support/log_capture.h"

namespace {

// The guard refuses both 0 and 1000 ppm. The setter still returns 0, so a caller learns of the
// refusal only from the aPg log line, which carries the ppm that was found.
TEST_F(EngineProps, ClockBiasNeedsAPlausibleRtcAccuracy) {
  LogCapture log;
  double before = 0.25;
  // Seeding 0.25 tells three outcomes apart: 0.25 means the bias was left alone, 1.5 that it was
  // stored, 0 that it was cleared.
  QkTimeClockBiasSet(&before);
  ASSERT_EQ(Set("CONFIG/HARDWARE/RTC-PPM", "0"), 0);  // pending copy is what the guard reads
  EXPECT_EQ(Set("CONFIG/INITIAL-TIME/DELTA", "1.5"), 0);
  EXPECT_EQ(log.Count("aPg,0"), 1u);
  double bias = 0;
  QkTimeClockBiasGet(&bias);
  EXPECT_DOUBLE_EQ(bias, 0.25);
  EXPECT_EQ(Data()->timeSync, 0);  // the time handler was not reached
  ASSERT_EQ(Set("CONFIG/HARDWARE/RTC-PPM", "1000"), 0);
  EXPECT_EQ(Set("CONFIG/INITIAL-TIME/DELTA", "1.5"), 0);
  EXPECT_EQ(log.Count("aPg,1000"), 1u);
}

TEST_F(EngineProps, ClockBiasWithAStaleStoredTimeClearsTimeAndBiases) {
  LogCapture log;
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  TQkAgpsTime old = now;
  // 200 days back counts as stale, while the next test's 10 days count as recent, so the setter's
  // limit lies somewhere between the two.
  ASSERT_EQ(QkTimeAddDay(&old, -200), 0);
  Data()->storedTime = old;
  // A non-zero RTC bias is needed here, or the zero read back below would not show that the setter
  // cleared it.
  QkTimeRtcBiasSet(0.75);
  EXPECT_EQ(Set("CONFIG/INITIAL-TIME/DELTA", "2.0"), 0);
  EXPECT_EQ(QkTimeIsZERO(&Data()->storedTime), 1);
  EXPECT_EQ(Data()->storedTimeInvalid, 1);
  // Both start at 1 so that a getter that wrote nothing would fail the zero checks.
  double clock = 1, rtc = 1;
  QkTimeClockBiasGet(&clock);
  QkTimeRtcBiasGet(&rtc);
  EXPECT_EQ(clock, 0.0);
  EXPECT_EQ(rtc, 0.0);
  EXPECT_EQ(log.Count("aPf,"), 1u);
  EXPECT_EQ(Data()->timeSync, 0);
}

TEST_F(EngineProps, ClockBiasWithARecentStoredTimeHandsTheTimeHandlerAnAccuracy) {
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  Data()->storedTime = now;
  QkTimeAddDay(&Data()->storedTime, -10);
  // Before the receiver runs, the calibration cannot read the oscillator counter: the setter
  // hands back that read's code.
  EXPECT_EQ(Set("CONFIG/INITIAL-TIME/DELTA", "0.125"), -4107);
  // The time handler took an accuracy of RTC-RESOLUTION (8 ms) as a first time setting:
  // 3000 ms plus the resolution.
  EXPECT_EQ(Data()->timeSync, 1);
  EXPECT_EQ(Data()->timeAccuracyClass, 3008u);
  // The negative code does not mean the write was lost: the bias is stored even though the
  // calibration failed, and it reads back as 0.125.
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/INITIAL-TIME/DELTA", &v), 0);
  EXPECT_DOUBLE_EQ(v.value.doubleValue, 0.125);
  double zero = 0;
  QkTimeClockBiasSet(&zero);
}

// A position row marks bit 0x100 of dataUpdated only while SOURCE is CONFIG. With AIDING the
// coordinate is still stored, but nothing is marked. In neither case does configChanged rise,
// because the value goes straight to lastPosition and needs no Apply.
TEST_F(EngineProps, InitialPositionMarksAReferenceLocationOnlyFromConfig) {
  ASSERT_EQ(Set("CONFIG/INITIAL-POSITION/SOURCE", "CONFIG"), 0);
  Data()->dataUpdated = 0;
  Data()->configChanged = 0;
  ASSERT_EQ(Set("CONFIG/INITIAL-POSITION/LATITUDE", "32.1"), 0);
  EXPECT_EQ(Data()->dataUpdated & 0x100, 0x100u);
  EXPECT_EQ(Data()->configChanged, 0);
  Data()->dataUpdated = 0;
  // The step is 1e-6 degrees, below the tolerance, so the setter neither marks nor stores it: the
  // latitude stays exactly 32.1.
  ASSERT_EQ(Set("CONFIG/INITIAL-POSITION/LATITUDE", "32.100001"), 0);  // within 1e-5
  EXPECT_EQ(Data()->dataUpdated, 0u);
  EXPECT_DOUBLE_EQ(Data()->lastPosition.latitude, 32.1);
  ASSERT_EQ(Set("CONFIG/INITIAL-POSITION/SOURCE", "AIDING"), 0);
  Data()->dataUpdated = 0;
  ASSERT_EQ(Set("CONFIG/INITIAL-POSITION/LONGITUDE", "34.8"), 0);
  EXPECT_EQ(Data()->dataUpdated, 0u);
  EXPECT_DOUBLE_EQ(Data()->lastPosition.longitude, 34.8);
  EXPECT_EQ(Set("CONFIG/INITIAL-POSITION/SOURCE", "SATELLITE"), -9);
}

TEST_F(EngineProps, ElevationLimitIsKeptInRadiansAndReadInWholeDegrees) {
  ASSERT_EQ(Set("CONFIG/ELEVATION-LIMIT", "10.7"), 0);
  EXPECT_EQ(Data()->configChanged, 1);
  // The pending copy keeps the fraction, about 0.18675 radians for 10.7 degrees. The cut to whole
  // degrees happens on reading.
  EXPECT_NEAR(Data()->pending.elevationLimit, 10.7 * M_PI / 180.0, 1e-12);
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/ELEVATION-LIMIT", &v), 0);
  // The getter reads the applied configuration, so it still gives 5 until Apply copies the pending
  // limit over. After that 10.7 reads as 10.
  EXPECT_EQ(v.value.doubleValue, 5.0);
  Apply();
  ASSERT_EQ(Get("CONFIG/ELEVATION-LIMIT", &v), 0);
  EXPECT_EQ(v.value.doubleValue, 10.0);
  ASSERT_EQ(Set("CONFIG/ELEVATION-LIMIT", "300"), 0);
  Apply();
  ASSERT_EQ(Get("CONFIG/ELEVATION-LIMIT", &v), 0);
  EXPECT_EQ(v.value.doubleValue, 44.0);  // 300 mod 256
}

struct TStoreCase {
  const char* path;
  const char* value;
  double expected;
  // Set for rows whose getter reads the applied copy. The depth rows read back without it, as the
  // case that writes 10 and gets 10 shows.
  bool apply;
};

class StoredAs : public EngineProps, public ::testing::WithParamInterface<TStoreCase> {};

// Set has to return 0 even for values out of range, since clamping and dropping both report
// success. Only the value read back tells which of them happened.
TEST_P(StoredAs, ReadsBack) {
  const TStoreCase& c = GetParam();
  ASSERT_EQ(Set(c.path, c.value), 0);
  if (c.apply) Apply();
  TQkVariant v{};
  ASSERT_EQ(Get(c.path, &v), 0);
  EXPECT_DOUBLE_EQ(Number(v), c.expected) << c.path << " = " << c.value;
}

// Two behaviours share this table. Window lengths are clamped to 1 to 32 and the number of points
// to at most 20, so 100 becomes 32 and 50 becomes 20. The depth and MIN-USAGE rows drop a bad
// value and keep what they had, 6 and 30, instead of moving to the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Clamps, StoredAs,
    ::testing::Values(
        TStoreCase{"CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH", "20", 6, false},
        TStoreCase{"CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH", "10", 10, false},
        TStoreCase{"CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH", "0", 6, false},  // out of range
        TStoreCase{"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW1/LENGTH", "0", 1, true},
        TStoreCase{"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW1/LENGTH", "100", 32, true},
        TStoreCase{"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW3/LENGTH", "33", 32, true},
        TStoreCase{"CONFIG/TRACKING/FILTER/DEAD-RECKONING/NUMBER-OF-POINTS", "50", 20, true},
        TStoreCase{"CONFIG/TRACKING/FILTER/DEAD-RECKONING/NUMBER-OF-POINTS", "19", 19, true},
        TStoreCase{"CONFIG/DPM/CONFIG1/MIN-USAGE", "101", 30, false},  // dropped by the check
        TStoreCase{"CONFIG/OUTPUT-SCHEDULER/BLINKING-SATELLITES-DEPTH", "11", 6, false}));

TEST_F(EngineProps, WindowLengthMarksTheChangeEvenWhenClamped) {
  Data()->configChanged = 0;
  ASSERT_EQ(Set("CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW2/LENGTH", "6"), 0);
  EXPECT_EQ(Data()->configChanged, 1);
}

// One second takes 524288 bytes, so 3 seconds give 1572864 and 4 give 2097152. The size never goes
// below 1048576 here: 1 second would need only 524288 and is raised. 0 and 4097 end at that same
// size, not at their product.
TEST_F(EngineProps, SnapLengthBecomesTheSnapBufferSize) {
  struct {
    const char* seconds;
    u32 bytes;
  } cases[] = {{"4", 2097152}, {"1", 1048576}, {"0", 1048576}, {"4097", 1048576}, {"3", 1572864}};
  for (const auto& c : cases) {
    ASSERT_EQ(Set("CONFIG/UNIFIED-HOT-START/MAX_SNAP_LENGTH_IN_SEC", c.seconds), 0);
    EXPECT_EQ(Data()->snapBufferSize, c.bytes) << c.seconds;
  }
  TQkVariant v{};
  // The row can be written but not read, so the loop above has to look at the context field.
  EXPECT_EQ(Get("CONFIG/UNIFIED-HOT-START/MAX_SNAP_LENGTH_IN_SEC", &v), -25);
}

TEST_F(EngineProps, InitialAltitudeOnlyWithoutALastValidPosition) {
  ASSERT_EQ(Set("CONFIG/NAV/INITIAL-ALT", "120"), 0);
  EXPECT_DOUBLE_EQ(Data()->lastValidPosition.altitude, 120.0);
  // A stamped position counts as a real one, and the configured altitude must not overwrite it.
  // The 33.7 therefore survives the second write and reads as 33, because the row returns a 16-bit
  // integer.
  Data()->lastValidPosition.timestamp.week = 2200;
  Data()->lastValidPosition.altitude = 33.7;
  ASSERT_EQ(Set("CONFIG/NAV/INITIAL-ALT", "120"), 0);
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/NAV/INITIAL-ALT", &v), 0);
  EXPECT_EQ(v.value.s16Value, 33);
}

TEST_F(EngineProps, StaticNavSpeedActsAtOncePeriodAfterApply) {
  ASSERT_EQ(Set("CONFIG/NAV/STATIC-NAV-ENTRY-SPEED", "900"), 0);
  EXPECT_EQ(Data()->config.staticNavEntrySpeed, 900);
  EXPECT_EQ(Data()->pending.staticNavEntrySpeed, 900);
  ASSERT_EQ(Set("CONFIG/TRACKING/PERIOD", "3"), 0);
  // The speed went into both copies at once, but the period only into the pending one, so the
  // applied value is still 10.
  EXPECT_EQ(Data()->config.trackingPeriod, 10);
}

TEST_F(EngineProps, PlatformTypeUnknownNameIsRefused) {
  LogCapture log;
  // The row's list check drops the text before the setter sees it.
  EXPECT_EQ(Set("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", "BICYCLE"), 0);
  // Still the value from before the call. An unknown name here is dropped with 0, unlike
  // INITIAL-POSITION/SOURCE, which answers -9.
  EXPECT_EQ(Data()->pending.navPlatform, 2);
}

TEST_F(EngineProps, RequestedModeRunsStandbyOrSignalsTheModeSwitch) {
  LogCapture log;
  // The setter signals this event for AUTOMATIC, so it has to exist before that write.
  ASSERT_EQ(QkEventCreate(&Data()->modeSwitchEvent, "ModeSwitch"), 0);
  EXPECT_EQ(Set("CONFIG/MODE", "STANDBY"), 0);
  EXPECT_EQ(Data()->commandCount, 1u);
  EXPECT_EQ(Data()->lastCommandCode, 7u);
  EXPECT_EQ(Data()->modeRequest & 0x81u, 0x81u);
  EXPECT_EQ(Set("CONFIG/MODE", "AUTOMATIC"), 0);
  // With a timeout of 0 the wait succeeds only if the event was already signalled by the setter.
  EXPECT_EQ(QkEventWait(Data()->modeSwitchEvent, 0), 0);
  EXPECT_EQ(Set("CONFIG/MODE", "OFF"), 0);
  EXPECT_EQ(log.Count("aOT,OFF"), 1u);
  // Still 1: only STANDBY ran a command. OFF is logged and otherwise ignored, so the mode below
  // still reads AUTOMATIC.
  EXPECT_EQ(Data()->commandCount, 1u);
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/MODE", &v), 0);
  EXPECT_EQ(Text(v), "AUTOMATIC");
  // The getters take standby from this state bit, not from the request made earlier, which is why
  // the mode read AUTOMATIC until now.
  Data()->fmState |= 0x20;
  ASSERT_EQ(Get("CONFIG/MODE", &v), 0);
  EXPECT_EQ(Text(v), "STANDBY");
  ASSERT_EQ(Get("RUN-TIME/MODE", &v), 0);
  EXPECT_EQ(Text(v), "STANDBY");
  QkEventDestroy(&Data()->modeSwitchEvent);
}

TEST_F(EngineProps, LogFilterChangeIsLoggedOnce) {
  LogCapture log;
  u32 filter = 0;
  QkLogModuleFilterGet(&filter);
  // Clearing the bit first makes the first TRUE a real change whatever the filter held before. The
  // second TRUE finds the bit set and logs nothing.
  QkLogModuleFilterSet(filter & ~0x800u);
  EXPECT_EQ(Set("CONFIG/LOG/FILTER/HW", "TRUE"), 0);
  EXPECT_EQ(Set("CONFIG/LOG/FILTER/HW", "TRUE"), 0);
  EXPECT_EQ(log.Count("anQ,"), 1u);
  QkLogModuleFilterGet(&filter);
  EXPECT_NE(filter & 0x800u, 0u);
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/LOG/FILTER/HW", &v), 0);
  EXPECT_EQ(v.value.boolValue, 1);
  EXPECT_EQ(Set("CONFIG/LOG/FILTER/HW", "FALSE"), 0);
  EXPECT_EQ(log.Count("anP,"), 1u);
}

TEST_F(EngineProps, LogFlagsAndLevel) {
  LogCapture log;
  u32 flags = 0;
  QkLogFlagsGet(&flags);
  // The new value is the opposite of the current one, so the XOR check below holds for either
  // starting state.
  EXPECT_EQ(Set("CONFIG/LOG/FLAGS/LINE", (flags & 0x200) ? "FALSE" : "TRUE"), 0);
  u32 after = 0;
  QkLogFlagsGet(&after);
  EXPECT_EQ(after, flags ^ 0x200u);
  EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "QKLOG_INFO"), 0);
  TQkVariant v{};
  ASSERT_EQ(Get("CONFIG/LOG/LEVEL", &v), 0);
  EXPECT_EQ(v.kind, static_cast<u32>(EQkVariantU32));
  EXPECT_EQ(v.value.u32Value, 4u);
}

// The path stops at the TCP switch and cannot go on to SERVER, and writing and reading report that
// with different codes.
TEST_F(EngineProps, DuplicateReporterNamesResolveToTheSwitch) {
  TQkVariant v{};
  EXPECT_EQ(Set("CONFIG/LOG/REPORTER/TCP/SERVER", "TRUE"), -20);
  EXPECT_EQ(Get("CONFIG/LOG/REPORTER/TCP/SERVER", &v), -24);
  EXPECT_EQ(Get("CONFIG/LOG/REPORTER/FILE", &v), 0);
  EXPECT_EQ(v.kind, 0xFFFFu);
}

TEST_F(EngineProps, BranchesAndRowsWithoutAccessors) {
  LogCapture log;
  TQkVariant v{};
  EXPECT_EQ(Get("CONFIG/NAV", &v), -25);
  EXPECT_EQ(log.Count("aOd,CONFIG/NAV,-25"), 1u);
  // A row without a setter logs two lines, aOf for the missing accessor and aOe with the path and
  // the code returned.
  EXPECT_EQ(Set("CONFIG/ELEVATION-VALIDITY-PERIOD", "5"), -21);
  EXPECT_EQ(log.Count("aOf,CONFIG/ELEVATION-VALIDITY-PERIOD"), 1u);
  EXPECT_EQ(log.Count("aOe,CONFIG/ELEVATION-VALIDITY-PERIOD,-21"), 1u);
  EXPECT_EQ(Get("CONFIG/ELEVATION-VALIDITY-PERIOD", &v), -25);
  EXPECT_LT(Set("CONFIG/TRACKING/PERIOD", "ten"), 0);  // the converter's code
}

TEST_F(EngineProps, LongFolderTextIsCutAndTerminated) {
  LogCapture log;
  std::string path(300, 'a');
  EXPECT_EQ(Set("SYSTEM/DATA-FILES-PATH", path.c_str()), 0);
  // 259 characters plus the terminator are kept of the 300, and the call still returns 0, so a
  // caller is not told of the cut.
  EXPECT_EQ(std::string(Data()->dataFolder), std::string(259, 'a'));
  EXPECT_EQ(Set("CONFIG/NAV/HI-MAP/DB-FILE-NAME", path.c_str()), 0);
  EXPECT_EQ(std::strlen(Data()->hiMapName), 259u);
}

TEST_F(EngineProps, SystemInfoHasSixComponentsAndTheChip) {
  TQkVariant v{};
  ASSERT_EQ(Get("SYSTEM/INFO", &v), 0);
  std::string info = Text(v);
  // Seven line ends: one for each of the six components and one for the chip. A component with
  // nothing to report, such as Driver, keeps its line and its five separators.
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 7);
  EXPECT_EQ(info.rfind("Core;0.0;3;13/05/2013;16:21:26;RELEASE\n", 0), 0u);
  EXPECT_NE(info.find("\nDriver;;;;;\n"), std::string::npos);
  EXPECT_NE(info.find("\nChip;"), std::string::npos);
}

TEST_F(EngineProps, RefreshTimeOnlyForTrue) {
  // FALSE is accepted with 0 but sends nothing, so the single request found below can only come
  // from TRUE.
  EXPECT_EQ(Set("AIDING/TIME/REFRESH", "FALSE"), 0);
  EXPECT_TRUE(Engine().Sent(0x8003).empty());
  EXPECT_EQ(Set("AIDING/TIME/REFRESH", "TRUE"), 0);
  const auto requests = Engine().Sent(0x8003);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, 1);
  EXPECT_DOUBLE_EQ(requests[0].accuracy, 750.0);
}

}  // namespace
