// Heap sorts checked against a reference sort on random data, ties and the small cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/heap_sort.h"

namespace {

TEST(DspHeapSort, SortsRandomDoublesAndTiesLikeAReferenceSort) {
  std::mt19937 rng(7);
  for (u32 count : {2u, 3u, 5u, 16u, 17u, 100u, 1001u}) {
    // The tie run draws from four values only, so from count 5 on duplicates are certain. Equal
    // doubles cannot be told apart here, so comparing with std::sort needs no stable order.
    for (int ties = 0; ties < 2; ++ties) {
      std::vector<double> v(count);
      std::uniform_int_distribution<int> few(0, 3);
      std::uniform_real_distribution<double> any(-1e6, 1e6);
      for (double& x : v) x = ties ? few(rng) : any(rng);
      std::vector<double> expected = v;
      std::sort(expected.begin(), expected.end());
      Gsl_heapsort(v.data(), count, sizeof(double), cmp_dbl);
      EXPECT_EQ(v, expected) << "count " << count << " ties " << ties;
    }
  }
}

TEST(DspHeapSort, SortsMultiWordRecordsByteWise) {
  // The key has to come first: cmp_int gets the address of the record and reads an s32 there.
  struct Rec {
    s32 key;
    s32 tag;
  };
  std::vector<Rec> v;
  // 37 and 50 share no factor, so the keys are 0 to 49, each once, in scrambled order: 0, 37, 24,
  // 11 and so on. After sorting, position i must hold key i.
  for (s32 i = 0; i < 50; ++i) v.push_back({(i * 37) % 50, i});
  Gsl_heapsort(v.data(), static_cast<u32>(v.size()), sizeof(Rec), cmp_int);
  for (s32 i = 0; i < 50; ++i) {
    EXPECT_EQ(v[i].key, i);
    EXPECT_EQ((v[i].tag * 37) % 50, i);  // each record moved whole
  }
}

TEST(DspHeapSort, SmallCasesAndBadArguments) {
  double three[] = {3.0, 1.0, 2.0};
  Gsl_heapsort(three, 3, sizeof(double), cmp_dbl);
  EXPECT_EQ(three[0], 1.0);
  EXPECT_EQ(three[1], 2.0);
  EXPECT_EQ(three[2], 3.0);
  double one[] = {5.0};
  // A single element is already in order and must come back unchanged.
  Gsl_heapsort(one, 1, sizeof(double), cmp_dbl);
  EXPECT_EQ(one[0], 5.0);
  Gsl_heapsort(nullptr, 3, sizeof(double), cmp_dbl);  // nothing happens
}

TEST(DspHeapSort, NaNUnderTheDoubleComparatorEnds) {
  // cmp_dbl finds a NaN smaller than itself; the sort must still terminate and keep the values.
  std::vector<double> v = {2.0, std::nan(""), 1.0, std::nan(""), 0.5};
  Gsl_heapsort(v.data(), static_cast<u32>(v.size()), sizeof(double), cmp_dbl);
  // With NaNs there is no defined order to compare against, and NaN never equals itself, so the
  // check counts them instead of comparing vectors.
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), 2);
}

// The index sort leaves the values in place and writes their positions: order[k] is where the k-th
// smallest value sits. Ties may come out in either order, so the test checks for a permutation and
// for sorted values, not for particular indices.
TEST(DspHeapSortIndex, OrdersRandomFloatsWithoutMovingThem) {
  std::mt19937 rng(11);
  for (u32 count : {2u, 7u, 64u, 333u}) {
    std::vector<float> v(count);
    std::uniform_int_distribution<int> few(0, 9);
    for (float& x : v) x = static_cast<float>(few(rng));
    const std::vector<float> before = v;
    // -1 is no valid index, so a slot left unwritten fails the permutation check.
    std::vector<s16> order(count, -1);
    ASSERT_EQ(Gsl_heapsort_index(order.data(), v.data(), count, sizeof(float), cmp_float), 0);
    EXPECT_EQ(v, before);
    // Sorted, the indices must read 0 to count - 1, which rules out a repeated or a missing one.
    std::vector<s16> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<s16> identity(count);
    std::iota(identity.begin(), identity.end(), s16{0});
    EXPECT_EQ(sorted, identity) << "order is a permutation";
    std::vector<float> byOrder;
    for (s16 i : order) byOrder.push_back(v[i]);
    std::vector<float> expected = v;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(byOrder, expected);
  }
}

TEST(DspHeapSortIndex, KnownOrderCountOneAndTheIndexLimit) {
  const float v[] = {0.5f, 0.1f, 0.9f};
  s16 order[3] = {-1, -1, -1};
  ASSERT_EQ(Gsl_heapsort_index(order, v, 3, sizeof(float), cmp_float), 0);
  // The smallest value 0.1 is at index 1, then 0.5 at 0 and 0.9 at 2.
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 0);
  EXPECT_EQ(order[2], 2);

  // With one entry the call succeeds without writing the order, so a caller cannot count on
  // finding index 0 there.
  s16 untouched[1] = {42};
  EXPECT_EQ(Gsl_heapsort_index(untouched, v, 1, sizeof(float), cmp_float), 0);
  EXPECT_EQ(untouched[0], 42);

  // 32768 entries cannot be addressed by s16 indices: refused, order left alone.
  std::vector<float> big(32768, 1.0f);
  std::vector<s16> bigOrder(32768, 7);
  EXPECT_EQ(Gsl_heapsort_index(bigOrder.data(), big.data(), 32768, sizeof(float), cmp_float), -1);
  EXPECT_TRUE(std::all_of(bigOrder.begin(), bigOrder.end(), [](s16 x) { return x == 7; }));
  // 32767 entries are the largest accepted count, with 32766 as the highest index.
  EXPECT_EQ(Gsl_heapsort_index(bigOrder.data(), big.data(), 32767, sizeof(float), cmp_float), 0);
}

TEST(DspHeapSort, ComparatorsAreThreeWayWithoutWrapping) {
  struct Case {
    s32 a;
    s32 b;
    int expected;
  };
  // The last two cases would go wrong in a comparator that subtracts: in 32 bits, max - min wraps
  // to -1 and min - 1 wraps to the largest positive value, both with the wrong sign.
  const Case cases[] = {{1, 2, -1},
                        {2, 1, 1},
                        {5, 5, 0},
                        {std::numeric_limits<s32>::max(), std::numeric_limits<s32>::min(), 1},
                        {std::numeric_limits<s32>::min(), 1, -1}};
  for (const Case& c : cases) EXPECT_EQ(cmp_int(&c.a, &c.b), c.expected) << c.a << " " << c.b;
  const double d1 = 1.0;
  const double d2 = 2.0;
  const double nan = std::nan("");
  EXPECT_EQ(cmp_dbl(&d1, &d2), -1);
  EXPECT_EQ(cmp_dbl(&d2, &d1), 1);
  EXPECT_EQ(cmp_dbl(&d1, &d1), 0);
  // A NaN on either side gives -1, so swapping the arguments does not flip the sign. That is no
  // consistent order, and a sort using this comparator must not depend on one to finish.
  EXPECT_EQ(cmp_dbl(&nan, &d1), -1);
  EXPECT_EQ(cmp_dbl(&d1, &nan), -1);
  const float f1 = 1.0f;
  const float f2 = -1.0f;
  // The values differ by 2 but the result is 1: comparators return only the sign.
  EXPECT_EQ(cmp_float(&f1, &f2), 1);
  EXPECT_EQ(cmp_float(&f2, &f1), -1);
}

}  // namespace
