// The time candidates' bit stores: which gate of a correlation block a channel keeps, where in
// the store it lands, and the refusals (missing store, gate outside the window, overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coldstart/earlier_time_sync.h"
#include "coldstart/modes.h"
#include "common/result_codes.h"
#include "engine/mode_tables.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "tracking/strip_cut.h"
#include "support/log_capture.h"

namespace {

constexpr u32 kGates = 10;

// A block of rows x gates x channels s16 values; the value tells channel, gate and row.
std::vector<u8> MakeBlock(u32 rows, u32 channels) {
  std::vector<u8> b(2u * rows * kGates * channels);
  for (u32 r = 0; r < rows; ++r) {
    for (u32 c = 0; c < channels; ++c) {
      for (u32 g = 0; g < kGates; ++g) {
        const s16 v = static_cast<s16>(r * 256 + c * kGates + g);
        std::memcpy(&b[2 * ((r * channels + c) * kGates + g)], &v, 2);
      }
    }
  }
  return b;
}

struct SaveBitsTest : ::testing::Test {
  std::unique_ptr<TQkAgpsData> d = std::make_unique<TQkAgpsData>();
  void Setup(u32 channels, u32 msPerSample) {
    TQkSnapRequest& r = d->snapRequest;
    r.channelCount = static_cast<u16>(channels);
    r.sampleRate = static_cast<u16>(kGates | (msPerSample << 8));
    for (u32 c = 0; c < channels; ++c) {
      r.channels[c].svid = static_cast<u8>(c + 3);
      r.channels[c].codePhase = 100.0;
      r.channels[c].doppler = 1000.0f;
    }
    ASSERT_EQ(QkEarlierBitStoresAttach(d.get()), 0);
  }
  void Measure(u32 channel, float codePhase, u16 status = kQkMeasGood) {
    TQkRawResults& raw = d->rawResults;
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.svid = static_cast<s8>(channel + 3);
    m.codePhase = codePhase;
    m.doppler = 1250.5f;
    m.status = status;
  }
  s16 Stored(u32 store, u32 k) const { return d->coldStart.earlier.bitStore[store][k]; }
};

TEST_F(SaveBitsTest, KeepsTheGateNearestTheMeasuredCodePhase) {
  struct Case {
    double start;
    float measured;
    int rc;
    int gate;  // -1: nothing kept
  };
  // Gates are half chips back from the window's last gate; the code wraps at 1023 chips.
  const Case cases[] = {
      {100.0, 97.5f, 0, 5},    // 2.5 chips
      {100.0, 98.8f, 0, 2},    // 1.2 chips: 2.4 gates rounds to 2
      {100.0, 98.7f, 0, 3},    // 1.3 chips: 2.6 gates rounds to 3
      {100.0, 100.0f, 0, 0},
      {1.0, 1021.0f, 0, 6},    // across the wrap: 3 chips
      {100.0, 95.5f, 0, 9},    // the window's first gate
      {100.0, 95.0f, EQkOutOfBounds, -1},  // gate 10 of 10 would read the next channel
      {-2000.0, 0.0f, EQkOutOfBounds, -1}, // negative gate
  };
  for (const Case& c : cases) {
    d = std::make_unique<TQkAgpsData>();
    Setup(3, 1);
    d->snapRequest.channels[1].codePhase = c.start;
    Measure(1, c.measured);
    const std::vector<u8> block = MakeBlock(1024, 3);
    EXPECT_EQ(SaveBits(d.get(), 0, block.data()), c.rc) << c.start << " " << c.measured;
    const TQkTimeCandidate& t = d->coldStart.tow.candidates[1];
    if (c.gate < 0) {
      EXPECT_EQ(t.blocks, 0);
      EXPECT_EQ(Stored(1, 0), 0);
      continue;
    }
    EXPECT_EQ(t.svid, 4);
    EXPECT_EQ(t.blocks, 1);
    EXPECT_FLOAT_EQ(t.dopplerOffset, 250.5f);
    EXPECT_FLOAT_EQ(d->coldStart.earlier.dopplerOffset[3], 250.5f);
    for (u32 k : {0u, 1u, 500u, 1023u}) {
      EXPECT_EQ(Stored(1, k), static_cast<s16>(k * 256 + 1 * kGates + c.gate)) << k;
    }
  }
}

TEST_F(SaveBitsTest, BlocksFollowEachOtherAndTheNoiseChannelIsNotKept) {
  Setup(3, 2);
  Measure(0, 99.0f);  // gate 2
  Measure(2, 99.0f);  // the last channel is the noise channel
  const std::vector<u8> block = MakeBlock(512, 3);
  ASSERT_EQ(SaveBits(d.get(), 0, block.data()), 0);
  ASSERT_EQ(SaveBits(d.get(), 1, block.data()), 0);
  EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 2);
  EXPECT_EQ(d->coldStart.tow.candidates[2].blocks, 0);
  // 512 samples a block at 2 ms per output sample: block 1 starts at 512.
  EXPECT_EQ(Stored(0, 511), static_cast<s16>(511 * 256 + 2));
  EXPECT_EQ(Stored(0, 512), static_cast<s16>(0 * 256 + 2));
  EXPECT_EQ(Stored(0, 1023), static_cast<s16>(511 * 256 + 2));
  EXPECT_EQ(Stored(2, 0), 0);
  // A store that missed a block is left alone (logged), the others go on.
  LogCapture log;
  d->coldStart.tow.candidates[0].blocks = 1;
  Measure(1, 99.0f);
  EXPECT_EQ(SaveBits(d.get(), 2, block.data()), 0);
  EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 1);
  EXPECT_EQ(d->coldStart.tow.candidates[1].blocks, 0);  // store 1 holds 0 blocks, not 2
  EXPECT_EQ(log.Count("aLe"), 2u);
}

