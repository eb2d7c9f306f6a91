// The maintenance thread "MANT" and the aiding requests it sends: it asks the aiding data
// manager which types must be requested, refreshed or saved, sends the REQUEST and DATA
// messages, writes the small configuration files and loads queued terrain tiles, then sleeps
// until the next deadline (60..3600 s) or a wake-up.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

// The aiding types the maintenance works on: almanac, ephemeris, ionosphere, long-term
// ephemeris, bits, TLM and self-assisted ephemeris.
inline constexpr u32 kQkMaintenanceTypes = 0x260F;
inline constexpr u32 kQkMaintenanceWaitMinSec = 60;
inline constexpr u32 kQkMaintenanceWaitMaxSec = 3600;

// Sends one TIME request to the aiding source.
int QkAgpsRequestTime(TQkAgpsData* data);

// Asks the maintenance thread to load the terrain tiles the height database queued: sets the
// tile bit, registers "MANT" with the priority management and wakes it. -1 for a null context.
int FmLoadingNewTile(TQkAgpsData* data);
// Registers FmLoadingNewTile as the height database's wake-up; called at engine create.
int QkMaintenanceRegisterTileLoader();
// Asks "MANT" for a self-assisted ephemeris request when that ephemeris is available; 0 when
// it is not. -1 for a null context.
int FmRequestSAEphemeris(TQkAgpsData* data);

// Sends every held aiding type of the mask as one DATA message {1, 1, data pointer} (the save
// of the stores), after ending the manager's save request for the mask. 0; -1 null.
int FmSaveData(TQkAgpsData* data, u32 typeMask);

// Saves the property subtree `propertyPath` as the XML file `fileName`.xml: "drift" goes to
// "/productinfo/" when that folder is readable and writable, else to "/data/qk/online/";
// every other name to the data folder. The file is replaced only by a whole new version.
// -5 when the path cannot be formatted; the save's result otherwise; -1 null.
int SaveConfgFile(TQkAgpsData* data, const char* fileName, const char* propertyPath);

// The aiding data manager's refresh callbacks: each ORs its bits into the refresh-request mask
// of the engine registered as "AGPS" (almanac 0x1, ephemeris 0x2, ionosphere 0x4, bits 0x2,
// TLM 0x400). The registry look-up result.
int QkAidingAlmanacRefresh(void* store, const TQkAgpsTime* now, const TQkAgpsTime* again);
int QkAidingEphemerisRefresh(void* store, const TQkAgpsTime* now, const TQkAgpsTime* again);
int QkAidingIonosphereRefresh(void* store, const TQkAgpsTime* now, const TQkAgpsTime* again);
int QkAidingBitsRefresh(void* store, const TQkAgpsTime* now, const TQkAgpsTime* again);
int QkAidingTlmRefresh(void* store, const TQkAgpsTime* now, const TQkAgpsTime* again);

// One pass of the maintenance loop (tiles, the self-assisted request, the file saves, the
// request scheduling, refresh and save) at the engine clock. *waitSeconds receives the next
// wait, *requestsSent is set once a request was sent. 0; -1 null.
int QkMaintenancePass(TQkAgpsData* data, u32* waitSeconds, u8* requestsSent);
// The entry of "MANT": its context is the engine.
int maintenanceThread(TQkThread* self);

// Download requests while tracking (run on "_FM_" by the termination states of the tracking
// machines). Each returns at once (0) when its aiding is disabled; else the last answer of the
// aiding data manager, or the satellite search's error. Almanac: the request mask of the
// satellites due; ionosphere: the request byte when the parameters are due or the GPS-UTC
// record is missing or old; TLM and ephemeris: the per-satellite TLM and subframe requests of
// the satellites above the aiding-while-tracking elevation limit at the snap time.
int FmUpdateReqAlmanacFlags(TQkAgpsData* data);
int FmUpdateReqIonosphereFlags(TQkAgpsData* data);
int FmUpdateReqTlmFlags(TQkAgpsData* data);
int FmUpdateReqEphemerisFlags(TQkAgpsData* data);

// Resets of the start-up: a held type is cleared (and added to *resetMask, which may be null)
// and its save asked. Ephemeris also clears the cached elevations and adds 0xA; bits are
// cleared whether held or not. The clear's result; -1 null.
int ResetAlmanac(TQkAgpsData* data, u32* resetMask);
int ResetIonosphere(TQkAgpsData* data, u32* resetMask);
int ResetTLM(TQkAgpsData* data, u32* resetMask);
int ResetEphemeris(TQkAgpsData* data, u32* resetMask);
int ResetBits(TQkAgpsData* data, u32* resetMask);
// The engine time becomes week 1404, 15 s (accuracy 750 ms) and the time-sync byte is cleared.
int ResetTime(TQkAgpsData* data);
// The configured initial position becomes 0.0 / 0.0 / 0.0 (each step only after the previous
// succeeded), the initial altitude the default and the last position unknown. The first
// failing property set's result.
int ResetInitialPosition(TQkAgpsData* data);
