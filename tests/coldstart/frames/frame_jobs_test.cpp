// The subframe decoding jobs on strips carrying the simulated sky's navigation message: the
// ephemeris, TLM word, subframe bits and GPS week that reach the aiding data manager against
// the sky's broadcast ephemeris and encoded words, the frame-status masks after a parity
// error, an unhealthy satellite, strips without bits, and the week and HOW-window rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "coldstart/frame_jobs.h"
#include "common/gps_constants.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "dsp/math_init.h"
#include "engine/results_lists.h"
#include "position/first_fix_timing.h"
#include "frame_strips.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "records/strip_job_slot.h"
#include "support/broadcast_ephemeris.h"
#include "support/engine_context.h"
#include "tracking/bit_sync.h"

namespace {

constexpr int kPrn = navtest::kPrn;
constexpr u32 kBit = 1u << (kPrn - 1);
constexpr s32 kTimeSyncOffsetMs = 1000;  // the subframe snap's start inside a find-HOW strip


class FrameJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_EQ(QkMathInit(), 0);  // what the flow manager does at its start
    // The engine clock some years after the sky's week.
    TQkAgpsTime now{};
    QkTimeSet(&now, static_cast<u16>(navtest::kWeek + 300), 1000, 0);
    ASSERT_EQ(QkTimeSystemSet(&now, 1), 0);
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d_, kPrn, k, 1);
    d_->coldStart.frames.requiredCount = 3;
    pad_.assign(BitDetectMngMemSize() / 8 + 1, 0);
  }

  // Job type 8 or 12 on a strip of subframe index n (sow of that subframe from spec).
  int Run(int type, int n, framestrip::TSpec spec, u8 early = 6, u32 snapMs = 6220) {
    auto slot = std::make_unique<TQkStripJobSlot>();
    slot->job.type = static_cast<u8>(type);
    slot->svid = static_cast<u8>(spec.prn);
    slot->kind = static_cast<u8>(n);
    slot->earlyDetections = early;
    slot->dopplerOffset = static_cast<f32>(spec.dopplerHz);
    slot->snr = 15.0f;
    slot->range = 2.1e7f;
    // The snap starts just under 0.1 s before the subframe's TLM arrives.
    QkTimeSet(&slot->snapTime, static_cast<u16>(spec.week), static_cast<u32>(spec.sow - 1),
              920000000);
    const s32 offset = type == 12 ? kTimeSyncOffsetMs : 0;
    const s32 ms = static_cast<s32>(snapMs) + 200;
    framestrip::Fill(spec, ms, slot->strip.iq + 2 * offset);
    slot->msOffset = offset;
    slot->snapLength = snapMs;
    const u32 size = static_cast<u32>(pad_.size() * 8);
    const int rc = type == 12 ? HandleFrameInTimeSync(d_, &slot->job, pad_.data(), size)
                              : HandleFrame(d_, &slot->job, pad_.data(), size);
    EXPECT_EQ(d_->coldStart.frames.bitBuffer, nullptr) << "bit buffers held after the job";
    EXPECT_EQ(d_->coldStart.frames.softBuffer, nullptr);
    return rc;
  }
  static framestrip::TSpec Subframe(int index, const TSkyNavData* nav = nullptr) {
    framestrip::TSpec s;
    s.nav = nav;
    s.sow = navtest::kSow + 6 * index;
    s.seed = 10 + static_cast<unsigned>(index);
    return s;
  }
  template <typename T>
  const T* Store(u32 mask) {
    void* p = nullptr;
    EXPECT_EQ(AdmGetDataPtr(d_->adm, mask, &p), 0);
    return static_cast<const T*>(p);
  }
  // The ephemeris the aiding data manager holds for the satellite against the sky's
  // broadcast one, field by field to its LSB.
  void ExpectSkyEphemeris() {
    const TSkyEphemeris& e = navtest::NavData().eph[kPrn];
    const auto* set = Store<TQkEphemerisData>(kQkDataUpdatedEphemeris);
    ASSERT_NE(set, nullptr);
    broadcast::ExpectEphemeris(set->records[kPrn], e, kPrn, navtest::kWeek);
  }
  const TQkFrameStore& Frames() const { return d_->coldStart.frames; }
  bool InFrame(int k) const { return (Frames().frameMask[k] & kBit) != 0; }

  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
  std::vector<u64> pad_;
};

