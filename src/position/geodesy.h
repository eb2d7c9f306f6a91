// WGS-84 frames and the small numeric helpers every navigation module shares: ECEF, geodetic
// and local-level records and the conversions between them, a range plausibility test, clock
// bias on a GPS time tag, the oscillator drift average and the difference of two time tags.
#pragma once
#include "common/gps_constants.h"
#include "common/time.h"
#include "common/types.h"
#include "dsp/matrix.h"
#include "records/geodesy_records.h"

// Closed-form ECEF to geodetic (Heikkinen); longitude in (-pi, pi]. On the polar axis the
// result is (+-pi/2, 0, |z| - b), and all zeros only at the origin.
void Ecef2LlaC(const TQkEcef* in, TQkLla* out);
// Iterative ECEF to geodetic (Newton on the foot point); longitude in [0, 2 pi). 0, or -1
// (logged, out unwritten) when a square-root argument turns negative.
int Ecef2Lla(const TQkEcef* in, TQkLla* out);
// Geodetic (radians) to ECEF.
void Lla2EcefC(const TQkLla* in, TQkEcef* out);
// Geodetic with latitude and longitude in degrees to ECEF, through the geocentric latitude. 0.
int Lla2Ecef(const TQkLla* in, TQkEcef* out);
// point - reference rotated into the reference's local frame (north, east, up).
void Ecef2EnuCoord(const TQkEcef* point, const TQkEcef* reference, TQkEnu* out);
// Local vector about reference back to ECEF, through the inverted rotation. 0, or -6 ("a1bJ")
// when a matrix of the work record cannot be laid out.
int Enu2EcefCoord(const TQkEnu* local, const TQkEcef* reference, TQkEcef* out,
                  TQkEnuMatrixWork* work);
// -8 for a range of zero length (strictly within +-1e-5), else 0.
int QkRangeIsValid(double value);

// Subtracts a bias in nanoseconds from the tag, carrying through QkTimeAdd when needed.
void ClkAddBiasNS(TQkAgpsTime* tag, s32 biasNs);
// seconds - (biasMs ms + biasNs ns) + the tag, as the tag's seconds and nanoseconds (the week
// is not touched; callers keep the result within the week). 0.
int ClkAddBias(TQkAgpsTime* tag, s32 biasNs, s32 biasMs, double seconds);
// Shifts the three-entry drift history (newest first) and returns the mean of the three
// newest values when they agree within 0.1, else 0.0 (out then holds the new value).
float ClkCalcAverageDrift(float history[3], float value, float* out);
// t1 - t2 in seconds. 0; -1 for a null pointer.
int QkTimeDiffdbl(const TQkAgpsTime* t1, const TQkAgpsTime* t2, double* out);

// Horizontal distance of two geodetic positions on the flat-Earth approximation the flow
// manager uses for its position checks: *out = trunc(sqrt(dlat^2 + (dlon x cos(latitude of
// a))^2) x 6378137) in whole metres (angles in radians). 0; -1 for a null argument.
int FmCalcDistanceMeters(const TQkLla* a, const TQkLla* b, double* out);
