// WGS-84 coordinate records the subsystems exchange: ECEF, geodetic and local-level vectors,
// and the matrix work record of the local-to-ECEF conversion.
#pragma once
#include "common/types.h"
#include "dsp/matrix.h"

// WGS-84 Earth-centred Earth-fixed vector: m, m/s or m/s^2.
struct TQkEcef {
  double x;
  double y;
  double z;
};
// Geodetic latitude and longitude in radians (degrees for Lla2Ecef alone), height in metres
// above the ellipsoid.
struct TQkLla {
  double latitude;
  double longitude;
  double height;
};
// Local-level vector about a reference point, stored north, east, up.
struct TQkEnu {
  double north;
  double east;
  double up;
};
static_assert(sizeof(TQkEcef) == 24 && sizeof(TQkLla) == 24 && sizeof(TQkEnu) == 24);

// Matrix work of Enu2EcefCoord: four handles, the dimension and column count, and element
// areas laid out by dmatrix2 for n up to 4 (A n x n; B, C, D n x 2).
inline constexpr int kQkEnuMaxDim = 4;
struct TQkEnuMatrixWork {
  TQkDMatrix A;
  TQkDMatrix B;
  TQkDMatrix C;
  TQkDMatrix D;
  s16 n;
  s16 columns;
  alignas(8) u8 areaA[QkDMatrix2Size(kQkEnuMaxDim, kQkEnuMaxDim)];
  alignas(8) u8 areaB[QkDMatrix2Size(kQkEnuMaxDim, 2)];
  alignas(8) u8 areaC[QkDMatrix2Size(kQkEnuMaxDim, 2)];
  alignas(8) u8 areaD[QkDMatrix2Size(kQkEnuMaxDim, 2)];
};
// Callers hand in a 1008-byte scratch area for it.
static_assert(sizeof(TQkEnuMatrixWork) <= 1008);
