// Threshold lookups of the non-coherent detectors: the row of the last key not above the
// length, the first row below the first key, and the tables' tuned irregularities.
#include <gtest/gtest.h>

#include "dsp/nc_thresholds.h"

namespace {

TEST(NcThresholds, LookupTable) {
  struct {
    float (*fn)(int);
    const char* name;
    int ms;
    float db;
  } cases[] = {
      {NC_Threshold, "NC_Threshold", 0, 13.0f},          {NC_Threshold, "NC_Threshold", 16, 13.0f},
      {NC_Threshold, "NC_Threshold", 255, 5.05f},        {NC_Threshold, "NC_Threshold", 256, 5.0f},
      {NC_Threshold, "NC_Threshold", 519, 3.7f},         {NC_Threshold, "NC_Threshold", 520, 3.13f},
      {NC_Threshold, "NC_Threshold", 4096, 1.2238f},     {NC_Threshold, "NC_Threshold", 100000, 1.2238f},
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 1, 13.9f},
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 128, 6.9f},
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 256, 5.3f},
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 432, 3.41f},  // lower than the 512-ms row
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 512, 3.7f},
      {NC_Threshold4NCFIX, "NC_Threshold4NCFIX", 8192, 1.07f},
      {NCFIX_Threshold_dBAboveNoise, "dBAboveNoise", -5, 8.0f},
      {NCFIX_Threshold_dBAboveNoise, "dBAboveNoise", 300, 3.3f},
      {NCFIX_Threshold_dBAboveNoise, "dBAboveNoise", 4096, 1.64f},
      {NCFIX_Threshold_dBAboveNoise, "dBAboveNoise", 8192, 0.8f},
      {NC_Smear_Threshold_Define, "Smear", 256, 3.3f},
      {NC_Smear_Threshold_Define, "Smear", 512, 4.5f},  // higher than the 256-ms row
      {NC_Smear_Threshold_Define, "Smear", 1023, 4.5f},
      {NC_Smear_Threshold_Define, "Smear", 40000, 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.fn(c.ms), c.db) << c.name << "(" << c.ms << ")";
}

}  // namespace
