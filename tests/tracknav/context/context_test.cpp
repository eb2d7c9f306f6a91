// The tracking context's fixed layout: its total size, the reserve left after the members, the
// sizes of the records it is built from, and room for the largest noise-matrix layouts.
#include <gtest/gtest.h>

#include <cstddef>

#include "dsp/matrix.h"
#include "records/raw_results.h"
#include "records/tracking.h"

namespace {

TEST(TrackingContext, SizeAndReserve) {
  EXPECT_EQ(QkTrackingSizeOf(), 303624u);
  EXPECT_EQ(sizeof(TQkTracking), 303624u);
  // The members end where the reserve starts, and the reserve runs to the end of the record.
  const size_t membersEnd = offsetof(TQkTracking, reserve);
  ASSERT_LE(membersEnd, 303624u);
  EXPECT_EQ(303624u - membersEnd, sizeof(TQkTracking::reserve));
  EXPECT_EQ(offsetof(TQkTracking, history), 0u);
}

struct RecordSize {
  const char* name;
  size_t actual;
  size_t expected;
};

TEST(TrackingContext, RecordSizes) {
  const RecordSize table[] = {
      {"TQkStartTrajectory", sizeof(TQkStartTrajectory), 136},
      {"TQkUserPosTraject", sizeof(TQkUserPosTraject), 96},
      {"measurement table", sizeof(TQkMeasTable), 3128},
      {"TQkSatPosVel", sizeof(TQkSatPosVel), 240},
      {"TQkKalmanMatrices", sizeof(TQkKalmanMatrices), 148616},
      {"altitude history entry", sizeof(TQkAltitudeHistoryEntry), 40},
      {"altitude history", sizeof(TQkTracking::altitudeHistory), 55 * 40},
      {"TQkAltRegSummary", sizeof(TQkAltRegSummary), 8},
      {"TQkSavedFix", sizeof(TQkSavedFix), 80},
      {"TQkRawResults", sizeof(TQkRawResults), 824},
      {"TQkSatMeasurement", sizeof(TQkSatMeasurement), 24},
      {"navigation satellite cache", sizeof(TQkTracking::navSats), 33 * 240},
      {"delta-time pair", sizeof(TQkTracking::deltaTimeScratch), 2 * 3504},
      {"screening index list", sizeof(TQkKalmanMatrices::screenIndex), 32 * 2},
      {"first-pass flags", sizeof(TQkKalmanMatrices::firstPassFlags), 33 * 2},
      {"pseudorange flags", sizeof(TQkKalmanMatrices::rangeFlags), 33 * 2},
      {"second-pass flags", sizeof(TQkKalmanMatrices::secondPassFlags), 33 * 2},
  };
  for (const RecordSize& r : table) EXPECT_EQ(r.actual, r.expected) << r.name;
  EXPECT_LE(sizeof(TQkEnuMatrixWork), 1008u);
}

// Lays the eight covariance and noise matrices out one after the other, as the filter
// initialisation does, for the largest measurement count; every layout must stay inside the
// record's storage.
TEST(TrackingContext, CovarianceStorageHoldsTheLargestLayouts) {
  static TQkTracking t{};
  TQkKalmanCovariances& c = t.covariances;
  const int m4 = kQkPreparedEntries;  // a snap never has more usable measurements
  const struct {
    TQkDMatrix* matrix;
    int rows, cols;
  } layouts[] = {{&c.Pv, 12, 12},          {&c.Pr, 12, 12},
                 {&c.PrSaved, 12, 12},     {&c.Qv, 12, 12},
                 {&c.Qr, 12, 12},          {&c.Rv, m4 + 1, m4 + 1},
                 {&c.Rr, 2 * m4 + 1, 2 * m4 + 1}, {&c.aux, 60, 2}};
  size_t used = 0;
  for (const auto& l : layouts) {
    const size_t bytes = QkDMatrix2Size(l.rows, l.cols);
    ASSERT_LE(used + bytes, sizeof(c.storage)) << l.rows << " x " << l.cols;
    *l.matrix = dmatrix2(l.rows, l.cols, c.storage + used);
    ASSERT_NE(*l.matrix, nullptr);
    used += bytes;
  }
}

}  // namespace
