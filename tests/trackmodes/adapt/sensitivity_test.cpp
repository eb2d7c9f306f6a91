// The sensitivity switch with its defaults (up: fewer than 4 measured, 3 aided satellites
// with a TLM word, a mean below 22 dB for 1 snap; down: more than 2 satellites above 24 dB
// for 1 snap): the decisions, what a switch changes, and the length of the non-coherent
// re-detection of a very-weak-signal snap.
#include <gtest/gtest.h>

#include "adapt_context.h"
#include "support/log_capture.h"
#include "trackmodes/sensitivity.h"

namespace {

void* const kSingleTrack = reinterpret_cast<void*>(uintptr_t{1});

// n measurements of the given SNR (non-coherent, 512 ms: +18 dB of correction).
void Measured(TQkAgpsData* d, int n, float snr, u8 kind = 0) {
  d->rawResults = TQkRawResults{};
  d->rawResults.integrationMs = 512;
  for (int i = 0; i < n; ++i) {
    TQkSatMeasurement& m = d->rawResults.measurements[i];
    m.svid = static_cast<s8>(i + 1);
    m.kind = kind;
    m.snr = snr;
  }
  d->rawResults.count = static_cast<u16>(n);
}

// Satellites 1..n aided with ephemeris, the first `withTlm` of them with a valid TLM word.
void Aided(TQkAgpsData* d, int n, int withTlm) {
  d->snapRequest.aiding = TQkAidingList{};
  d->workTlm = TQkTlmData{};
  for (int i = 0; i < n; ++i) {
    d->snapRequest.aiding.entries[i].svid = static_cast<s8>(i + 1);
    d->snapRequest.aiding.entries[i].flags = kQkAidingEphemeris;
    if (i < withTlm) d->workTlm.entries[i] = {static_cast<u8>(i + 1), 1, {}, 0x22C000u, {}};
  }
  d->snapRequest.aiding.count = static_cast<u16>(n);
}

struct UpCase {
  const char* name;
  int measured;
  float snr;       // dB before the +18 dB correction
  int withTlm;
  u16 factor;
  u8 allowed;
  bool singleTrack;
  int expected;
  u32 badSnapsAfter;
};

const UpCase kUp[] = {
    {"ThreeWeakSatellitesSwitchUp", 3, 2.0f, 3, 1, 1, true, 1, 1},
    {"AWeakSnapOutsideSingleTrackOnlyCounts", 3, 2.0f, 3, 1, 1, false, 0, 1},
    {"WiderWindowsNeverSwitchUp", 3, 2.0f, 3, 2, 1, true, 0, 0},
    {"TooFewTlmWordsStay", 3, 2.0f, 2, 1, 1, true, 0, 0},
    {"AStrongMeanStays", 3, 10.0f, 3, 1, 1, true, 0, 0},
    {"FourMeasuredStay", 4, 2.0f, 4, 1, 1, true, 0, 0},
    {"CoarseTrackingNeverSwitches", 3, 2.0f, 3, 1, 0, true, 0, 7},
};

void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

class SwitchUp : public ::testing::TestWithParam<UpCase> {};

TEST_P(SwitchUp, Decides) {
  const UpCase& c = GetParam();
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.halfRangesFactor = c.factor;
  d->trackMode.sensitivitySwitchAllowed = c.allowed;
  d->trackMode.badSnaps = 7 * (c.allowed == 0 ? 1 : 0);
  Aided(d, 6, c.withTlm);
  Measured(d, c.measured, c.snr);
  EXPECT_EQ(SwitchSensitivityCond(c.singleTrack ? kSingleTrack : nullptr, d, 0, 0), c.expected);
  EXPECT_EQ(d->trackMode.badSnaps, c.badSnapsAfter);
}

INSTANTIATE_TEST_SUITE_P(Adapt, SwitchUp, ::testing::ValuesIn(kUp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sensitivity, TheRoundTripSetsAndRestoresTheModeMembers) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  TQkTrackModeState& t = d->trackMode;
  t.sensitivitySwitchAllowed = 1;
  d->pending.aidingDisable = 0x2;
  d->config.aidingDisable = 0x2;
  d->config.trackingPeriod = 60;
  d->config.activateFilterLength[0] = 11;
  d->config.activateFilterLength[1] = 22;
  t.badSnaps = 1;
  t.veryWeakFailures = 3;
  EXPECT_EQ(SwitchSensitivityCheckDecision(nullptr, d, 0, 0), 1);

  ASSERT_EQ(SwitchSensitivity(kSingleTrack, d, 0), 0);
  EXPECT_EQ(t.sensitivityMode, kQkSensitivityUltraHigh);
  EXPECT_EQ(d->config.aidingDisable, 0x407u);
  EXPECT_EQ(d->config.trackingPeriod, 10);
  EXPECT_EQ(t.badSnaps, 0u);
  EXPECT_EQ(t.veryWeakFailures, 0);
  EXPECT_EQ(t.outputFilterCountdown, 22);
  EXPECT_EQ(SwitchSensitivityCheckDecision(nullptr, d, 0, 0), 0);
  EXPECT_EQ(UltraHighCond(nullptr, d, 0, 0), 1);

  // Back down: more than two satellites above 24 dB once the correction (+7 dB coherent at
  // 1280 ms) is added; two are not enough, nor are weak ones.
  Measured(d, 2, 30.0f, 1);
  d->rawResults.integrationMs = 1280;
  EXPECT_EQ(SwitchSensitivityCond(nullptr, d, 0, 0), 0);
  Measured(d, 4, 16.0f, 1);
  d->rawResults.integrationMs = 1280;
  EXPECT_EQ(SwitchSensitivityCond(nullptr, d, 0, 0), 0);
  Measured(d, 3, 18.0f, 1);
  d->rawResults.integrationMs = 1280;
  EXPECT_EQ(SwitchSensitivityCond(nullptr, d, 0, 0), 1);
  EXPECT_EQ(t.goodSnaps, 1u);

  t.outputFilterActive = 1;
  t.chosenSnapType = kQkTrackSnapVeryWeak;
  d->snapRequest.snapLength = 1280;
  d->snapRequest.detectorChannelCount = 3;
  d->snapRequest.channels[0] = {};
  d->snapRequest.channels[0].svid = 5;
  d->snapRequest.channels[0].rangeMigration = 300;
  d->snapRequest.channels[1].svid = 6;
  d->snapRequest.channels[1].rangeMigration = -157;
  d->snapRequest.channels[2].svid = 7;
  d->snapRequest.channels[2].rangeMigration = 0x7FFF;
  LogCapture log;
  ASSERT_EQ(SwitchSensitivity(nullptr, d, 0), 0);
  EXPECT_EQ(t.sensitivityMode, kQkSensitivityHigh);
  EXPECT_EQ(d->config.aidingDisable, 0x2u);
  EXPECT_EQ(t.outputFilterCountdown, 0);  // the active filter keeps its own count
  EXPECT_EQ(t.goodSnaps, 0u);
  EXPECT_EQ(d->snapRequest.requestedLength, 140);  // 157 ms rounded down to 20 ms steps
  EXPECT_EQ(d->rawResults.integrationMs, 140);
  EXPECT_EQ(log.Count("aM9,140"), 1u);
}

// In ultra-high sensitivity, widened code-phase windows switch back at once.
TEST(Sensitivity, WidenedWindowsSwitchBackAtOnce) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.sensitivityMode = kQkSensitivityUltraHigh;
  d->trackMode.halfRangesFactor = 2;
  Measured(d, 0, 0.0f);
  EXPECT_EQ(SwitchSensitivityCond(nullptr, d, 0, 0), 1);
}

TEST(Sensitivity, TheRedetectionLengthFollowsTheSlowestWindowMove) {
  TQkSnapRequest r{};
  EXPECT_EQ(SensitivityRedetectLength(&r), 500u);  // no channels
  r.detectorChannelCount = 2;
  r.channels[0].svid = 3;
  r.channels[0].rangeMigration = 0x7FFF;
  r.channels[1].svid = 4;
  r.channels[1].rangeMigration = 0x7FFF;
  EXPECT_EQ(SensitivityRedetectLength(&r), 500u);  // 512 rounded down
  r.channels[1].rangeMigration = -39;
  EXPECT_EQ(SensitivityRedetectLength(&r), 20u);
  r.channels[1].rangeMigration = 0;
  EXPECT_EQ(SensitivityRedetectLength(&r), 0u);
}

}  // namespace
