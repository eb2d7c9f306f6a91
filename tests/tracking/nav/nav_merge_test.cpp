// Subframe merging against the sky's encoder: noisy receptions of subframes 1-3 merge into the
// broadcast ephemeris (checked field by field against the sky's values through the engine's
// orbit conversion), issue-of-data changes restart, failed merges reset, bad input is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "nav_fixture.h"
#include "position/sat_orbit.h"
#include "support/log_capture.h"
#include "tracking/nav_merge.h"

namespace {

using navtest::Diff;

constexpr TQkDecodeLimits kLimits = kQkDecodeLimitsDefault;
constexpr int kLead = 40;
constexpr u16 kHow = kLead + 30;

struct TMergeFixture {
  std::unique_ptr<TQkNavBitBuffer[]> buffers{new TQkNavBitBuffer[kQkMergeBuffers]};
  std::unique_ptr<TQkSubframeMergeRecord> merge = std::make_unique<TQkSubframeMergeRecord>();
  TQkEphemerisRecord eph{};
  u8 pending = 0, reset = 0;
  u16 how = kHow;

  TMergeFixture() {
    std::memset(merge.get(), 0, sizeof *merge);
    merge->iode = -1;
    eph.satellite = navtest::kPrn;  // the caller's byte
  }
  int Receive(const std::vector<u8>& d, const std::vector<u8>& q, int subframe, s32 range = 0,
              int maxReceptions = 10) {
    how = kHow;
    return MergePageBitsManager(buffers.get(), kQkMergeBuffers * sizeof(TQkNavBitBuffer),
                                merge.get(), &eph, &kLimits, d.data(), q.data(), &how, range,
                                static_cast<s32>(d.size()), navtest::kPrn, maxReceptions,
                                subframe, &pending, &reset);
  }
};

// Subframe 1 + s at kSow of `data` with `errors` flipped data bits (quality 10, others 40).
void Reception(const TSkyNavData* data, int s, int errors, std::mt19937* rng, std::vector<u8>* d,
               std::vector<u8>* q, u8 firstBit = 0) {
  std::vector<u8> bits(kLead, 0);
  bits[0] = firstBit;  // 1: the integrated stream comes out inverted
  for (int k = 0; k < 2; ++k) {
    navtest::Words w{};
    ASSERT_EQ(SkyNavSubframe(data, navtest::kPrn, navtest::kWeek, navtest::kSow + 6 * s + 6 * k, w.data()), 0);
    navtest::AppendBits(w, &bits);
  }
  navtest::AddErrors(&bits, q, kHow + 30, kHow + 270, errors, 10, 40, rng);
  *d = Diff(bits);
}

// Field by field within the IS-GPS-200 scale factor of each (Table 20-III), after the engine's
// own conversion of the raw record.
void ExpectEphemeris(const TQkEphemerisRecord& raw, const TSkyEphemeris& e) {
  TQkEphemerisConverted c{};
  ASSERT_EQ(QkTrackingConvertEphemeris(&raw, &c), 0);
  const double pi = 3.1415926535898;
  auto near = [](double got, double want, double lsb, const char* name) {
    EXPECT_LE(std::fabs(got - want), lsb * 0.5 + 1e-12 * std::fabs(want)) << name;
  };
  EXPECT_EQ(raw.satellite, navtest::kPrn);
  EXPECT_EQ(c.iode, static_cast<int>(e.iode));
  EXPECT_EQ(c.week, e.week % 1024);
  EXPECT_EQ(c.health, e.health);
  near(c.t_oe, e.toe, 16, "t_oe");
  near(c.t_oc, SkyTimeSecondsOfWeek(e.toc), 16, "t_oc");
  near(c.C_rc, e.crc, std::ldexp(1, -5), "C_rc");
  near(c.C_rs, e.crs, std::ldexp(1, -5), "C_rs");
  near(c.C_ic, e.cic, std::ldexp(1, -29), "C_ic");
  near(c.C_is, e.cis, std::ldexp(1, -29), "C_is");
  near(c.C_uc, e.cuc, std::ldexp(1, -29), "C_uc");
  near(c.C_us, e.cus, std::ldexp(1, -29), "C_us");
  near(c.e, e.e, std::ldexp(1, -33), "e");
  near(c.sqrtA, e.sqrtA, std::ldexp(1, -19), "sqrtA");
  near(c.M0, e.m0, std::ldexp(pi, -31), "M0");
  near(c.deltaN, e.deltaN, std::ldexp(pi, -43), "deltaN");
  near(c.OMEGA0, e.omega0, std::ldexp(pi, -31), "OMEGA0");
  near(c.OMEGAdot, e.omegaDot, std::ldexp(pi, -43), "OMEGAdot");
  near(c.i0, e.i0, std::ldexp(pi, -31), "i0");
  near(c.IDOT, e.idot, std::ldexp(pi, -43), "IDOT");
  near(c.omega, e.omega, std::ldexp(pi, -31), "omega");
  near(c.T_GD, e.tgd, std::ldexp(1, -31), "T_GD");
  near(c.a_f0, e.af0, std::ldexp(1, -31), "a_f0");
  near(c.a_f1, e.af1, std::ldexp(1, -43), "a_f1");
  near(c.a_f2, e.af2, std::ldexp(1, -55), "a_f2");
}

// Four receptions of each subframe, every one with its own bit errors: none decodes alone, the
// merge gives the broadcast ephemeris. Over a table of seeds: a bit that is wrong in every
// reception cannot be mended, so nine of ten seeds must complete, and none may complete wrong.
TEST(NavMerge, NoisyReceptionsMergeIntoTheBroadcastEphemeris) {
  const TSkyNavData& data = navtest::NavData();
  int complete = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    TMergeFixture f;
    for (int round = 0; round < 4; ++round) {
      for (int s = 0; s < 3; ++s) {
        std::vector<u8> d, q;
        Reception(&data, s, 6, &rng, &d, &q);
        ASSERT_EQ(f.Receive(d, q, s), 0) << seed << " " << round << " " << s;
        EXPECT_EQ(f.reset, 0);
        EXPECT_EQ(f.how, kHow);
      }
      if (round == 0) {
        EXPECT_EQ(f.pending, 7) << "a noisy reception decoded alone";
      }
    }
    if (f.pending != 0) continue;
    ++complete;
    ExpectEphemeris(f.eph, data.eph[navtest::kPrn]);
  }
  EXPECT_GE(complete, 9);
}

