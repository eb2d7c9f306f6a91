// The maintenance thread "MANT" and the aiding requests it sends (declarations used by other
// modules).
#pragma once

struct TQkAgpsData;

// Sends one TIME request to the aiding source.
int QkAgpsRequestTime(TQkAgpsData* data);

// Asks the maintenance thread to load the terrain tiles the height database queued. Until the
// maintenance thread exists it only logs "c1A"; -1 for a null context.
int FmLoadingNewTile(TQkAgpsData* data);
// Registers FmLoadingNewTile as the height database's wake-up; called at engine create.
int QkMaintenanceRegisterTileLoader();
