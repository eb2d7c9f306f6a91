// The tracking modes' table for the engine (see the header).
#include "trackmodes/modes.h"

#include "engine/results.h"
#include "trackmodes/adaptive_snap.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/signal_test.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/standins.h"
#include "trackmodes/tlm_download.h"
#include "trackmodes/track_filters.h"
#include "trackmodes/tracking.h"
#include "trackmodes/verify_how.h"

namespace {
// Builds, at compile time where possible, the table through which the engine reaches the mode
// machines, job handlers and hooks. The table starts out value-initialised, so a job slot not
// assigned here stays null. A slot's index is the job type: the NCFIX search is posted as type 5
// and its handler sits in slot 5, so moving an entry means changing the type where the job is
// posted.
constexpr TQkTrackModes MakeTable() {
  TQkTrackModes t{};
  t.tracking = &Tracking;
  t.hotStart = &HotStartSM;
  t.signalTest = &SignalTestSM;
  // Job types 0 to 2 share one handler, as types 3 and 4 do below.
  t.jobs[0] = HandlerEphSubFrame;
  t.jobs[1] = HandlerEphSubFrame;
  t.jobs[2] = HandlerEphSubFrame;
  t.jobs[3] = HandlerAlmanacSubFrame;
  t.jobs[4] = HandlerAlmanacSubFrame;
  t.jobs[5] = HandleNcfixProcess;
  t.jobs[6] = HandleTlmProcess;
  t.jobs[9] = HandleHotStartCoherentSnap;
  t.jobs[10] = HandleHotStartNoneCoherentSnap;
  t.jobs[13] = HandleVerifyHow;
  t.jobs[19] = HandleVerifyEphBits;
  t.isHaveDataBits = isHaveDataBits;
  t.reqTlmFlagForSatSet = QkAgpsReqTlmFlagForSatSet;
  t.isSatTlmReq = IsSatTlmReq;
  t.useNavSolutionForSync = UseNavSolutionForSync;
  t.filterByElevationCond = FilterByElevationCond;
  t.filterByElevation = FilterByElevation;
  t.notNcfixCond = NotNcfixCond;
  t.prepareAtStart = AdaptiveSnapLaddersBuild;
  return t;
}
}  // namespace

const TQkTrackModes gQkTrackModes = MakeTable();

// The engine is handed the table's address; the table has static storage, so the pointer stays
// valid while the program runs.
int QkTrackModesInstall() {
  QkAgpsSetNavResetCheck(isSnapGoodForNavReset);
  return QkApiGpsSetTrackModes(&gQkTrackModes);
}
