// Heap sort in place and by index.
#include "dsp/heap_sort.h"

#include <cstring>

#include "common/result_codes.h"

namespace {

// Largest count the s16 entries of an index order can address.
constexpr u32 kIndexSortLimit = 32768;

struct TQkHeapArray {
  u8* base;
  u32 size;
  TQkCompare cmp;
  const u8* at(u32 p) const { return base + static_cast<u64>(p) * size; }
  int compare(u32 p, u32 q) const { return cmp(at(p), at(q)); }
  void swap(u32 p, u32 q) const {
    u8* x = base + static_cast<u64>(p) * size;
    u8* y = base + static_cast<u64>(q) * size;
    for (u32 i = 0; i < size; ++i) {
      const u8 t = x[i];
      x[i] = y[i];
      y[i] = t;
    }
  }
};

// Sifts position k down within 0..n: the larger child is found first (child pair compared),
// then the parent is compared against it. A comparator that finds an element smaller than
// itself (NaN under cmp_dbl) would otherwise keep position 0 as its own child for ever.
void downheap(const TQkHeapArray& h, u32 n, u32 k) {
  while (k <= n / 2) {
    u32 j = 2 * k;
    if (j < n && h.compare(j, j + 1) < 0) ++j;
    if (j == k || h.compare(k, j) >= 0) break;
    h.swap(k, j);
    k = j;
  }
}

struct TQkHeapIndex {
  s16* order;
  const u8* base;
  u32 size;
  TQkCompare cmp;
  const u8* at(s16 index) const { return base + static_cast<s64>(index) * size; }
};

// Index form of downheap: the index at k is held aside while each larger child's index moves
// up, and is stored where the sift stops.
void downheapInd(const TQkHeapIndex& h, u32 n, u32 k) {
  const s16 held = h.order[k];
  while (k <= n / 2) {
    u32 j = 2 * k;
    if (j < n && h.cmp(h.at(h.order[j]), h.at(h.order[j + 1])) < 0) ++j;
    if (j == k || h.cmp(h.at(held), h.at(h.order[j])) >= 0) break;
    h.order[k] = h.order[j];
    k = j;
  }
  h.order[k] = held;
}

template <typename T>
int CompareThreeWay(const void* a, const void* b) {
  T x;
  T y;
  std::memcpy(&x, a, sizeof(T));
  std::memcpy(&y, b, sizeof(T));
  if (x > y) return 1;
  if (x == y) return 0;
  return -1;
}

}  // namespace

void Gsl_heapsort(void* base, u32 count, int size, TQkCompare cmp) {
  if (count < 2 || base == nullptr || cmp == nullptr || size < 1) return;
  const TQkHeapArray h{static_cast<u8*>(base), static_cast<u32>(size), cmp};
  u32 n = count - 1;
  for (u32 k = n / 2 + 1; k-- > 0;) downheap(h, n, k);
  while (n > 0) {
    h.swap(0, n);
    --n;
    downheap(h, n, 0);
  }
}

int Gsl_heapsort_index(s16* order, const void* base, u32 count, int size, TQkCompare cmp) {
  if (count < 2) return EQkOk;
  if (order == nullptr || base == nullptr || cmp == nullptr || size < 1 || count >= kIndexSortLimit)
    return EQkInvalidArgument;
  for (u32 i = 0; i < count; ++i) order[i] = static_cast<s16>(i);
  const TQkHeapIndex h{order, static_cast<const u8*>(base), static_cast<u32>(size), cmp};
  u32 n = count - 1;
  for (u32 k = n / 2 + 1; k-- > 0;) downheapInd(h, n, k);
  while (n > 0) {
    const s16 t = order[0];
    order[0] = order[n];
    order[n] = t;
    --n;
    downheapInd(h, n, 0);
  }
  return EQkOk;
}

int cmp_dbl(const void* a, const void* b) { return CompareThreeWay<double>(a, b); }
int cmp_float(const void* a, const void* b) { return CompareThreeWay<float>(a, b); }
// (a > b) - (a < b): unlike a difference it cannot wrap for far-apart values.
int cmp_int(const void* a, const void* b) { return CompareThreeWay<s32>(a, b); }
