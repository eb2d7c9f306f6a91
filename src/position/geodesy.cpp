// WGS-84 conversions and GPS time-tag helpers.
#include "position/geodesy.h"

#include <cmath>

#include "common/log.h"
#include "common/os/os_math.h"
#include "common/result_codes.h"

using namespace wgs84;

namespace {

// Converts positions between ECEF, geodetic and local north-east-up coordinates, and does small
// arithmetic on ranges, clock drift and GPS time tags. Nothing is kept between calls: the drift
// history and the matrix workspace belong to the caller. Both local-frame conversions take the
// reference's latitude and longitude from the closed-form Ecef2LlaC, so its choices on the polar
// axis and at the centre fix their axes. The paired conversions are not interchangeable, because
// their angle units, longitude ranges and failure results differ.
constexpr u32 kModuleGeodesy = 0;
constexpr u32 kModuleClock = 10;
constexpr double kPolarAxis = 1e-9;   // m from the axis
constexpr double kEquatorPlane = 0.1;  // m from the plane
constexpr double kFootTolerance = 0.1;
constexpr int kFootIterations = 100;
constexpr double kRangeZero = 1e-5;
constexpr double kDriftAgreement = 0.1;

}  // namespace

void Ecef2LlaC(const TQkEcef* in, TQkLla* out) {
  const double x = in->x, y = in->y, z = in->z;
  const double p = std::sqrt(x * x + y * y);
  if (p < kPolarAxis) {
    // On the axis the longitude is undefined and taken as 0; the latitude is a pole unless the
    // point is the centre itself.
    if (z == 0.0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModuleClock, __func__, "a19Y");
      *out = TQkLla{0.0, 0.0, 0.0};
      return;
    }
    *out = TQkLla{z > 0 ? kPi / 2 : -kPi / 2, 0.0, std::fabs(z) - kB};
    return;
  }
  const double F = k54B2 * z * z;
  const double G = p * p + kOneMinusE2 * z * z - kE2A2MinusB2;
  const double c = kE4 * F * p * p / (G * G * G);
  // In the equator plane z = 0 makes F and c zero, so s = 1, k = 3, P = 0 and Q = 1. Then r0
  // becomes kA and the height reduces to p - kA.
  const double s = std::pow(1.0 + c + std::sqrt(c * c + 2.0 * c), 0.3333333333333333);
  const double k = s + 1.0 / s + 1.0;
  const double P = F / (3.0 * k * k * G * G);
  const double Q = std::sqrt(1.0 + k2E4 * P);
  const double r0 = -(P * kE2 * p) / (1.0 + Q) +
                    std::sqrt(kA2Half * (1.0 + 1.0 / Q) - P * kOneMinusE2 * z * z / (Q * (1.0 + Q)) -
                              P * p * p / 2.0);
  const double pe = p - kE2 * r0;
  const double U = std::sqrt(pe * pe + z * z);
  const double V = std::sqrt(pe * pe + kOneMinusE2 * z * z);
  const double z0 = kB2 * z / (kA * V);
  out->height = U * (1.0 - kB2 / (kA * V));
  out->latitude = std::atan((z + kEp2 * z0) / p);
  double longitude = std::atan(y / x);
  // The arctangent covers just the half plane x > 0, so the other half is shifted by pi with the
  // sign of y. For x = y = -1 it gives pi/4, which becomes -3 pi/4.
  if (x < 0) longitude += y >= 0 ? kPi : -kPi;
  out->longitude = longitude;
}

int Ecef2Lla(const TQkEcef* in, TQkLla* out) {
  const double x = in->x, y = in->y, z = in->z;
  const double p = std::sqrt(x * x + y * y);
  const double K = 1.0 + kOneMinusE2 * (p / z) * (p / z);
  if (K < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModuleGeodesy, __func__, "ahF,%f,%f,%f", x, y, z);
    return EQkInvalidArgument;
  }
  double u = 0.0;
  // Close to the equator plane u, the z coordinate of the foot point, stays 0, which avoids
  // relying on p / z for a tiny z.
  if (std::fabs(z) >= kEquatorPlane) {
    // The start value is where the line from the centre to the point crosses the ellipsoid, on the
    // same side of the equator as z.
    u = (z < 0 ? -kB : kB) / std::sqrt(K);
    for (int iteration = 0; iteration < kFootIterations; ++iteration) {
      const double w = 1.0 - (u / kB) * (u / kB);
      // A step that lands beyond a pole (|u| > kB) would need the root of a negative number, so
      // the search gives up before out is written.
      if (w < 0) {
        qkxlog_with_arguments(QKLOG_ERROR, kModuleGeodesy, __func__, "ahE,%d,%f", iteration, w);
        return EQkInvalidArgument;
      }
      const double s = std::sqrt(w);
      const double D = (u - z) * kOneMinusE2 - u;
      const double f = (u / kA) * p / D + s;
      const double df = -u / (s * kB2) - (kOneMinusE2 * p * z / kA) / (D * D);
      const double next = u - f / df;
      // The step is measured before u is replaced, and the new u is kept even when it ends the
      // loop.
      const bool done = std::fabs(u - next) <= kFootTolerance;
      u = next;
      if (done) break;
    }
  }
  // Horizontal radius of the ellipsoid at height u above the equator plane; for u = 0 it equals
  // kA.
  const double p0 = kA2OverB * std::sqrt(kOneMinusE2 - (u / kA) * (u / kA));
  double height = std::sqrt((p0 - p) * (p0 - p) + (u - z) * (u - z));
  // The root above has lost the sign, so a point no farther from the centre than its foot point is
  // taken as below the surface.
  if (p * p + z * z <= p0 * p0 + u * u) height = -height;
  out->height = height;
  out->latitude = std::atan(u / (p0 * kOneMinusE2));
  const double a = std::asin(y / p);
  // The arcsine lies within +-pi/2 and is unfolded into [0, 2 pi). For x = y = -1 it is -pi/4 and
  // the result is 5 pi/4, where Ecef2LlaC gives -3 pi/4.
  out->longitude = x < 0 ? kPi - a : (y < 0 ? a + 2.0 * kPi : a);
  return EQkOk;
}

