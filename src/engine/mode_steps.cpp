// The steps shared by the mode machines (see mode_steps.h).
#include "engine/mode_steps.h"

#include <cstring>

#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "records/agps_data.h"

int GetJobIndex(TQkAgpsData* data, int svid, int find) {
  if (data == nullptr) return -1;
  TQkStripJobSlot* slots = data->modeSteps.stripJobs;
  if (find != 0) {
    if (svid < 1 || svid > 32) return -1;
    for (u32 i = 0; i < kQkStripJobSlots; ++i) {
      if (QkJobStateGet(&slots[i].job) != EQkJobStateFree && slots[i].svid == svid) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  for (u32 i = 0; i < kQkStripJobSlots; ++i) {
    if (QkJobStateGet(&slots[i].job) == EQkJobStateFree) {
      std::memset(&slots[i], 0, sizeof slots[i]);
      QkJobStateSet(&slots[i].job, EQkJobStateReserved);
      return static_cast<int>(i);
    }
  }
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aH0,%d", kQkStripJobSlots);
  return -1;
}
