// One-time start-up of the numerics kit.
#include "dsp/math_init.h"

#include "common/system_init.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/math_trig.h"

int QkMathInit() {
  const int rc = QkMathTrigInit();
  if (rc < 0) return rc;
  return QkMathFixedInit();
}

int QkMathInitRegister() { return QkSystemSetMathInitHook(QkMathInit); }