void Lla2EcefC(const TQkLla* in, TQkEcef* out) {
  const double phi = in->latitude, lambda = in->longitude, h = in->height;
  const double t = std::tan(phi);
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  // Distance of the surface point from the axis, already including the cosine of the latitude, so
  // the height term alone is multiplied by cosPhi below.
  const double k = kA / std::sqrt(1.0 + kOneMinusE2 * t * t);
  out->x = k * std::cos(lambda) + h * cosPhi * std::cos(lambda);
  out->y = k * std::sin(lambda) + h * cosPhi * std::sin(lambda);
  out->z = kAOneMinusE2 * sinPhi / std::sqrt(1.0 - kE2 * sinPhi * sinPhi) + h * sinPhi;
}

int Lla2Ecef(const TQkLla* in, TQkEcef* out) {
  const double phi = in->latitude * kPi / 180.0;
  const double lambda = in->longitude * kPi / 180.0;
  const double h = in->height;
  const double t = kOneMinusE2 * std::tan(phi);
  const double sinPsi = t / std::sqrt(1.0 + t * t);
  // The geocentric latitude keeps the sign of phi and lies within +-pi/2.
  const double cosPsi = std::sqrt(1.0 - sinPsi * sinPsi);
  // Ellipsoid radius along the geocentric latitude: kB at a pole, kA at the equator.
  const double R = kB / std::sqrt(sinPsi * sinPsi + kOneMinusE2 * cosPsi * cosPsi);
  // The surface point uses the geocentric angle, but the height runs along the ellipsoid normal
  // and so uses the geodetic phi.
  const double horizontal = R * cosPsi + h * std::cos(phi);
  out->x = horizontal * std::cos(lambda);
  out->y = horizontal * std::sin(lambda);
  out->z = R * sinPsi + h * std::sin(phi);
  return EQkOk;
}

void Ecef2EnuCoord(const TQkEcef* point, const TQkEcef* reference, TQkEnu* out) {
  const double dx = point->x - reference->x;
  const double dy = point->y - reference->y;
  const double dz = point->z - reference->z;
  TQkLla ref;
  Ecef2LlaC(reference, &ref);
  const double sp = std::sin(ref.latitude), cp = std::cos(ref.latitude);
  const double sl = std::sin(ref.longitude), cl = std::cos(ref.longitude);
  out->north = -sp * cl * dx - sp * sl * dy + cp * dz;
  out->east = -sl * dx + cl * dy;
  out->up = cp * cl * dx + cp * sl * dy + sp * dz;
}

