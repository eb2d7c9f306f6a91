// One-time start-up of the numerics kit.
#include "dsp/math_init.h"

#include "common/system_init.h"
#include "dsp/fft.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/math_trig.h"

int QkMathInit() {
  int rc = QkMathTrigInit();
  if (rc < 0) return rc;
  rc = QkMathFixedInit();
  if (rc < 0) return rc;
  // The platform FFT of the 1024-point inverse transform; when it cannot be had the transform
  // stays on the radix-4 path (logged once), so its result does not fail the start-up.
  QkFftPlatformInit();
  return rc;
}

int QkMathInitRegister() { return QkSystemSetMathInitHook(QkMathInit); }
