// The aiding verification's job record: the job header, the snap request as it was when the
// verification snap was taken (its aiding list included), the first samples of that snap and
// the job's own working records. The flow-manager thread fills the first part and queues the
// job on "JOBE", whose handler works in the rest.
// Records: TQkVerifyJob.
#pragma once
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/ncfix_thresholds.h"
#include "records/raw_results.h"
#include "records/required_sats.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"

inline constexpr u32 kQkVerifyJobSampleBytes = 32768;
inline constexpr u32 kQkVerifyUnaidedEntries = 33;

struct TQkVerifyJob {
  // filled by the flow-manager thread
  TQkJobDescriptor job;
  TQkSnapRequest request;
  u32 sampleBytes;  // bytes of samples held
  u8 samples[kQkVerifyJobSampleBytes];
  // the handler's
  TQkSnapRequest search;          // the searches' copy of the request
  TQkNcfixThresholds thresholds;  // and of the engine's search thresholds
  TQkRawResults results;          // of the aided search
  u8 aided[kQkAidingEntries];     // by satellite number: 1 = in the job's aiding list
  TQkRequiredSats candidates;     // the satellites the unaided search looks for
  TQkSatMeasurement unaided[kQkVerifyUnaidedEntries];
};
static_assert(offsetof(TQkVerifyJob, job) == 0);