int Enu2EcefCoord(const TQkEnu* local, const TQkEcef* reference, TQkEcef* out,
                  TQkEnuMatrixWork* work) {
  work->n = 3;
  work->columns = 1;
  work->A = dmatrix2(3, 3, work->areaA);
  work->B = dmatrix2(3, 2, work->areaB);
  work->C = dmatrix2(3, 2, work->areaC);
  work->D = dmatrix2(3, 2, work->areaD);
  if (work->A == nullptr || work->B == nullptr || work->C == nullptr || work->D == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModuleClock, __func__, "a1bJ");
    return EQkGeneralError2;
  }
  MzeroD(work->A, 3, 3);
  MzeroD(work->B, 3, 2);
  MzeroD(work->C, 3, 2);
  MzeroD(work->D, 3, 2);
  TQkLla ref;
  Ecef2LlaC(reference, &ref);
  const double sp = std::sin(ref.latitude), cp = std::cos(ref.latitude);
  const double sl = std::sin(ref.longitude), cl = std::cos(ref.longitude);
  TQkDMatrix A = work->A, B = work->B, C = work->C, D = work->D;
  // D is a filler right-hand side; the solve is run for the inverse it leaves in A, and D is not
  // read afterwards.
  for (int r = 1; r <= 3; ++r) D[r][1] = 1.0;
  B[1][1] = local->east;
  B[2][1] = local->north;
  B[3][1] = local->up;
  // Rows are east, north, up, matching the order of B, while columns are x, y, z. Indices start at
  // 1.
  A[1][1] = -sl;
  A[1][2] = cl;
  A[1][3] = 0.0;
  A[2][1] = -sp * cl;
  A[2][2] = -sp * sl;
  A[2][3] = cp;
  A[3][1] = cp * cl;
  A[3][2] = cp * sl;
  A[3][3] = sp;
  gaussjD(A, 3, D, 1);
  MMultD(C, A, B, 3, 3, 3, 1);
  out->x = C[1][1] + reference->x;
  out->y = C[2][1] + reference->y;
  out->z = C[3][1] + reference->z;
  return EQkOk;
}

int QkRangeIsValid(double value) {
  return (value > -kRangeZero && value < kRangeZero) ? EQkOutOfBounds : EQkOk;
}

void ClkAddBiasNS(TQkAgpsTime* tag, s32 biasNs) {
  // Widened to 64 bits so that a bias larger than the nanosecond field gives a negative number
  // instead of wrapping.
  const s64 ns = static_cast<s64>(tag->nanoseconds) - biasNs;
  if (biasNs != 0 && ns >= 0 && ns <= 999999999) {
    tag->nanoseconds = static_cast<u32>(ns);
    return;
  }
  // Reached when the second changes, and also for a zero bias. With 500 ns in the tag and a bias
  // of 2000 the difference is -1500, so the borrow is left to QkTimeAdd.
  QkTimeAdd(tag, -static_cast<double>(biasNs) * 1e-9);
}

int ClkAddBias(TQkAgpsTime* tag, s32 biasNs, s32 biasMs, double seconds) {
  // The sum must not be negative, since it is stored unsigned. A tag of 10 s with a bias of 1 ms
  // and 500 ns gives 9.9989995, stored as 9 s and about 998999500 ns.
  const double v = (seconds - (biasMs * 0.001 + biasNs * 1e-9)) +
                   (tag->seconds + tag->nanoseconds * 1e-9);
  u64 whole = 0, fraction = 0;
  QkMathDoubleToU64(QkMathFloor(v), &whole);
  QkMathDoubleToU64(QkMathMod(v, 1.0) / 1e-9, &fraction);
  u32 high = 0;
  QkMathU64ToU32(whole, &tag->seconds, &high);
  QkMathU64ToU32(fraction, &tag->nanoseconds, &high);
  return EQkOk;
}

float ClkCalcAverageDrift(float history[3], float value, float* out) {
  // Both old values are read before the shift below overwrites them.
  const float old1 = history[0], old2 = history[1];
  history[2] = history[1];
  history[1] = history[0];
  history[0] = value;
  *out = value;
  auto agrees = [](float a, float b) {
    const double d = static_cast<double>(a - b);
    return d > -kDriftAgreement && d < kDriftAgreement;
  };
  // Each pair has to agree, not just neighbours: 1.00, 1.08 and 1.16 fail because the outer two
  // differ by 0.16.
  if (agrees(value, old1) && agrees(value, old2) && agrees(old1, old2)) {
    *out = (value + old1 + old2) / 3.0f;
    return *out;
  }
  return 0.0f;
}

int QkTimeDiffdbl(const TQkAgpsTime* t1, const TQkAgpsTime* t2, double* out) {
  if (t1 == nullptr || t2 == nullptr || out == nullptr) return EQkInvalidArgument;
  // The signed casts turn the wrapped unsigned difference back into a negative one. Week 2001
  // second 5 minus week 2000 second 604795 is 604800 - 604790 = 10 s.
  double d = static_cast<s16>(t1->week - t2->week) * static_cast<double>(kQkSecondsPerWeek) +
             static_cast<s32>(t1->seconds - t2->seconds);
  d += t1->nanoseconds * 1e-9;
  d -= t2->nanoseconds * 1e-9;
  *out = d;
  return EQkOk;
}

int FmCalcDistanceMeters(const TQkLla* a, const TQkLla* b, double* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return -1;
  const double dLat = a->latitude - b->latitude;
  const double dLon = a->longitude - b->longitude;
  // The parallel shrinks with the latitude; the meridian does not.
  const double east = dLon * std::cos(a->latitude);
  // An angle of 0.0001 rad along the meridian is 637.8 m, which is reported as 637.
  const double d = std::sqrt(dLat * dLat + east * east) * kA;
  *out = static_cast<double>(static_cast<u32>(std::fabs(std::trunc(d))));
  return 0;
}
