// Detection thresholds of the non-coherent detectors as functions of the integration length:
// the tracking detector's table and the three tables of the non-coherent FFT acquisition
// (detection level, level above noise for the smear test, smear criterion). Pure lookups.
#pragma once
#include "common/types.h"

// Each lookup takes the row of the last key (ms) that does not exceed ms; a length below the
// first key takes the first row. Results in dB.
float NC_Threshold(int ms);                   // tracking detector and the acquisition managers
float NC_Threshold4NCFIX(int ms);             // acquisition detection level
float NCFIX_Threshold_dBAboveNoise(int ms);   // acquisition smear level above the noise
float NC_Smear_Threshold_Define(int ms);      // acquisition smear criterion above the noise
