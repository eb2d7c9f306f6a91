// C/A Gold codes of GPS L1 (IS-GPS-200 Rev. N, 3.2.1.3 and Table 3-Ia): the G1 and G2
// shift registers and the G2 phase-selector taps of PRNs 1..32.
// The simulator's own generator; the engine's code tables are checked against it.
#pragma once
#include "common/types.h"

// Writes the 1023 chips of PRN prn (1..32) as 0/1 values, chip 0 first (the chip that follows
// the code epoch). Result: 0, or -1 (EQkInvalidArgument) for another PRN or a null buffer,
// with chips untouched.
int SkyCaCodeGenerate(int prn, u8 chips[1023]);

// The G2 delay in chips of PRN prn (IS-GPS-200 Table 3-Ia), or -1 for another PRN.
int SkyCaCodeG2Delay(int prn);
