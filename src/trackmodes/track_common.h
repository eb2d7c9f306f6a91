// Small helpers every tracking mode file uses: the engine context behind a mode's void*, the
// leave test of a mode step, satellite numbers and their mask bits, and the aiding list's
// bounded entry count.
#pragma once
#include "common/types.h"
#include "engine/mode_common.h"
#include "records/agps_data.h"
#include "records/aiding_list.h"

namespace trackcommon {

// Highest GPS satellite number a mask or table of the tracking modes holds.
inline constexpr int kLastSvid = 32;

// The engine context a mode machine passes as its void*.
inline TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

// True when the step must leave its machine: the previous step asked to exit, or the engine
// is aborting the mode.
inline bool Leaving(const TQkAgpsData* d, int previous) { return QkModeAborted(d, previous); }

// True for satellite numbers 1..32.
inline bool ValidSvid(int svid) { return svid >= 1 && svid <= kLastSvid; }

// The mask bit of satellite svid (1..32; bit 0 is satellite 1).
inline u32 Bit(int svid) { return 1u << (svid - 1); }

// The number of entries of an aiding list that may be read (its count, at most the table size).
inline u32 Listed(const TQkAidingList& list) {
  return list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
}

// True when satellite svid has an entry in the aiding list.
inline bool InAiding(const TQkAidingList& list, int svid) {
  for (u32 i = 0; i < Listed(list); ++i)
    if (list.entries[i].svid == svid) return true;
  return false;
}

// The lowest satellite 1..last absent from the list; last + 1 when every one is listed.
inline u8 LowestAbsentSvid(const TQkAidingList& list, int last = kLastSvid) {
  for (int s = 1; s <= last; ++s)
    if (!InAiding(list, s)) return static_cast<u8>(s);
  return static_cast<u8>(last + 1);
}

}  // namespace trackcommon
