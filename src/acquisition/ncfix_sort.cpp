// Ranking and reset helpers of the unaided acquisition.
#include "acquisition/ncfix_sort.h"

#include <algorithm>
#include <cstring>

#include "dsp/heap_sort.h"

// Sorts indices rather than records, so src stays intact until the strongest entries are in dst;
// only then are its first slots overwritten. The lookup and the resets are independent helpers
// that keep no state between calls.
int sortRawResultsBySNR(int n, float lowSnr, int keep, TQkSatMeasurement* src, TQkSatMeasurement* dst, s16* order,
                        float* floats) {
  n = std::max(n, 0);
  keep = std::clamp(keep, 0, n);
  for (int i = 0; i < n; ++i) {
    floats[i] = src[i].snr;
    order[i] = static_cast<s16>(i);
  }
  Gsl_heapsort_index(order, floats, static_cast<u32>(n), sizeof(float), cmp_float);
  // Ascending order: the strongest entry is the last index.
  for (int k = 0; k < keep; ++k) dst[k] = src[order[n - 1 - k]];
  int weak = -1;
  for (int k = 0; k < keep; ++k) {
    src[k].svid = dst[k].svid;
    src[k].status = dst[k].status;
    src[k].codePhase = dst[k].codePhase;
    src[k].doppler = dst[k].doppler;
    src[k].snr = dst[k].snr;
    // dst descends, so the first hit starts the weak tail: with lowSnr 20 the limit is 23.5, and
    // SNRs 30, 23, 21 give 1.
    if (weak < 0 && dst[k].snr < lowSnr + kQkSortWeakMarginDb) weak = k;
  }
  // Written even when n is 0, so order needs room for one element.
  order[0] = static_cast<s16>(weak);
  return keep;
}

int searchSVidFound(int svid, const TQkSatMeasurement* list, int n) {
  // An unconfirmed entry of the same satellite does not end the scan; a later confirmed one still
  // counts.
  for (int i = 0; i < n; ++i)
    if (list[i].svid == svid && list[i].status == kQkMeasConfirmed) return kQkSvFoundMark;
  return 0;
}

void AgpsAidingReset(TQkAidingList* list) { std::memset(list, 0, sizeof(*list)); }

void QkAgpsMeasureReset(TQkSatMeasurement* list, int n) {
  for (int i = 0; i < n; ++i) {
    list[i].svid = 0;
    list[i].status = 0;
    list[i].codePhase = 0.0f;
    list[i].doppler = 0.0f;
    list[i].snr = 0.0f;
  }
}
