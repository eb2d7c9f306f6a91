// The decoding limits record lives with the engine context's records.
#pragma once
#include "records/decode_limits.h"
