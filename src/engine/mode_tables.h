// The mode machines and job handlers of the cold-start and tracking modes, as the engine sees
// them. Those modes sit above the engine, so each installs its table here at start-up (the
// daemon, the tools and the test fixtures call QkColdStartModesInstall and
// QkTrackModesInstall); the top-level mode machine and the flow manager read the tables back.
// A slot left null means "not provided": the machine is skipped, the job type stays
// unregistered, the hook answers as documented beside it.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;

struct TQkColdStartModes {
  const TQkStateMachine* aided;       // the aided cold start's top machine
  const TQkStateMachine* autonomous;  // the unaided cold start's top machine
  // Job handlers by job id (7, 8, 11, 12, 15, 16, 17 and 18 are the cold start's).
  TQkJobHandler jobs[kQkJobTypeCount];
  int (*checkNcfixRequest)(TQkAgpsData* data);       // null: no request (0)
  int (*checkEphemerisDownload)(TQkAgpsData* data);  // null: nothing to download (0)
  // Gate samples of a correlation block into the time candidates' bit stores (SaveBits of the
  // cold start; the signal test calls it). null: not provided (-2).
  int (*saveBits)(TQkAgpsData* data, u32 blockIndex, const u8* block);
  // Cold-start services of the signal test (trackmodes/signal_test.h).
  const TQkStateMachine* detectAutonomousSatellites;  // the unaided detection snap; null: -2
  int (*findHowAidingHelper)(TQkAgpsData* data);       // HOW-snap aiding; null: -2
  TQkStateMachineAction updateDownloadList;            // null: previous
};

struct TQkTrackModes {
  const TQkStateMachine* tracking;
  const TQkStateMachine* hotStart;
  const TQkStateMachine* signalTest;
  // Job handlers by job id (0-6, 9, 10, 13 and 19 are the tracking modes').
  TQkJobHandler jobs[kQkJobTypeCount];
  int (*isHaveDataBits)(const TQkAgpsTime* time);                    // null: 0
  int (*reqTlmFlagForSatSet)(TQkAgpsData* data, u8 svid, int on);  // null: -2
  int (*isSatTlmReq)(TQkAgpsData* data, u8 svid);                   // null: 0
  // Steps of the tracking modes that the aided cold start's fixes run (null: not provided).
  int (*useNavSolutionForSync)(TQkAgpsData* data, int mode);         // null: -2
  TQkStateMachineConditionFunction filterByElevationCond;            // null: false
  TQkStateMachineAction filterByElevation;                           // null: previous
  // The NCFIX search snap of the schedule is due (the cold start's sky download asks too).
  int (*notNcfixCond)(void* user, void* context, int loopCount, int previous);  // null: 1
  int (*prepareAtStart)(TQkAgpsData* data);  // tables built once when the engine starts; null: none
};

// Install (or, with null, remove) the table; the table must outlive every engine. 0.
int QkApiGpsSetColdStartModes(const TQkColdStartModes* modes);
int QkApiGpsSetTrackModes(const TQkTrackModes* modes);
// The installed tables; null when none is installed.
const TQkColdStartModes* QkFmColdStartModes();
const TQkTrackModes* QkFmTrackModes();

// The handler of job type `type` from whichever table provides it (the cold start's first);
// null when neither does or the type is out of range.
TQkJobHandler QkFmModeJobHandler(u32 type);
