// Atmospheric signal delays: the modified Hopfield troposphere prepared from a relative
// humidity, the broadcast (Klobuchar) ionosphere, and the per-satellite caches that recompute
// delays and look angles only every so many seconds.
#pragma once
#include "common/time.h"
#include "common/gps_constants.h"
#include "records/sat_measurement.h"
#include "records/aiding_records.h"
#include "position/geodesy.h"
#include "records/delay_records.h"
#include "records/prepared_list.h"
#include "records/sat_pos_vel.h"

struct TQkRawResults;

namespace delays {
inline constexpr double kChip = 293.05225;                 // m
inline constexpr float kChipF = 293.05224609375f;
inline constexpr float kLightF = kQkSpeedOfLightF;
inline constexpr float kL1F = kQkL1HzF;
inline constexpr double kEarthRadiusKm = wgs84::kA / 1000.0;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kRefreshDelays = 100.0;  // s, plus the cache index
inline constexpr s32 kRefreshAngles = 30;        // s, plus the cache index
}  // namespace delays

// The troposphere model for a relative humidity in percent at 294.65 K.
void InitTropo(TQkTropoModel* out, float relativeHumidity);
// Hopfield delay at the user's height and an elevation. 0; -6 ("a1gl") with delay 0 for a
// negative elevation unless keep is set (then 0).
int CalcTropoDel(const TQkLla* user, const TQkTropoModel* model, float elevation, float* delay,
                 u8 keep);
// Klobuchar delay in metres for the user, elevation and azimuth (rad) and the time of week. 0.
int CalcIonoDel(const TQkLla* user, const TQkIonosphereParams* params, float elevation,
                float azimuth, double timeOfWeek, float* delay);
// The same pierce point with a fixed diurnal cosine instead of the broadcast coefficients. 0.
int CalcIonoDelbyConst(const TQkLla* user, float elevation, float azimuth, double timeOfWeek,
                       float* delay);
// Delays of local vector vectorIndex through the cache entry at cacheIndex: served from the
// cache when it is younger than cacheIndex + 100 s unless forced. The troposphere result, or 0
// from the cache.
int GetIonoTropoDelay(const TQkEnu* vectors, const TQkLla* user, const TQkIonosphereParams* params,
                      const TQkTropoModel* model, double time, TQkDelayCacheEntry* cache,
                      s16 force, s16 vectorIndex, s16 cacheIndex, float* ionosphere,
                      float* troposphere, u8 keep);
// Elevation in degrees of each vector into *out (the last one stays). 0; -6 for a zero-length
// vector ("a1gd") or, unless keep, one below the horizon ("a1gb").
int ExcludeLowElSats(u16 count, const TQkEnu* vectors, s32 printed, double* out, u8 keep);
// Elevation and azimuth of difference d (range m) through the look-angle entry at cacheIndex,
// recomputed when forced, empty, or older than cacheIndex + 30 s, and only for a range above
// 1e-9 m. 0.
int GetElevationAzimuth(const TQkEcef* d, const TQkLla* user, const TQkAgpsTime* time,
                        TQkLookAngleEntry* cache, double range, s16 force, s16 cacheIndex,
                        double* elevation, double* azimuth);
// Turns the snap's measurements into the prepared list: for each measurement whose satellite
// has a predicted position and which is not excluded, the delays through the cache (local
// vector = the entry's index, cache index = satellite number) into ionosphere[] and
// troposphere[], then range = code phase x chip - delays and range rate = -Doppler x c / L1 in
// single precision. Both counts take the number of entries written. The last delay result (0
// when none ran).
int CalcTropoIonoCphDopTrackMngr(const TQkRawResults* snap, TQkPreparedList* list,
                                 const TQkSatPosVel satellites[33], const TQkEnu* vectors,
                                 const TQkLla* user, const TQkIonosphereParams* params,
                                 const TQkTropoModel* model, TQkDelayCacheEntry* cache,
                                 float* ionosphere, float* troposphere, u8 keep);
