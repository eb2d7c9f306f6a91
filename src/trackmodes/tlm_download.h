// TLM download while tracking: when no ephemeris or almanac subframe is due and some tracked
// satellites' TLM words are (the TLM due mask), the DownloadTlm branch takes a short
// correlation snap of three 512-ms blocks on the TLM-and-HOW grid, keeps the navigation going,
// cuts a strip of every detected TLM-due satellite and posts one job 6 on "JOBE" per strip
// that covers all three blocks; the job detects the bits and stores the satellite's TLM word
// (IS-GPS-200 20.3.3.1) as aiding data. Block steps run on "_FM_".
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkStripJobSlot;

extern const TQkStateMachine DownloadTlm;
extern const TQkStateMachine ProcessTlmBlocks;

// Scratch of one TLM job (bytes, tag "AWT"): 80 differential bits and their qualities.
inline constexpr u32 kQkTlmJobScratchBytes = 160;
// The TLM snap: three whole 512-ms blocks (the chip delivers whole blocks only).
inline constexpr u32 kQkTlmSnapBlocks = 3;
inline constexpr u32 kQkTlmSnapMs = kQkTlmSnapBlocks * 512;
inline constexpr u8 kQkTlmTargetSubframe = 99;  // target subframe of a TLM snap: none

// Snap request of the TLM snap, started at the scheduled type-3 snap. The lookup's result (0,
// or -3 when type 3 is not scheduled); 0 when no snap type is asked for.
int DownloadTlmPrepareSnap(void* user, void* context, int previous);
// The snap with the TLM channel plan (user); asks for an alternative tracking snap next.
int RequestSnapOnHow(void* user, void* context, int previous);
// True for blocks 0..2 while no abort and no hardware error; sets the block index.
int ProcessTlmBlocksCond(void* user, void* context, int loopCount, int previous);
// Strip saver: the detected TLM-due satellites of the block. The last cut's result.
int SaveCodePhaseForTlm(void* user, void* context, int previous);
// Posts every filled slot with three blocks as job 6 and frees the others. The last post's
// result; -22 when leaving.
int ProcessTlmJob(void* user, void* context, int previous);
// Job handler of type 6 on "JOBE" (job: the slot's descriptor). The free's result; -1 for bad
// arguments, -5 without scratch, the detection's error (the TLM stays due).
int HandleTlmProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
