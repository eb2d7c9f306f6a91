// Stand-ins for the tracking navigation services that engine control calls before the
// filter has them. A module that builds one deletes its line here. The prediction between
// fixes (tracknav/output_prediction.h) answers -2 until it exists.
#pragma once
#include "tracknav/output_prediction.h"
