// Horizontal distance of two geodetic positions on the flat-Earth approximation the flow
// manager uses for its position checks.
#pragma once
#include "position/geodesy.h"

// *out = trunc(sqrt(dlat^2 + dlon^2) x 6378137 x cos(latitude of a)) in whole metres (angles in
// radians). 0; -1 for a null argument.
int FmCalcDistanceMeters(const TQkLla* a, const TQkLla* b, double* out);