// A clean reception one bit later than announced, in the inverted polarity, is found with a
// search range and the HOW offset corrected.
TEST(NavMerge, AlignmentCorrectsTheHowOffset) {
  std::mt19937 rng(3);
  TMergeFixture f;
  for (int s = 0; s < 3; ++s) {
    std::vector<u8> d, q;
    Reception(&navtest::NavData(), s, 0, &rng, &d, &q, 1);
    d.insert(d.begin(), 0);
    q.insert(q.begin(), 40);
    EXPECT_EQ(f.Receive(d, q, s, 2), 0);
    EXPECT_EQ(f.how, kHow + 1);
  }
  EXPECT_EQ(f.pending, 0);
  ExpectEphemeris(f.eph, navtest::NavData().eph[navtest::kPrn]);
}

// A new issue of data restarts the merge; a subframe whose IODE is the complement of the
// others' passes the word check but not the final consistency check.
TEST(NavMerge, IssueOfDataChanges) {
  LogCapture log;
  std::mt19937 rng(5);
  auto next = std::make_unique<TSkyNavData>(navtest::NavData());
  TSkyEphemeris& e = next->eph[navtest::kPrn];
  e.iode = static_cast<double>((static_cast<int>(e.iode) + 7) & 0xFF);
  e.iodc = e.iode;
  e.crs += 1.0;
  TMergeFixture f;
  for (int s = 0; s < 3; ++s) {
    std::vector<u8> d, q;
    Reception(&navtest::NavData(), s, 0, &rng, &d, &q);
    ASSERT_EQ(f.Receive(d, q, s), 0);
  }
  ASSERT_EQ(f.pending, 0);
  std::vector<u8> d, q;
  Reception(next.get(), 1, 0, &rng, &d, &q);
  EXPECT_EQ(f.Receive(d, q, 1), 0);
  EXPECT_GT(log.Count("a145"), 0u);
  EXPECT_EQ(f.merge->iode, static_cast<s16>(e.iode));
  EXPECT_EQ(f.pending, 0x5);  // subframe 2 decoded anew, 1 and 3 to come
  EXPECT_EQ(f.eph.satellite, navtest::kPrn);
  EXPECT_EQ(f.eph.iode, 0);  // cleared
  for (int s : {0, 2}) {
    Reception(next.get(), s, 0, &rng, &d, &q);
    ASSERT_EQ(f.Receive(d, q, s), 0);
  }
  EXPECT_EQ(f.pending, 0);
  ExpectEphemeris(f.eph, e);

  auto odd = std::make_unique<TSkyNavData>(navtest::NavData());
  TSkyEphemeris& o = odd->eph[navtest::kPrn];
  TMergeFixture g;
  for (int s = 0; s < 3; ++s) {
    o.iode = s == 2 ? static_cast<double>(~static_cast<int>(navtest::NavData().eph[navtest::kPrn].iode) & 0xFF)
                    : navtest::NavData().eph[navtest::kPrn].iode;
    Reception(odd.get(), s, 0, &rng, &d, &q);
    const int rc = g.Receive(d, q, s);
    EXPECT_EQ(rc, s < 2 ? 0 : kSpNavIodeChanged);
  }
}

