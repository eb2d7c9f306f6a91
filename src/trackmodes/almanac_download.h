// Almanac, health and ionosphere/UTC download while tracking: when the download snap falls on
// a subframe 4 or 5 whose page is wanted (the page masks of aiding while tracking), the
// HandleAlmanacSF branch takes it in 512-ms blocks, detects every tracked satellite in each
// block and cuts a strip of each one detected well; at the end the strips become jobs 3
// (subframe 4) and 4 (subframe 5) on "JOBE", which detect the page's bits and store what it
// carries (IS-GPS-200 20.3.3.5): almanac entries once their reference week is known (pending
// until the sender's page 25 dates them), the page-25 health and reference time, the
// ionosphere and the GPS-UTC leap seconds. Records: TQkAwtState (records/awt_state.h).
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkAlmanacSlot;
struct TQkSatMeasurement;
struct TQkStripJobSlot;
struct TQkUtcParams;

extern const TQkStateMachine HandleAlmanacSF;
extern const TQkStateMachine ProcessAlmanacBlock;

// Scratch of one page job (bytes, tag "AWT"): 360 differential bits and their qualities.
inline constexpr u32 kQkAlmanacJobScratchBytes = 720;
// A reference or almanac toa of this value (x 4096 s) or more is no time of the week.
inline constexpr u8 kQkAlmanacToaLimit = 149;

// The almanac satellite a page carries: pages 1..24 of subframe 5 (subframe index 4) carry
// satellites 1..24, pages 2-5 and 7-10 of subframe 4 (index 3) satellites 25..32 (IS-GPS-200
// Table 20-V); 0 for every other page.
int QkAwtAlmanacSatOfPage(u32 subframeIndex, u32 page);
// The full week of an 8-bit almanac week: of the weeks with that low byte, the one nearest the
// snap week.
u16 QkAwtAlmanacWeek(u8 week8, u16 snapWeek);

// Block rows of the almanac and TLM branches: the detection of every channel of the block
// (0), and the strip saver of the almanac branch (the last cut's result).
int AWTDetectSatellites(void* user, void* context, int previous);
int SaveCodePhase(void* user, void* context, int previous);

// Job handler of types 3 and 4 on "JOBE" (job: the slot's descriptor).
int HandlerAlmanacSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// Decodes one page strip. 0 (also for a cancelled job); -3 when the stored almanac of the
// page's satellite is as new as the sender's reference; -35 without a stored almanac set;
// -1 for bad arguments; -5 without scratch; the detection's, extraction's or store's error.
int AlmanacSFHandler(TQkAgpsData* data, TQkStripJobSlot* slot, void* workPad, u32 workPadSize);

// Steps of the page job. entry: the extraction record of the page.
// Page 25: the reference of the sender (subframe 5) and the health of the constellation once
// both pages 25 are known. *done 1 when the slot's page is 25. 0 or the last store's error.
int HandlePage25Data(TQkAgpsData* data, const TQkStripJobSlot* slot, u8 stateBefore,
                     const TQkAlmanacSlot* entry, u8* done);
// Ionosphere (found bit 1) and UTC leap seconds (found bits 0, 1). *stored 1 when either was
// handled. The ionosphere store's result, -3 when it is not due, or 0.
int HandleIonosphereData(TQkAgpsData* data, const TQkStripJobSlot* slot, u8 found,
                         const TQkUtcParams* utc, const void* ionosphere, u8* stored);
// A decoded almanac entry: stored with the sender's reference week when its toa is the
// reference's, else held pending (over an older pending entry of the satellite). The store's
// result, 0, or -1 for an entry without satellite.
int HandleAlmanacEntry(TQkAgpsData* data, const TQkStripJobSlot* slot, TQkAlmanacSlot* entry);
// Stores one almanac entry (kind 2) with the time. The store's result.
int SendAlmanacToAdm(TQkAgpsData* data, const TQkAgpsTime* time, const TQkAlmanacSlot* entry);
// 1 when time is later than the last health update of page 25, else 0.
int AlmanacPage25UpdateCond(TQkAgpsData* data, const TQkAgpsTime* time);
// Forgets every sender's reference (and with all = 1 every pending entry). 0; -1 for null.
int ClearAlmanacPage25Data(TQkAgpsData* data, int all);
