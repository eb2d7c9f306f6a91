// Wipe-off bit choice against the IS-GPS-200 subframe timing (a subframe is 6 s; subframes
// 1-3, the ephemeris, are the first 18 s of the 30-s frame; the HOW follows the TLM word
// 600 ms into the subframe), the coherence of a channel, the half-ranges factor and the
// elevation filter of a snap's measurements.
#include <gtest/gtest.h>

#include <memory>

#include "common/result_codes.h"
#include "records/agps_data.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/track_filters.h"

namespace {

std::unique_ptr<TQkAgpsData> Context() {
  auto d = std::make_unique<TQkAgpsData>();
  d->snapRequest.snapLength = 512;
  return d;
}

TEST(DataBits, TypeFollowsTheSubframeTiming) {
  auto d = Context();
  struct Case {
    u32 seconds, ms, snapMs;
    u32 type;
  } cases[] = {
      {600, 700, 512, 1},    // a subframe start, the HOW ahead
      {600, 677, 512, 0},    // before the HOW window
      {600, 901, 512, 0},    // past it
      {607, 250, 512, 0},    // second 7 of the frame: the subframe 2 edge is too close
      {607, 300, 512, 4},    // subframe 2 (ephemeris)
      {619, 300, 512, 0},    // second 19: subframe 4
      {612, 300, 512, 0},    // a subframe start outside the HOW window
      {613, 100, 512, 0},
      {614, 100, 512, 4},
      {607, 300, 64, 0},     // shorter than a coherent integration
  };
  for (const Case& c : cases) {
    d->snapRequest.snapLength = c.snapMs;
    ASSERT_EQ(DataBitsType(d.get(), 2190, c.seconds, c.ms * 1000000), 0);
    EXPECT_EQ(d->trackMode.dataBitsType, c.type) << c.seconds << " " << c.ms;
  }
  // Coarse tracking has no trusted time for wipe-off.
  d->snapRequest.snapLength = 512;
  d->fmState = kQkFmStateCoarseTimeTracking;
  DataBitsType(d.get(), 2190, 600, 700000000);
  EXPECT_EQ(d->trackMode.dataBitsType, 0u);
  // Ultra-high sensitivity's 1280-ms snap on the 6-s grid carries TLM and HOW.
  d->fmState = 0;
  d->trackMode.sensitivityMode = 1;
  d->snapRequest.gridPeriod = 60;
  d->snapRequest.snapLength = 1280;
  DataBitsType(d.get(), 2190, 601, 0);
  EXPECT_EQ(d->trackMode.dataBitsType, 2u);
}

TEST(DataBits, SubframeStartWindowAndCoherence) {
  const struct {
    u32 seconds, ns;
    int expected;
  } cases[] = {{600, 678000000, 1}, {600, 681999999, 1}, {600, 677999999, 0},
               {600, 682000000, 0}, {601, 679000000, 0}};
  for (const auto& c : cases) {
    const TQkAgpsTime t{2190, 0, c.seconds, c.ns};
    EXPECT_EQ(isHaveDataBits(&t), c.expected) << c.seconds << " " << c.ns;
  }
  EXPECT_EQ(isHaveDataBits(nullptr), 0);

  auto d = Context();
  TQkSnapChannel& c = d->snapRequest.channels[2];
  c.svid = 7;
  c.dataBitCount = 10;
  d->trackMode.dataBitsType = 1;
  EXPECT_EQ(isCoherentIntegration(d.get(), 2, 0, 0), 0);  // 10 bits are too few
  c.dataBitCount = 22;
  EXPECT_EQ(isCoherentIntegration(d.get(), 2, 1u << 6, 0), 1);  // HOW bits: masks do not apply
  d->trackMode.dataBitsType = 4;
  EXPECT_EQ(isCoherentIntegration(d.get(), 2, 0, 0), 1);
  EXPECT_EQ(isCoherentIntegration(d.get(), 2, 1u << 6, 0), 0);
  EXPECT_EQ(isCoherentIntegration(d.get(), 2, 0, 1u << 6), 0);
  EXPECT_EQ(isCoherentIntegration(d.get(), 16, 0, 0), 0);
}

TEST(HalfRanges, FewAidedSatellitesForceTwoWindows) {
  auto d = Context();
  TQkAidingList& list = d->snapRequest.aiding;
  auto fill = [&](int aided, int almanacOnly) {
    list = TQkAidingList{};
    for (int i = 0; i < aided; ++i) list.entries[list.count++] = {s8(i + 1), 0, 0x01, 0, 2e7f, 1000, 0};
    for (int i = 0; i < almanacOnly; ++i) list.entries[list.count++] = {s8(i + 20), 0, 0x08, 0, 2e7f, 1000, 0};
  };
  TQkTrackModeState& t = d->trackMode;
  t.halfRangesFactor = 1;
  fill(3, 4);  // almanac-only entries do not count
  UpdateHalfRangesFactor(d.get());
  EXPECT_EQ(t.halfRangesFactor, 2);
  EXPECT_EQ(t.halfRangesForced, 1);
  fill(4, 0);
  UpdateHalfRangesFactor(d.get());
  EXPECT_EQ(t.halfRangesFactor, 1);
  EXPECT_EQ(t.halfRangesForced, 0);
  // An NCFIX snap never forces; a factor already above 2 is left alone.
  fill(2, 0);
  t.chosenSnapType = 4;
  UpdateHalfRangesFactor(d.get());
  EXPECT_EQ(t.halfRangesFactor, 1);
  t.chosenSnapType = 0;
  t.halfRangesFactor = 3;
  UpdateHalfRangesFactor(d.get());
  EXPECT_EQ(t.halfRangesFactor, 3);
  EXPECT_EQ(t.halfRangesForced, 0);
}

// Measurements of satellites at or below the elevation limit leave the list, but at least six
// stay (the lowest go first); the download measurements after the list follow it down.
TEST(ElevationFilter, KeepsSixAndMovesTheExtrasDown) {
  auto d = Context();
  d->config.elevationLimit = 10.0 * 3.141592653589793 / 180.0;
  const u16 limit = static_cast<u16>(10.0 / 90.0 * 65535);
  TQkAidingList& list = d->snapRequest.aiding;
  TQkRawResults& raw = d->rawResults;
  const struct {
    s8 svid;
    u16 elevation;
  } sats[] = {{1, 40000}, {2, u16(limit - 100)}, {3, 30000}, {4, u16(limit - 3000)},
              {5, 20000}, {6, u16(limit - 2000)}, {7, 50000}, {8, u16(limit - 10)}};
  for (const auto& s : sats) {
    list.entries[list.count++] = {s.svid, 0, 1, 0, 2e7f, s.elevation, 0};
    raw.measurements[raw.count++].svid = s.svid;
  }
  raw.measurements[8].svid = 30;  // a download measurement after the list
  raw.unaidedCount = 1;
  EXPECT_EQ(FilterByElevationCond(nullptr, d.get(), 0, 0), 1);
  EXPECT_EQ(FilterByElevation(nullptr, d.get(), 5), 5);
  EXPECT_EQ(raw.count, 6);
  EXPECT_EQ(d->trackMode.removedCount, 2);
  EXPECT_EQ(d->trackMode.removed[0].svid, 4);
  EXPECT_EQ(d->trackMode.removed[1].svid, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(raw.measurements[i].svid, 4);
    EXPECT_NE(raw.measurements[i].svid, 6);
    EXPECT_NE(raw.measurements[i].svid, 0);
  }
  EXPECT_EQ(raw.measurements[6].svid, 30);
  EXPECT_EQ(raw.measurements[8].svid, 0);
  // Six left: nothing more goes.
  EXPECT_EQ(FilterByElevationCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(FilterByElevation(nullptr, d.get(), 0), 0);
  EXPECT_EQ(raw.count, 6);
  d->abort = 1;
  EXPECT_EQ(FilterByElevation(nullptr, d.get(), 0), -22);
  EXPECT_EQ(FilterByElevation(nullptr, nullptr, 0), -1);
}

// An aiding list longer than the side list: at most 16 candidates are looked at, never more.
TEST(ElevationFilter, LongListsStayInsideTheSideList) {
  auto d = Context();
  TQkAidingList& list = d->snapRequest.aiding;
  TQkRawResults& raw = d->rawResults;
  d->config.elevationLimit = 0.5;
  for (int i = 0; i < 33; ++i) {
    list.entries[list.count++] = {s8(i % 32 + 1), 0, 1, 0, 2e7f, 100, 0};
    if (i < 32) raw.measurements[raw.count++].svid = s8(i + 1);
  }
  EXPECT_EQ(FilterByElevation(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->trackMode.removedCount, 16);
  EXPECT_EQ(raw.count, 16);
}

}  // namespace