// Receptions of noise never decode; the eleventh abandons the merge.
TEST(NavMerge, EleventhFailedReceptionResets) {
  std::mt19937 rng(11);
  TMergeFixture f;
  f.merge->satellite = navtest::kPrn;
  for (int r = 1; r <= 11; ++r) {
    std::vector<u8> d(400), q(400, 14);  // every word weak: nothing decodes
    for (u8& v : d) v = static_cast<u8>(rng() & 1u);
    ASSERT_EQ(f.Receive(d, q, 1), 0);
    EXPECT_EQ(f.pending, 7);
    EXPECT_EQ(f.reset, r == 11 ? 1 : 0) << r;
    EXPECT_EQ(f.merge->subframes[1].receptions, r == 11 ? 0 : r);
  }
  EXPECT_EQ(f.merge->iode, -1);
  EXPECT_EQ(f.merge->satellite, navtest::kPrn);
}

// Nine receptions of a bit as 0 with quality 15 hold the accumulator at 120; one of it as 1
// with quality 120 brings it to 0: merged bit 1 with quality 0.
TEST(NavMerge, AccumulatorsAreHeldWithinTheLimit) {
  std::mt19937 rng(2);
  TMergeFixture f;
  constexpr int kBit = kHow + 26 + 100;
  for (int r = 0; r < 10; ++r) {
    std::vector<u8> d(400), q(400, 14);
    for (u8& v : d) v = static_cast<u8>(rng() & 1u);
    d[kBit] = r < 9 ? 0 : 1;
    q[kBit] = r < 9 ? 15 : 120;
    ASSERT_EQ(f.Receive(d, q, 0), 0);
    const TQkSubframeMergeEntry& e = f.merge->subframes[0];
    EXPECT_EQ(e.accumulators[100], r < 7 ? 15 * (r + 1) : (r < 9 ? 120 : 0)) << r;
  }
  const TQkSubframeMergeEntry& e = f.merge->subframes[0];
  EXPECT_EQ(e.mergedBits[100], 1);
  EXPECT_EQ(e.mergedQualities[100], 0);
}

