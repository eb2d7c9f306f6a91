// Threshold tables of the non-coherent detectors (integration length in ms -> dB).
#include "dsp/nc_thresholds.h"

#include <array>
#include <span>

namespace {

struct TNcRow {
  int ms;
  float db;
};

constexpr std::array<TNcRow, 25> kNcThreshold{{
    {16, 13.0f},   {32, 9.5f},    {64, 8.2f},     {80, 7.08f},    {128, 5.7f},
    {160, 5.2f},   {220, 5.1f},   {240, 5.05f},   {256, 5.0f},    {320, 4.7f},
    {432, 4.1f},   {440, 4.0f},   {460, 3.83f},   {480, 3.78f},   {500, 3.74f},
    {512, 3.7f},   {520, 3.13f},  {640, 2.33f},   {1024, 2.3f},   {1536, 1.9368f},
    {2048, 1.6953f}, {2560, 1.5275f}, {3072, 1.4035f}, {3584, 1.3049f}, {4096, 1.2238f},
}};

// The 432-ms row is lower than the 512-ms row: the table is kept as tuned.
constexpr std::array<TNcRow, 16> kNcfixThreshold{{
    {16, 13.9f},   {32, 10.5f},   {64, 9.3f},     {128, 6.9f},    {192, 5.8f},
    {256, 5.3f},   {432, 3.41f},  {512, 3.7f},    {1024, 2.63f},  {1536, 2.18f},
    {2048, 2.1f},  {2560, 1.6775f}, {3072, 1.5935f}, {3584, 1.4749f}, {4096, 1.3638f},
    {8192, 1.07f},
}};

constexpr std::array<TNcRow, 9> kNcfixAboveNoise{{
    {16, 8.0f}, {32, 7.0f}, {64, 5.9f}, {128, 4.45f}, {256, 3.3f},
    {512, 2.43f}, {1024, 2.0f}, {2048, 1.64f}, {8192, 0.8f},
}};

// The 512-ms row is higher than the 256-ms row, as tuned.
constexpr std::array<TNcRow, 12> kNcSmear{{
    {16, 8.0f}, {32, 7.5f}, {64, 6.0f}, {128, 4.7f}, {256, 3.3f}, {512, 4.5f},
    {1024, 1.8f}, {2048, 1.4f}, {4096, 1.0f}, {8192, 1.0f}, {16384, 1.0f}, {32768, 1.0f},
}};

// The whole table is scanned: the last row whose key does not exceed ms wins.
float Lookup(std::span<const TNcRow> table, int ms) {
  size_t index = 0;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].ms <= ms) index = i;
  return table[index].db;
}

}  // namespace

float NC_Threshold(int ms) { return Lookup(kNcThreshold, ms); }
float NC_Threshold4NCFIX(int ms) { return Lookup(kNcfixThreshold, ms); }
float NCFIX_Threshold_dBAboveNoise(int ms) { return Lookup(kNcfixAboveNoise, ms); }
float NC_Smear_Threshold_Define(int ms) { return Lookup(kNcSmear, ms); }
