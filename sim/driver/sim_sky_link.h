// Feeds the simulated chip from a sky source: maps the chip's counter ticks to the sky's
// receiver time through the scenario's pair (the counter's start value at the scenario start,
// where the receiver clock reads the scenario's clock offset) and picks the sky's 1.024 Msps
// samples nearest to each capture instant. Owns TSimDrvSkyLink.
#pragma once
#include "sim/driver/sim_driver.h"
#include "sim/sky/sky_source.h"

struct TSimDrvSkyLink;

// A link rendering source (not owned) for a chip of config; scenario gives the receiver clock
// offset at the start, whether the sky adds noise and the noise seed (null: offset 0, noise,
// seed 1). Truth comes from the sky (a file source has none: correlation rows then come from
// its samples, and a recording holds its noise). Playing past a file's end gives zeros and one
// log line.
// Result 0, -1, -5.
int SimDrvSkyLinkCreate(TSkySource* source, const TSimDrvConfig* config,
                        const TSkyScenario* scenario, TSimDrvSkyLink** out);
void SimDrvSkyLinkDestroy(TSimDrvSkyLink** link);
// The chip's source record for the link.
TSimDrvSource SimDrvSkyLinkSource(TSimDrvSkyLink* link);
// Receiver time (s) of counter tick, as the link maps it.
double SimDrvSkyLinkReceiverTime(const TSimDrvSkyLink* link, double tick);
