// The coherent detector's path for rows of 1 ms on the simulated sky: one satellite with the
// sky's bits, a strong and a weak level, snaps of one, two (half blocks) and three blocks, with
// the window following the code and without moves; code phase and Doppler against the truth.
#include <algorithm>
#include <cmath>

#include "coherent_sky.h"
#include "support/log_capture.h"

namespace {

using cohtest::EBits;

struct TCase {
  double cn0;
  u32 ms;
  bool follow;
  int minFound;  // of 6 seeds, within the code bound and 3 Hz
  double codeBound;
};

TEST(StcCAdaptiveSky, CodePhaseAndDopplerAgainstTruth) {
  const auto vis = skytest::VisibleSatellites(0.0);
  // The satellite of the largest Doppler: its code crosses gates within a block.
  const auto fastest = std::max_element(vis.begin(), vis.end(), [](const TSkySatTruth& a, const TSkySatTruth& b) {
    return std::fabs(a.doppler) < std::fabs(b.doppler);
  });
  // The weak cases sit near the detector's limit: the millisecond that holds a data-bit edge
  // sums both bits' parts (as a correlator does), which costs them a little signal. At 22 and
  // 15 dB-Hz no single block passes, so the blocks' sum alone finds the satellite: each block
  // lands on block 0's rows only with the code's drift between them taken the right way (a
  // drift taken backwards put 4 of 6 of the 22 dB-Hz detections a chip off).
  const TCase cases[] = {{35.0, 1200, true, 6, 0.1},   {35.0, 400, true, 6, 0.1},    {35.0, 1200, false, 6, 0.15},
                         {20.0, 1200, true, 6, 0.25},  {25.0, 512, true, 6, 0.16},   {18.0, 1200, true, 4, 0.25},
                         {18.0, 1200, false, 5, 0.25}, {20.0, 1200, false, 6, 0.3},  {22.0, 512, true, 6, 0.2},
                         {15.0, 1200, false, 5, 0.4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cn0 << " dB-Hz, " << c.ms << " ms, follow " << c.follow);
    int found = 0;
    std::vector<double> code, doppler;
    for (int seed = 1; seed <= 6; ++seed) {
      rgsnap::TSnapPlan plan;
      plan.gates = 15;
      plan.rowMs = 1;
      plan.ms = c.ms;
      rgsnap::TChannelPlan ch;
      ch.prn = fastest->prn;
      ch.windowOffset = 3.3 + 0.07 * seed;
      ch.dopplerOffset = -3.0 + seed;
      ch.follow = c.follow;
      plan.channels.push_back(ch);
      plan.channels.push_back({});
      TSky* sky = skytest::MakeSky(chipsnap::ScenarioBody({{fastest->prn, c.cn0}}, 0.0, seed)).release();
      rgsnap::RangeGateSky rg(sky);
      rgsnap::TCapture cap = rg.Capture(plan, 30u * static_cast<u32>(seed));
      ASSERT_EQ(cap.rc, 0);
      cohtest::PlaceBits(sky, cap, 0, EBits::Truth);
      // Rows of 1 ms hold every channel of the capture.
      const cohtest::TDetection d = cohtest::DetectC(cap, cap.request.channelCount);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.Find(cap.truth[1].prn), nullptr) << "the channel without signal";
      const TQkSatMeasurement* m = d.Find(fastest->prn);
      if (m == nullptr) continue;
      ++found;
      EXPECT_EQ(m->kind, 1);
      code.push_back(std::fabs(cohtest::CodeError(m->codePhase, cap.truth[0].codePhase)));
      doppler.push_back(std::fabs(m->doppler - cap.truth[0].doppler));
    }
    int good = 0;
    for (size_t k = 0; k < code.size(); ++k) good += code[k] <= c.codeBound && doppler[k] <= 3.0;
    EXPECT_GE(good, c.minFound) << found << " reported";
  }
}

}  // namespace