TEST_F(FrameJobsTest, SubframesOneToThreeGiveTheSkysEphemerisTlmBitsAndWeek) {
  // Subframes 2 and 3 from the find-HOW strip right after the time sync, subframe 1 from a
  // subframe snap.
  EXPECT_EQ(Run(12, 1, Subframe(1)), 0);
  EXPECT_EQ(Run(12, 2, Subframe(2)), 0);
  EXPECT_NE(Frames().timeSyncHowMask & kBit, 0u);
  EXPECT_EQ(Run(8, 0, Subframe(0)), 0);

  ExpectSkyEphemeris();

  // The TLM word as sent (d2..d30 in bits 28..0 of a word whose top three bits are set).
  const navtest::Words sf1 = navtest::Subframe(navtest::kSow);
  const auto* tlm = Store<TQkTlmData>(kQkDataUpdatedTlm);
  ASSERT_NE(tlm, nullptr);
  EXPECT_EQ(tlm->entries[kPrn - 1].satellite, kPrn);
  EXPECT_EQ(tlm->entries[kPrn - 1].word, 0xE0000000u | (sf1[0] & 0x1FFFFFFFu));

  // Words 3..10 of subframe 1 as sent, bit 8i + j of the 240 in bit j of byte i (the set
  // holds satellite s in slot s).
  const auto* bits = Store<TQkBitsData>(kQkDataUpdatedBits);
  ASSERT_NE(bits, nullptr);
  EXPECT_NE(bits->satelliteMask & kBit, 0u);
  std::vector<u8> sent;
  for (int w = 2; w < 10; ++w)
    for (int k = 29; k >= 0; --k) sent.push_back(static_cast<u8>((sf1[w] >> k) & 1u));
  for (int i = 0; i < 30; ++i) {
    u8 expected = 0;
    for (int j = 0; j < 8; ++j) expected |= static_cast<u8>(sent[8 * i + j] << j);
    EXPECT_EQ(bits->subframes[kPrn][0][i], expected) << "byte " << i;
  }

  // The satellite is synchronised, no longer requested, its slot released; the mode knows
  // its own week.
  EXPECT_NE(Frames().syncSatMask & kBit, 0u);
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(IsSatReq(d_, kPrn, k), 0) << k;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(InFrame(k)) << k;
  EXPECT_EQ(Frames().downloadedCount, 1);
  EXPECT_EQ(d_->coldStart.ownWeek, 1);
  EXPECT_EQ(d_->coldStart.syncTime.week, navtest::kWeek);
  for (const TQkDecodingSlot& s : d_->decodingSlots) EXPECT_NE(s.ephemeris.satellite, kPrn);
}

// Subframes 1, 2 and 3 all from subframe snaps (job 8): the snap of subframe 1 starts just
// before its TLM, those of subframes 2 and 3 start 1.22 s later, with the HOW (and the TLM)
// before the strip. The TLM of subframe 1 begins at differential bit 3; or at 33, a HOW the
// repeated-HOW search no longer takes, so that every merge starts from its default position
// one word early (these snaps are taken 600 ms longer, so that they hold their subframes,
// and the later subframes come first, before any HOW is known).
TEST_F(FrameJobsTest, SubframeSnapsAloneGiveTheSkysEphemeris) {
  constexpr int kLaterSnapBits = 61;  // later snaps start this many bits further on
  struct TCase {
    int lead;  // bits before subframe 1's TLM
    u32 extraMs;
    int order[3];
  };
  for (const TCase& c : {TCase{5, 0, {0, 1, 2}}, TCase{35, 600, {1, 2, 0}}}) {
    SCOPED_TRACE(c.lead);
    SetUp();
    for (const int n : c.order) {
      framestrip::TSpec spec = Subframe(n);
      spec.leadBits = n == 0 ? c.lead : c.lead - kLaterSnapBits;
      const int rc = Run(8, n, spec, 6, (n == 0 ? 6220 : 5020) + c.extraMs);
      EXPECT_TRUE(InFrame(n)) << n << " " << rc;
      EXPECT_NE(Frames().howFoundMask & kBit, 0u) << n;
      EXPECT_EQ(Frames().howOffset[kPrn - 1], c.lead - 2) << n;  // the TLM's differential bit
    }
    EXPECT_EQ(Frames().downloadedCount, 1);
    EXPECT_NE(Frames().syncSatMask & kBit, 0u);
    ExpectSkyEphemeris();
  }
}

