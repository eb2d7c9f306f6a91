// The built-in almanac that stands in for missing almanac data: one entry per satellite
// 1..32 of a GPS almanac of week 1758 (IS-GPS-200 subframe 4/5 almanac, already in the slot
// units of TQkAlmanacSlot), and its conversion into slots.
#pragma once
#include "records/aiding_records.h"

// One built-in entry (88 bytes): the integers as broadcast, the nine orbit and clock terms
// as doubles in slot units.
struct TQkAlmDefinedEntry {
  s32 satellite;
  s32 health;
  u16 week;
  s32 t_oa;  // 2^12 s
  double e;
  double deltaI;
  double M0;
  double sqrtA;
  double OMEGA0;
  double OMEGAdot;
  double omega;
  double a_f0;
  double a_f1;
};
static_assert(sizeof(TQkAlmDefinedEntry) == 88);
static_assert(offsetof(TQkAlmDefinedEntry, t_oa) == 12);
static_assert(offsetof(TQkAlmDefinedEntry, e) == 16);

inline constexpr int kQkAlmDefinedCount = 32;
extern const TQkAlmDefinedEntry QkAlmDefined[kQkAlmDefinedCount];

// Slot form of the entry of satellite s (1..32): integers copied, doubles truncated toward
// zero (e and sqrt(A) unsigned). 0, -1 for a null slot or s outside 1..32.
int QkAlmDefinedToSlot(int satellite, TQkAlmanacSlot* slot);
// Writes the built-in entry of every satellite s = 1..32 into slot s; count, valid flag, week
// and slot 0 are not touched. 0, -1 null.
int QkAlmanacFillDefined(TQkAlmanacData* set);
