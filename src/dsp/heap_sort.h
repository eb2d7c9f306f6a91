// Heap sorts of the acquisition, navigation and filters, with their comparators: an in-place
// sort of fixed-size elements and an index sort that leaves the data where it is. Positions
// count from 0 and node k has the children 2k and 2k + 1 (position 0 is its own first child);
// the order of equal elements follows from these steps, the sorts are not stable.
#pragma once
#include "common/types.h"

using TQkCompare = int (*)(const void*, const void*);

// Sorts count elements of size bytes at base into ascending order under cmp; elements are
// exchanged byte by byte. count < 2, a null base or cmp or size < 1 does nothing.
void Gsl_heapsort(void* base, u32 count, int size, TQkCompare cmp);
// Fills order with 0..count-1 and sorts it so that base[order[0]] <= base[order[1]] <= ...
// under cmp; the data is not moved. count < 2 returns 0 at once without touching order.
// -1, order untouched, for a null pointer, size < 1 or count >= 32768 (order holds s16).
int Gsl_heapsort_index(s16* order, const void* base, u32 count, int size, TQkCompare cmp);

// Three-way comparators over const double*, const float* and const s32*: 1 when *a > *b,
// 0 when equal, -1 otherwise (for the floating forms also when either is NaN).
int cmp_dbl(const void* a, const void* b);
int cmp_float(const void* a, const void* b);
int cmp_int(const void* a, const void* b);
