// The required-satellites list of the engine context: the satellites an unaided search is asked
// to look for, with an exclusion byte per entry. The unaided acquisition takes it as its
// candidate table (102 bytes, the byte layout below is fixed).
#pragma once
#include <cstddef>
#include "common/types.h"

inline constexpr int kQkRequiredSatEntries = 32;

struct TQkRequiredSats {
  u16 count;                          // entries not excluded
  u16 svid[kQkRequiredSatEntries];    // satellite number of each entry
  u8 spare1[2];
  u8 excluded[kQkRequiredSatEntries];  // non-zero = excluded
  u8 spare2[2];
};
static_assert(sizeof(TQkRequiredSats) == 102);
static_assert(offsetof(TQkRequiredSats, svid) == 2);
static_assert(offsetof(TQkRequiredSats, excluded) == 68);