TEST_F(SaveBitsTest, RefusalsLeaveTheStoreUntouched) {
  const std::vector<u8> block = MakeBlock(1024, 2);
  {  // a missing store
    Setup(2, 1);
    Measure(0, 99.0f);
    d->coldStart.earlier.bitStore[0] = nullptr;
    LogCapture log;
    EXPECT_EQ(SaveBits(d.get(), 0, block.data()), EQkNullPointer);
    EXPECT_EQ(log.Count("c32"), 1u);
    EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 0);
    EXPECT_EQ(d->coldStart.earlier.bitStoreSamples[0][0], 0);
  }
  {  // the store holds 26 blocks of 1024: block 25 fills it, block 26 would overrun
    d = std::make_unique<TQkAgpsData>();
    Setup(2, 1);
    Measure(0, 99.0f);
    d->coldStart.tow.candidates[0].blocks = 25;
    ASSERT_EQ(SaveBits(d.get(), 25, block.data()), 0);
    EXPECT_EQ(Stored(0, kQkBitStoreSamples - 1), static_cast<s16>(1023 * 256 + 2));
    LogCapture log;
    EXPECT_EQ(SaveBits(d.get(), 26, block.data()), EQkOutOfBounds);
    EXPECT_EQ(log.Count("c31"), 1u);
    EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 26);
  }
  {  // a weak detection or fewer than two channels: nothing
    d = std::make_unique<TQkAgpsData>();
    Setup(2, 1);
    Measure(0, 99.0f, kQkMeasWeak);
    EXPECT_EQ(SaveBits(d.get(), 0, block.data()), 0);
    EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 0);
    d->rawResults.measurements[0].status = kQkMeasGood;
    d->snapRequest.channelCount = 1;
    EXPECT_EQ(SaveBits(d.get(), 0, block.data()), 0);
    EXPECT_EQ(d->coldStart.tow.candidates[0].blocks, 0);
  }
}

TEST_F(SaveBitsTest, TheModeTableHookProvidesTheStores) {
  ASSERT_EQ(QkColdStartModesInstall(), 0);
  ASSERT_NE(QkFmColdStartModes()->saveBits, nullptr);
  TQkSnapRequest& r = d->snapRequest;
  r.channelCount = 2;
  r.sampleRate = static_cast<u16>(kGates | (1 << 8));
  r.channels[0].svid = 7;
  r.channels[0].codePhase = 100.0;
  TQkSatMeasurement& m = d->rawResults.measurements[d->rawResults.count++];
  m.svid = 7;
  m.codePhase = 99.0f;
  const std::vector<u8> block = MakeBlock(1024, 2);
  EXPECT_EQ(QkFmColdStartModes()->saveBits(d.get(), 0, block.data()), 0);
  EXPECT_EQ(d->coldStart.tow.candidates[0].svid, 7);
  EXPECT_EQ(Stored(0, 3), static_cast<s16>(3 * 256 + 2));
}

}  // namespace

namespace {

// A strip cut that has nothing to follow (no detection, no last detection) takes the block
// from the bit store of the candidate that holds the satellite.
TEST(SaveBitsEnvelopeTest, AFailedCutFallsBackOnTheBitStore) {
  auto d = std::make_unique<TQkAgpsData>();
  std::vector<u8> pad(kQkCutStripMemSize);
  d->workPad = pad.data();
  d->workPadSize = static_cast<u32>(pad.size());
  ASSERT_EQ(QkEarlierBitStoresAttach(d.get()), 0);
  TQkSnapRequest& r = d->snapRequest;
  r.channelCount = 2;
  r.sampleRate = static_cast<u16>(kGates | (1 << 8));
  r.channels[0].svid = 5;
  r.channels[0].exponent1 = 2;
  r.channels[1].svid = 30;
  r.channels[1].exponent1 = 5;  // the noise channel is not cut
  const std::vector<u8> block = MakeBlock(1024, 2);
  d->coldStart.earlier.blockPointer = block.data();
  d->coldStart.tow.candidates[0].svid = 5;
  for (u32 k = 0; k < 1024; ++k) d->coldStart.earlier.bitStoreSamples[0][k] = static_cast<s16>(k + 1);
  EXPECT_LT(SaveBitsEnvelope(nullptr, d.get(), 0), 0) << "the cut itself failed";
  const TQkStripJobSlot* slot = nullptr;
  for (const TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    if (s.svid == 5) slot = &s;
    EXPECT_NE(s.svid, 30);
  }
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->blockCount, 1);
  EXPECT_EQ(slot->strip.gates[0], 1);
  EXPECT_EQ(slot->strip.gates[1023], 1024);
}

}  // namespace
