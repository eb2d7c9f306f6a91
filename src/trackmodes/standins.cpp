// Stand-ins of the tracking modes (see the header).
#include "trackmodes/standins.h"


#include "common/result_codes.h"
#include "records/agps_data.h"
#include "engine/standins.h"

int HandlerEphSubFrame(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandlerAlmanacSubFrame(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleNcfixProcess(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleTlmProcess(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleVerifyHow(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleVerifyEphBits(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }

namespace {
const TQkStateMachineState kSignalTestRows[] = {
    {EQkStateKindAction, {QkStandInModeWait}, 0, nullptr, 0, nullptr, nullptr, "STWait"}};
}  // namespace

const TQkStateMachine SignalTestSM = {"SignalTestSM", kSignalTestRows, 1};

int QkAgpsReqTlmFlagForSatSet(TQkAgpsData* data, u8 svid, int on) {
  if (data == nullptr || svid < 1 || svid > 32) return EQkInvalidArgument;
  const u32 bit = 1u << (svid - 1);
  if (on != 0) {
    QkAgpsWordOr(data->tlmRequestMask, bit);
  } else {
    QkAgpsWordClear(data->tlmRequestMask, bit);
  }
  return EQkOk;
}

int IsSatTlmReq(TQkAgpsData* data, u8 svid) {
  if (data == nullptr || svid < 1 || svid > 32) return 0;
  return (QkAgpsWordLoad(data->tlmRequestMask) & (1u << (svid - 1))) != 0 ? 1 : 0;
}
