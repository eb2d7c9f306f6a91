// Almanac text formats read from a memory buffer: SEM (whitespace-separated tokens) and YUMA
// (a title line and 13 "label: value" lines per satellite). Values are converted into the
// IS-GPS-200 (rev. N, Table 20-VI) almanac words of TQkAlmanacSlot.
#pragma once
#include "records/aiding_records.h"

// Both parse text[0..length) (no terminator needed) into a cleared copy of the set and store
// it when the header was read. A record with a PRN outside 1..32 or a value that does not fit
// its word is skipped without writing ("adW,%d" / "adX,%d" with the PRN). Weeks are resolved
// to the full week nearest the engine's time.
// SEM: 0; -9 when a header token is missing or not a number, -35 for a count above 32 or a
// t_oa beyond the 8-bit word; -3 for a null set; -1 for null text.
int QkAidingAlmanacLoadSemFromBuf(TQkAlmanacData* set, const char* text, u32 length);
// YUMA: 0; -3 for a null set; -1 for null text. A line that cannot be read or split ends its
// record (the record is not written).
int QkAidingAlmanacLoadYumaFromBuf(TQkAlmanacData* set, const char* text, u32 length);