TEST_F(FrameJobsTest, ParityErrorInSubframeTwoLeavesItMissingAndStoresNothing) {
  framestrip::TSpec bad = Subframe(1);
  bad.flipBit = 5 * 30 + 12;  // inside word 6 of subframe 2
  EXPECT_EQ(Run(12, 0, Subframe(0)), 0);
  EXPECT_EQ(Run(12, 2, Subframe(2)), 0);
  EXPECT_EQ(Run(12, 1, bad), 0);
  EXPECT_TRUE(InFrame(0));
  EXPECT_FALSE(InFrame(1));
  EXPECT_TRUE(InFrame(2));
  EXPECT_EQ(Frames().downloadedCount, 0);
  const auto* set = Store<TQkEphemerisData>(kQkDataUpdatedEphemeris);
  ASSERT_NE(set, nullptr);
  EXPECT_NE(set->records[kPrn].satellite, kPrn);
}

TEST_F(FrameJobsTest, UnhealthySatelliteIsNotSynchronisedAndRaisesTheRequiredCount) {
  auto nav = std::make_unique<TSkyNavData>(navtest::NavData());
  nav->eph[kPrn].health = 1;
  EXPECT_EQ(Run(12, 1, Subframe(1, nav.get())), 0);
  EXPECT_EQ(Run(12, 2, Subframe(2, nav.get())), 0);
  EXPECT_EQ(Run(8, 0, Subframe(0, nav.get())), 0);
  EXPECT_EQ(Frames().downloadedCount, 1);
  EXPECT_EQ(Frames().syncSatMask & kBit, 0u);
  EXPECT_EQ(Frames().requiredCount, 4);
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(IsSatReq(d_, kPrn, k), 0) << k;
  EXPECT_EQ(d_->coldStart.ownWeek, 0);
}

TEST_F(FrameJobsTest, StripsWithoutUsableBitsEndTheJobWithNothingStored) {
  struct TCase {
    const char* name;
    double cn0;
    u8 early;
    int leadBits;
    bool record;  // a bit-sync record is made
  };
  const TCase cases[] = {
      {"two early detections and no record: no detection at all", 45.0, 2, 5, false},
      {"the satellite lost: noise only", -1000.0, 6, 5, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    framestrip::TSpec s = Subframe(0);
    s.cn0 = c.cn0;
    s.leadBits = c.leadBits;
    Run(8, 0, s, c.early);
    EXPECT_EQ((Frames().bitSyncMask & kBit) != 0, c.record);
    EXPECT_EQ(Frames().howFoundMask & kBit, 0u);
    EXPECT_FALSE(InFrame(0));
    EXPECT_EQ(Frames().downloadedCount, 0);
  }
}

TEST(FrameWeek, FullWeekNearestTheEngineClockNeverBelowTheFloor) {
  struct TCase {
    u16 received, reference, full;
  };
  const TCase cases[] = {
      {142, 2190, 2190}, {142, 2490, 2190}, {142, 1900, 2190},  // 1166 lies below the floor
      {930, 1954, 1954}, {930, 2600, 2978}, {930, 0, 1954},
      {1023, 2048, 2047}, {0, 2048, 2048},  {1023, 3072, 3071},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(QkFrameFullWeek(c.received, c.reference), c.full)
        << c.received << " near " << c.reference;
  }
}

TEST(FrameHowWindow, HowOffsetOnlyInsideTheWindow) {
  struct TCase {
    float m;
    bool taken;
    s16 offset;
  };
  const TCase cases[] = {{700.0f, true, 4},  {660.0f, false, 0}, {660.5f, true, 2},
                         {759.9f, true, 6},  {760.0f, false, 0}, {-700.0f, false, 0}};
  for (const TCase& c : cases) {
    s16 h = 0;
    EXPECT_EQ(HowCorrelationBitOffset(c.m, &h), c.taken) << c.m;
    if (c.taken) {
      EXPECT_EQ(h, c.offset) << c.m;
    }
  }
}

TEST_F(FrameJobsTest, BitBufferFreeReportsWhenNothingIsHeld) {
  EXPECT_EQ(HandleFrameMemoryFree(d_), -11);
  HandleFrameMemoryAllocate(d_, kQkFrameBitsJob8);
  EXPECT_EQ(Frames().bitBufferSize, 360u);
  EXPECT_EQ(HandleFrameMemoryFree(d_), 0);
  EXPECT_EQ(Frames().bitBuffer, nullptr);
}

}  // namespace

