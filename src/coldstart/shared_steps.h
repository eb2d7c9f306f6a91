// Small routines and states that several steps of the unaided cold start share: the mode's own
// GPS time of the latest snap block (the sync time), the HOW check that rejects satellites
// whose bits carry no valid HOW, the measurement filters and copies, the machine that saves a
// snap's results, and the small conditions and terminations of the mode's machines.
// HOW and TOW count of IS-GPS-200 20.3.3.2.
#pragma once
#include "common/state_machine.h"
#include "common/time.h"
#include "coldstart/search.h"
#include "common/types.h"
#include "engine/mode_steps.h"
#include "records/nav_info.h"
#include "records/raw_results.h"
#include "records/sat_measurement.h"

struct TQkAgpsData;
struct TQkNavBitBuffer;


// The bits a frame job hands to the HOW check: the decoder's work buffer and its size, and
// count differential bits with their qualities.
struct TQkHowBits {
  TQkNavBitBuffer* buffer;
  u32 workSize;
  const u8* diffBits;
  const u8* qualities;
  s32 count;
};
inline constexpr u8 kQkHowWeakQuality = 44;     // bits this weak give no verdict
inline constexpr u8 kQkHowStartQuality = 120;

// The sync time becomes the GPS time of the current snap block (snap start + block length x
// block index); with the own-week flag set the stored week is kept, advanced by one when the
// seconds of week went back (a rollover).
void AutonomousSyncTimeSave(TQkAgpsData* data);
// Checks for the HOW of the subframe whose time is time + 1 s near bitOffset + 30 (mode 0: bit
// 34) of the bits: mode 1 tries the one position, other modes five positions one bit apart.
// Found: valid. Not found with the weakest bit quality at 45 or more: the satellite joins the
// HOW-invalid mask (and its count). Weaker bits give no verdict. Already invalid: nothing.
void HowValidation(TQkAgpsData* data, const TQkHowBits* bits, u8 svid, TQkAgpsTime time,
                   s16 bitOffset, u8 mode);
// Keeps, in order, the measurements with a satellite whose bit (svid - 1) is in mask; moved
// slots are left with svid 0. 0; -1 for a null record.
int RemoveSatellitesWithoutEphemeris(TQkRawResults* results, u32 mask);
// Satellite, code phase, Doppler and SNR of a results-list entry into measurement (kind and
// status kept). Nothing for null arguments.
void CopySatelliteToRawResults(TQkSatMeasurement* measurement, const TQkSatResultsSlot* entry);

// Conditions (user, engine context, pass, previous result): false on abort or a previous -22.
int PassInitialPositionCond(void* user, void* context, int pass, int previous);  // 0x40000 clear
int NotInitialPositionCond(void* user, void* context, int pass, int previous);   // 0x40000 set
int HardwareResetRequiredCond(void* user, void* context, int pass, int previous);  // 0x100000
// Actions (user, engine context, previous result).
int StateMachineTermination(void* user, void* context, int previous);  // previous, also -22
// Previous result; first sleeps 0.5 s after the last subframe snaps (index 3 or 4, 3072 ms).
int DownloadSubFrameTermination(void* user, void* context, int previous);
// Resets the receiver and clears the search attempt counter and bit 0x100000: the reset's
// result.
int HardwareReset(void* user, void* context, int previous);

extern const TQkStateMachine SaveSnapResultsSM;
