// The predicted satellite information object: the one entry point through which navigation
// and aiding obtain a satellite's position, velocity, clock terms and elevation at a GPS time.
// It picks the data source through the aiding data manager (broadcast ephemeris, SA
// ephemeris, almanac), refuses expired or unhealthy data, extrapolates a young solution,
// keeps the last elevation per satellite, and chooses how precisely the travel time is taken.
// One object serves one prediction at a time; the records it reads from the manager are
// copied under the manager's lock, since the thread receiving aiding writes them meanwhile.
#pragma once
#include "common/time.h"
#include "position/geodesy.h"
#include "records/aiding_records.h"
#include "records/sat_pos_vel.h"

struct TQkAgpsAdm;

// Aiding data manager masks of the data types read here.
inline constexpr u32 kQkAdmAlmanac = 0x1;
inline constexpr u32 kQkAdmEphemeris = 0x2;
inline constexpr u32 kQkAdmIonosphere = 0x4;
inline constexpr u32 kQkAdmLongTermEphemeris = 0x8;
inline constexpr u32 kQkAdmSaEphemeris = 0x2000;

// Source flags of a request.
inline constexpr u32 kQkPredictAlmanac = 0x1;
inline constexpr u32 kQkPredictEphemeris = 0x2;  // with SA ephemeris as fall-back
// Source codes handed out.
inline constexpr s32 kQkSourceNone = 0;
inline constexpr s32 kQkSourceEphemeris = 1;
inline constexpr s32 kQkSourceAlmanac = 8;
inline constexpr s32 kQkSourceSaEphemeris = 16;  // also: the ephemeris of a full prediction

inline constexpr int kQkPredictedSlots = 33;  // indexed by satellite number, 0 unused

struct TQkElevationCacheEntry {
  double elevation;  // rad
  TQkAgpsTime time;  // time of the prediction
  s32 source;
};

struct TQkPredictedSatInfo {
  TQkAgpsAdm* adm;
  u32 almanacReuseMs;
  TQkElevationCacheEntry cache[kQkPredictedSlots];
  s16 kalmanStage;  // 1 from creation until cleared; ORed into every mode word
};

u32 QkPredictedSatInfoSizeof();
// Stores the manager and the almanac reuse period (s, kept in ms), sets the Kalman stage. 0;
// -1 for a null object.
int QkPredictedSatInfoCreate(TQkPredictedSatInfo* info, TQkAgpsAdm* adm, s32 almanacReuseSeconds);
int QkPredictedSatInfoDestroy();
int QkPredictedSatInfoReset();
// Cache slot 0..32. 0; -1 for a null pointer or an index above 32.
int QkPredictedSatInfoElevetionSet(TQkPredictedSatInfo* info, u32 index, double elevation,
                                   TQkAgpsTime time, s32 source);
int QkPredictedSatInfoElevetionGet(const TQkPredictedSatInfo* info, u32 index, double* elevation,
                                   TQkAgpsTime* time, s32* source);
int QkPredictedSatInfoElevetionClearAll(TQkPredictedSatInfo* info);
int QkPredictedSatInfoClearKalStage(TQkPredictedSatInfo* info);
// A copy of the manager's stored ionosphere record, taken under the manager's lock (a store
// may be writing it from another thread).
int QkPredictedSatInfoGetIonoData(TQkPredictedSatInfo* info, TQkIonosphereData* out);

// State of satellite svid at *time (callers pass &record->time after writing it). Source flags
// kQkPredict*; *source receives kQkSource*. mode 1 asks for the two-solution computation.
// 0; the failure of the last path tried; -27 when no flag applies; -1 for null arguments; -6
// for a satellite number outside 1..32.
int QkPredictedSatInfoPosAndVel(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                                const TQkEcef* userEcef, const TQkLla* userLla,
                                const TQkAgpsTime* time, u32 sourceFlags, s32* source, s16 mode,
                                s8 almanacForce);
// As QkPredictedSatInfoPosAndVel, but tries the extrapolation of the last solution first.
int QkPredictedSatInfoPosAndVel2(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                                 const TQkEcef* userEcef, const TQkLla* userLla,
                                 const TQkAgpsTime* time, u32 sourceFlags, s32* source,
                                 s16 noExtrapolation, s16 mode, s8 almanacForce);
// QkPredictedSatInfoPosAndVel with mode 1 for each satellite of the zero-terminated list.
int QkPredictedSatInfoPosAndVelCollection(TQkPredictedSatInfo* info, const u8* satellites,
                                          TQkSatPosVel* records, const TQkEcef* userEcef,
                                          const TQkLla* userLla, const TQkAgpsTime* time,
                                          u32 sourceFlags, s32* source);
// Light visibility test: position and elevation only, no travel time, no Earth rotation.
int QkGetSatsAboveHorizon(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                          const TQkEcef* userEcef, const TQkLla* userLla, const TQkAgpsTime* time,
                          double* elevation, u32 sourceFlags, s32* source);