TEST(NavMerge, BadInputIsRefusedAndLeavesTheRecord) {
  LogCapture log;
  std::mt19937 rng(4);
  TMergeFixture f;
  std::vector<u8> d, q;
  Reception(&navtest::NavData(), 0, 0, &rng, &d, &q);
  ASSERT_EQ(f.Receive(d, q, 0), 0);
  auto before = std::make_unique<TQkSubframeMergeRecord>(*f.merge);
  const TQkEphemerisRecord ephBefore = f.eph;
  auto call = [&](u32 work, const u8* bits, s32 count, s32 satellite, s32 subframe, u16 how) {
    f.how = how;
    return MergePageBitsManager(f.buffers.get(), work, f.merge.get(), &f.eph, &kLimits, bits,
                                q.data(), &f.how, 0, count, satellite, 10, subframe, &f.pending,
                                &f.reset);
  };
  const u32 work = kQkMergeBuffers * sizeof(TQkNavBitBuffer);
  const s32 n = static_cast<s32>(d.size());
  EXPECT_EQ(call(work, nullptr, n, navtest::kPrn, 0, kHow), kSpNavBadArguments);
  EXPECT_GT(log.Count("a15w"), 0u);
  EXPECT_EQ(call(sizeof(TQkNavBitBuffer), d.data(), n, navtest::kPrn, 0, kHow), kSpNavBadArguments);
  EXPECT_GT(log.Count("a15v"), 0u);
  EXPECT_EQ(call(work, d.data(), n, 0, 0, kHow), kSpNavBadArguments);
  EXPECT_EQ(call(work, d.data(), n, 33, 0, kHow), kSpNavBadArguments);
  EXPECT_EQ(call(work, d.data(), n, navtest::kPrn, 3, kHow), kSpNavBadArguments);
  EXPECT_GT(log.Count("a15t"), 0u);
  EXPECT_EQ(call(work, d.data(), 239, navtest::kPrn, 0, kHow), kSpNavBadArguments);
  EXPECT_GT(log.Count("a15u"), 0u);
  EXPECT_EQ(log.Count("a147"), 6u);
  // A subframe cut short: fewer than 245 bits from 26 after the HOW.
  EXPECT_EQ(call(work, d.data(), kHow + 26 + 244, navtest::kPrn, 1, kHow), kSpNavTooFewBits);
  EXPECT_GT(log.Count("a144"), 0u);
  EXPECT_EQ(std::memcmp(before.get(), f.merge.get(), sizeof *before), 0);
  EXPECT_EQ(std::memcmp(&ephBefore, &f.eph, sizeof ephBefore), 0);
}

TEST(NavMerge, DataShiftAndUndifferencing) {
  TQkSubframeMergeRecord m{};
  for (int k = 0; k < kQkMergeBits; ++k) m.subframes[0].accumulators[k] = static_cast<s16>(k + 1);
  m.subframes[0].receptions = 1;
  m.subframes[1].accumulators[5] = 9;  // no receptions: untouched
  MergePageBitsDataShift(&m, 2);
  EXPECT_EQ(m.subframes[0].accumulators[0], 3);
  EXPECT_EQ(m.subframes[0].accumulators[242], 245);
  EXPECT_EQ(m.subframes[0].accumulators[243], 0);
  EXPECT_EQ(m.subframes[1].accumulators[5], 9);
  MergePageBitsDataShift(&m, -3);
  EXPECT_EQ(m.subframes[0].accumulators[2], 0);
  EXPECT_EQ(m.subframes[0].accumulators[3], 3);
  MergePageBitsDataShift(&m, 245);
  for (s16 a : m.subframes[0].accumulators) EXPECT_EQ(a, 0);

  const u8 diff[6] = {1, 0, 2, 1, 0, 0};
  u8 bits[6];
  RecoverUndiffBits(diff, bits, 6);
  const u8 expect[6] = {0, 1, 1, 0, 1, 1};
  EXPECT_EQ(std::memcmp(bits, expect, 6), 0);
}

}  // namespace
