// An allocation probe for long runs of sorvane-scenario: which call sites hold the memory that a
// run keeps. Off unless SORVANE_ALLOC_PROBE is set when the tool starts:
//
//   SORVANE_ALLOC_PROBE=FILE,FROM_S,TO_S,EVERY_S
//
// Then every malloc/calloc/realloc/aligned allocation of the process (operator new included) is
// recorded with its size and a short backtrace, and at each EVERY_S of virtual time from FROM_S
// to TO_S the live blocks are written to FILE grouped by call site: "site" lines with the live
// blocks and bytes, the blocks allocated so far, the second of the first and the latest
// allocation, and the return addresses; the process's maps come first, for addr2line. Two
// dumps diffed by site show what a run allocated between them and kept.
//
// The probe lives in the tool only (the daemon never links it) and is left out of sanitizer
// builds, whose own allocator it would displace.
#pragma once

// The run's virtual seconds since the start, from the tool's tick: stamps the allocations and
// writes the dumps that are due.
void ScenarioAllocProbeTick(double seconds);
