// Subframe decoding jobs of the unaided cold start on "JOBE": job 8 (HandleFrame) decodes the
// strips of the subframe snaps, job 12 (HandleFrameInTimeSync) the strips of the find-HOW snap
// right after the time was synchronised. Each finds the bit edge, detects the bits, locates
// the HOW, merges subframes 1-3 over several snaps, hands finished subframes to the aiding data
// manager as bits data and, once the three subframes of a satellite agree, stores its
// ephemeris and TLM word and learns the full GPS week. The state lives in the engine context
// (TQkColdStartState::frames).
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkStripJobSlot;

// Bit buffers asked for by the two jobs (each rounded up to a multiple of 8).
inline constexpr u32 kQkFrameBitsJob8 = 358;
inline constexpr u32 kQkFrameBitsJob12 = 311;
// The week of a broadcast subframe 1 is never taken below this full week (January 2017).
inline constexpr u16 kQkFrameWeekFloor = 1930;

// The full GPS week of a 10-bit broadcast week: received + 1024 k nearest referenceWeek (the
// engine clock's week), never below kQkFrameWeekFloor.
u16 QkFrameFullWeek(u16 receivedWeek, u16 referenceWeek);

// Job handlers (engine context, strip slot's job descriptor, work pad of BitDetectMngMemSize).
int HandleFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleFrameInTimeSync(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

// The HOW bit offset of a HOW correlation ending at m ms of the strip: m / 20 - 31 for
// 660 < m < 760; false outside.
bool HowCorrelationBitOffset(float m, s16* howOffset);
// Correlates the strip (2-ms samples from the bit edge) with the predicted TLM and HOW of the
// subframe that starts 1 s after the job's snap-start seconds; a time inside the window is
// handed to the first position. The correlation's result.
int HowCorrelation(TQkAgpsData* data, TQkStripJobSlot* job, const u8* strip, float edgeMs,
                   void* workPad, u32 workPadSize);
// Enters the satellite's bit edge and HOW offset into the initial-position list (its entry or
// the first empty one); an entered satellite leaves the initial-position satellite mask and
// the list's unresolved mask. The HOW offset counts bits from the edge recorded at the bit
// sync (the expected edge the first fix is given), also when a later strip's edge has crossed
// the end of the bit since: the first fix itself takes that bit off or on against the
// expected edge, so an offset moved here as well would count it twice (20 ms of range).
void InitialPositionBitSyncUpdate(TQkAgpsData* data, const TQkStripJobSlot* job, float edgeMs,
                                  s16 howOffset, u8 flag);
// The job's two bit buffers ("EPHDL" bits, "DiffBits" qualities); size rounded up to 8.
// Nothing is taken when either fails (both are then null).
void HandleFrameMemoryAllocate(TQkAgpsData* data, u32 size);
// 0; -11 when no buffer is held.
int HandleFrameMemoryFree(TQkAgpsData* data);
// Stores the TLM word as TLM data of the satellite with the job's snap-start time.
void FmSendTlmDataToAdm(TQkAgpsData* data, const TQkStripJobSlot* job, u32 tlmWord);
