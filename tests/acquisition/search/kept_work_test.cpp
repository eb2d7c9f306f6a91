// The search's shortcuts that must not change a result: the vectorised peak index against its
// one-sample definition, and the code spectra a work area keeps from pass to pass.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "acquisition/ncfix_search.h"
#include "acquisition/ncfix_work.h"
#include "dsp/fft.h"

namespace {

int FirstMaxIndex(const std::vector<s16>& v) {
  int at = 0;
  for (int k = 1; k < static_cast<int>(v.size()); ++k)
    if (v[k] > v[at]) at = k;
  return at;
}

// Ties keep the first place; the largest value in the tail past the last full vector, in the
// first lane, at -32768 throughout and on lengths below one vector.
TEST(NcfixPeakIndex, FirstLargestValueOnEveryLength) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int n : {1, 7, 8, 9, 1023, 1024}) {
    std::vector<std::vector<s16>> cases;
    std::vector<s16> random(n);
    for (auto& v : random) v = static_cast<s16>(any(rng));
    cases.push_back(random);
    cases.emplace_back(n, s16{-32768});
    std::vector<s16> tail(n, s16{100});
    tail[n - 1] = 101;
    cases.push_back(tail);
    std::vector<s16> ties(n, s16{-5});
    for (int k = n / 3; k < n; k += 5) ties[k] = 32767;
    cases.push_back(ties);
    for (const auto& c : cases)
      for (int vector : {1, 0}) {
        QkDspVectorSelect(vector);
        EXPECT_EQ(Max_Indx(c.data(), n), FirstMaxIndex(c)) << "n " << n << " vector " << vector;
      }
    QkDspVectorSelect(1);
  }
}

// A slot reused for its satellite, rebuilt when its bytes were overwritten, and rebuilt for
// another satellite: always the spectrum a fresh work area computes.
TEST(NcfixCodeSpectra, AKeptSlotIsTheFreshSpectrum) {
  const auto fresh = [](int svid) {
    auto work = std::make_unique<TQkNcfixWork>();
    TQkSnapRequest q{};
    q.requestedLength = 16;
    q.aiding.count = 1;
    q.aiding.entries[0].svid = static_cast<s8>(svid);
    TQkNcfixGrid grid{};
    EXPECT_EQ(PrepareVariables(0, 1, 0, &grid, &q, work.get(), 0.0f, 16, nullptr, nullptr, 0), 0);
    return std::vector<TQkComplexS16>(work->codeSpectra[0], work->codeSpectra[0] + kNcfixSamples);
  };
  auto work = std::make_unique<TQkNcfixWork>();
  TQkSnapRequest q{};
  q.requestedLength = 16;
  q.aiding.count = 1;
  const auto prepare = [&](int svid) {
    q.aiding.entries[0].svid = static_cast<s8>(svid);
    TQkNcfixGrid grid{};
    EXPECT_EQ(PrepareVariables(0, 1, 0, &grid, &q, work.get(), 0.0f, 16, nullptr, nullptr, 0), 0);
    return std::vector<TQkComplexS16>(work->codeSpectra[0], work->codeSpectra[0] + kNcfixSamples);
  };
  const auto five = fresh(5), six = fresh(6);
  ASSERT_NE(five, six);
  EXPECT_EQ(prepare(5), five);
  EXPECT_EQ(prepare(5), five);  // kept
  work->codeSpectra[0][100].I ^= 1;
  EXPECT_EQ(prepare(5), five);  // overwritten: rebuilt
  std::memcpy(work->codeSpectra[0], six.data(), sizeof(work->codeSpectra[0]));
  EXPECT_EQ(prepare(5), five);  // another satellite's bytes under the old tag: rebuilt
  EXPECT_EQ(prepare(6), six);
}

}  // namespace
