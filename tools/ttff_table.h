// sorvane-scenario SCENARIO.xml --ttff [--seeds N] [--starts N] [--jobs N] [--kinds LIST]
//                  [--levels LIST]
//
// The time-to-first-fix table: for each kind of start (unaided, coarse, fine, hot) and signal
// level (dB-Hz, or "spread" for 25..45 dB-Hz over the satellites), the scenario is run once per
// noise seed and start time (the scenario's start plus spread offsets over its ephemeris day),
// each run a child process of this tool on the virtual clock. The table gives the time to the
// first fix in seconds of signal, its horizontal and vertical error and the engine clock's
// error, median and worst, with the physical limit or the target beside them and the median
// against its target ("MISS" beyond 20 % over). A run without a fix in its time (150 s
// unaided, 60 s aided) stays in the median as slower than every fixed one, shown as ">S";
// the errors are those of the fixed runs:
//   unaided  no aiding, the engine clock 1 h off; limit: four healthy satellites in view have
//            each delivered subframes 1, 2 and 3 whole since the start, from the sky's truth
//            (their time of week as the signal arrives: 18..36 s), target the median limit + 3 s
//   coarse   ephemeris, almanac, a reference 3 km off and the time 1.5 s off; target 3 s
//   fine     the same with the time within 10 us on a calibrated clock; target 1.5 s
//   hot      a restart 60 s after a run that tracked (its stored ephemeris, last position,
//            time and oscillator calibration); target 1 s
#pragma once

// The table's main; argv holds "--ttff" among the scenario tool's arguments. 0 when every run
// could be made (whether it reached a fix or not), 2 for a bad command line or scenario.
int TtffTableMain(int argc, char** argv);
