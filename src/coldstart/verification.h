// The verification of the satellites the unaided search found: when a result in the results
// list is more than 20 s old, an aided detection snap on the listed satellites is searched
// again by job 16 (with hypothesis verification), and then whatever is still too old is
// dropped. Also the detection machine that the signal test nests.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkVerificationAgeS = 20;

// Condition of the top machine: true (and FM state bit 0x80 set) when a listed result lies
// more than 20 whole seconds before now. False on abort or without the hardware time.
int SatellitesVerificationCond(void* user, void* context, int pass, int previous);
// True while FM state bit 0x80 is set; false on abort.
int SearchRequiredCond(void* user, void* context, int pass, int previous);
// Aiding helper: one entry per listed satellite with its last Doppler (look angles from the
// prediction list); the number of satellites to collect becomes 0. 0; -1 for null.
int VerificationSnapProcessAidingHelper(TQkAgpsData* data);
// Ages the list with a limit of 20 s: the time read's result, -3 (logged) when it is empty.
int CheckResults(void* user, void* context, int previous);
int VerifySatelitesSMTerminate(void* user, void* context, int previous);

extern const TQkStateMachine SatellitesVerificationSM;
extern const TQkStateMachine VerificationSnapProcessSM;
extern const TQkStateMachine DetectAutonomousSatellitesSM;
