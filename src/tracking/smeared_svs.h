// The smeared-satellite filter run after every non-coherent detection: a strong satellite
// leaks into other satellites' correlators as a cross-correlation at its own Doppler modulo
// the detector's Doppler span, so weak detections that sit at a strong one's Doppler are
// removed from the measurement list. Also the list helpers of the tracking detectors.
#pragma once
#include "common/types.h"

struct TQkSatMeasurement;

inline constexpr int kQkSmearSets = 11;

// One parameter set of the filter.
struct TQkSmearSet {
  float strongCoherent;     // dB: a coherent entry above this is strong
  float strongNonCoherent;  // dB: a non-coherent entry above this is strong
  float weakLimit;          // dB: a candidate below this is weak
  float window;             // Hz: folded Doppler distance at which a weak entry goes
  u8 weakKind;              // kind of the candidates (0 non-coherent, 1 coherent)
};
extern const TQkSmearSet kQkSmearSetTable[kQkSmearSets];

// Runs the 11 sets in order over results (count entries); mode (ms per row) fixes the Doppler
// span 1000 / mode Hz; thresholds is not read. 0; -1 for a null results or count or a mode
// below 1; a set's failure after the line "m1" (the list then holds what earlier sets left).
int SpFindSmearedSVs(TQkSatMeasurement* results, u16* count, int mode, const void* thresholds,
                     void* work, u32 workSize);
// One set: weak entries within window Hz of a strong entry's folded Doppler are removed, the
// others keep their order. -3 when the work pad cannot give two buffers of count bytes.
int FindSmearedSVs2(TQkSatMeasurement* results, u16* count, int mode, float strongCoherent,
                    float strongNonCoherent, float window, float weakLimit, int weakKind,
                    void* work, u32 workSize);

// Copies kind, svid, status, code phase, Doppler and SNR of n entries (later fields stay).
void CopySTCMeasure(const TQkSatMeasurement* from, TQkSatMeasurement* to, int n);
// Copies n 32-bit words. 0; -6 (logged "aVP") for a null pointer.
int copyVec(const s32* from, s32* to, int n);
// x brought into [0, m); m must be positive (x is returned as it is otherwise).
float mod_float(float x, float m);
