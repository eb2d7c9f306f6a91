// Sample sources of the simulated receiver: the synthesised sky, or a file of recorded
// interleaved 8-bit I/Q at 1.024 Msps played through the same render call, so recordings
// made elsewhere drive the engine too. Owns TSkySource.
#pragma once
#include "common/types.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_error.h"

struct TSkySource;

// A source that renders sky (not owned: it must outlive the source). Result 0, -1, -5.
int SkySourceFromSky(TSky* sky, TSkySource** out);

// The shortest file a source plays: one millisecond.
constexpr int kSkySourceMinSamples = 1024;

// A source that plays the 8-bit I/Q file at path; sample 0 is the file's first sample.
// Result 0; -31 when the file cannot be opened, -35 when it is not a regular file, its length
// is odd or it holds less than a millisecond; error says why.
int SkySourceOpenFile(const char* path, TSkySource** out, TSkyError* error);

// Samples of a file source; -1 for the sky (no end).
s64 SkySourceSamples(const TSkySource* source);

// Writes count samples from firstSample on as float I/Q (2 * count values). A file source
// fills samples outside the file with zeros. Result: the samples that came from the source
// (count for the sky), -13 when the file cannot be read, -1 for bad arguments. No allocation.
int SkySourceRender(TSkySource* source, s64 firstSample, u32 count, float* iq);

// Truth at receiver time r: the sky's; -30 (EQkDataNotAvailable) for a file.
int SkySourceTruth(TSkySource* source, double receiverTime, TSkyTruth* out);

// Closes the source (and its file); null is allowed. *source becomes null.
void SkySourceClose(TSkySource** source);
