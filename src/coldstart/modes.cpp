// The cold start's table for the engine (see the header).
#include "coldstart/modes.h"

#include "coldstart/aided_detect.h"
#include "coldstart/autonomous.h"
#include "coldstart/channel_settings.h"
#include "coldstart/earlier_time_sync.h"
#include "coldstart/fine_time.h"
#include "coldstart/first_position.h"
#include "coldstart/frame_jobs.h"
#include "coldstart/search.h"
#include "coldstart/sky_download.h"
#include "coldstart/time_of_week.h"
#include "coldstart/unified_hot_start.h"
#include "coldstart/verification.h"

namespace {
// Builds the cold start's entry table for the engine: state machines by address, job handlers
// placed by job number, and plain function hooks. The table starts zeroed, so a job number that
// gets no handler here keeps a null entry. QkColdStartModesInstall passes on the address of
// gQkColdStartModes, which has static lifetime, and returns the engine's own result code.
constexpr TQkColdStartModes MakeTable() {
  TQkColdStartModes t{};
  t.aided = &UnifiedHotStart;
  t.autonomous = &AutonomousNew;
  t.jobs[7] = HandleAdditionSearch;
  t.jobs[8] = HandleFrame;
  t.jobs[11] = HandleDetectHow;
  t.jobs[12] = HandleFrameInTimeSync;
  t.jobs[15] = HandleAidedNcfix;
  t.jobs[16] = HandleProcessSnap;
  t.jobs[17] = HandleInitialPosition;
  t.jobs[18] = HandleFtsDetectHow;
  t.checkNcfixRequest = CheckNcfixRequest;
  t.checkEphemerisDownload = CheckEphemerisDownload;
  t.saveBits = QkSaveBitsHook;
  t.detectAutonomousSatellites = &DetectAutonomousSatellitesSM;
  t.findHowAidingHelper = FindHowAidingHelper;
  t.updateDownloadList = UpdateDownloadList;
  return t;
}
}  // namespace

const TQkColdStartModes gQkColdStartModes = MakeTable();

int QkColdStartModesInstall() { return QkApiGpsSetColdStartModes(&gQkColdStartModes); }