namespace {

// The range time (ms) the first fix makes of the satellite's initial-position entry, with the
// expected edges the frame jobs recorded, less the TLM's place in the strip (the strip's known
// first bit edge plus its lead bits): the same for every edge, whole bits included. The
// measurement's code phase is the edge's sub-millisecond part, as a code epoch starts each bit.
double RangeLessTlm(const TQkFrameStore& f, const framestrip::TSpec& spec) {
  TQkInitialPosList list = f.initialPos;
  list.mode = kQkInitialPosOneFrame;
  float expected[33] = {};
  std::memcpy(expected, f.expectedMs, 32 * sizeof(float));
  TQkRawResults raw{};
  raw.count = 1;
  TQkSatMeasurement& m = raw.measurements[0];
  m.svid = static_cast<u8>(spec.prn);
  m.snr = 15.0f;
  m.codePhase = static_cast<f32>(std::fmod(spec.edgeMs, 1.0) * kQkCaCodeLength);
  for (TQkInitialPosEntry& e : list.entries) {
    if (e.svid == spec.prn) e.frames[0].codePhase = m.codePhase;
  }
  auto table = std::make_unique<TQkFirstFixTimingTable>();
  double ranges[33] = {};
  TQkAgpsTime reference{};
  u32 unresolved = 0;
  EXPECT_EQ(PrepareNavInitialFix(&list, table.get(), expected, ranges, &reference, &raw, &unresolved), 0);
  if (table->rowCount != 1 || table->rows[0].valid == 0) {
    ADD_FAILURE() << "no usable timing row (unresolved " << unresolved << ")";
    return NAN;
  }
  return ranges[0] / kQkSpeedOfLight * 1000.0 - (spec.edgeMs + 20.0 * (spec.leadBits - 1));
}

}  // namespace

// The bit edge of a strip anywhere in its bit, up to a hair before the next edge (an edge of
// 19.5 ms or more was rounded to 0, and every bit, the HOW among them, then counted one late:
// the first position saw the satellite 20 ms far off and never converged). Then subframe snaps
// whose edge crossed the end of the bit since the time sync: the HOW found then still gives
// the satellite's range (the bit crossed was once counted both in the entry and by the fix,
// and the satellite came out 20 ms off).
TEST_F(FrameJobsTest, FirstPositionTimingHoldsForEveryBitEdge) {
  double reference = NAN;
  for (double edge : {7.3, 0.3, 19.45, 19.55, 19.9}) {
    SCOPED_TRACE(testing::Message() << "edge " << edge << " ms");
    SetUp();
    framestrip::TSpec sync = Subframe(1);
    sync.edgeMs = edge;
    ASSERT_EQ(Run(12, 1, sync), 0);
    const double timing = RangeLessTlm(Frames(), sync);
    if (std::isnan(reference)) reference = timing;
    EXPECT_NEAR(timing, reference, 0.01) << "time sync";
  }
  // Edge moved across the bit's end between the time sync and the subframe snap, each way.
  for (const auto& [atSync, later] : {std::pair{0.2, 19.8}, std::pair{19.8, 0.2}}) {
    SCOPED_TRACE(testing::Message() << "edge " << atSync << " -> " << later << " ms");
    SetUp();
    framestrip::TSpec sync = Subframe(1);
    sync.edgeMs = atSync;
    ASSERT_EQ(Run(12, 1, sync), 0);
    framestrip::TSpec next = Subframe(2);
    next.edgeMs = later;
    // The same 6-s grid point: the TLM keeps its place but for the edge's drift.
    next.leadBits = sync.leadBits + (later > atSync ? -1 : 1);
    Run(8, 2, next);
    EXPECT_NEAR(RangeLessTlm(Frames(), next), reference, 0.01) << "subframe snap";
  }
}
