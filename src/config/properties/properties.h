// The engine's property tree (root gSorvane: CONFIG, SYSTEM, AIDING, RUN-TIME, HARDWARE),
// the lookups its rows use, the API through which the engine sets and reads it, and the tag
// tables of the engine's XML configuration files.
#pragma once
#include "common/props/lookup.h"
#include "common/props/property.h"
#include "common/props/xml.h"
#include "common/types.h"

struct TQkAgpsData;

extern const TQkPropertyRow gSorvane[];
extern const TQkPropertyRow gSorvaneConfig[];
extern const TQkPropertyRow gSorvaneSystem[];
extern const TQkPropertyRow gSorvaneAiding[];
extern const TQkPropertyRow gSorvaneRunTime[];
extern const TQkPropertyRow gSorvaneHardware[];

extern const TQkLookupEntry gAgpsInitialPositionSourceLookup[];
extern const TQkLookupEntry gAgpsModes[];
extern const TQkLookupEntry gNavPlatformType[];
extern const TQkLookupEntry gAgpsEphemerisType[];
extern const TQkLookupEntry gQkGpsDataTypeLookup[];

extern const TQkXmlTag gAgpsXmlRootTagMainConfig[];
extern const TQkXmlTag gAgpsXmlTopTagsMainConfig[];
extern const TQkXmlTag gAgpsXmlRootTagLastPosition[];
extern const TQkXmlTag gAgpsXmlTopTagsLastPosition[];

// Sets or reads the row at path below the root; paths starting with HARDWARE act on the
// engine's hardware object. Failures are logged and returned.
int QkApiGpsPropertySet(TQkAgpsData* data, const char* path, const TQkVariant* value);
int QkApiGpsPropertyGet(TQkAgpsData* data, const char* path, TQkVariant* out);
// Applies length characters of configuration text. -1 null argument, -27 length 0, -5 no
// memory; else the reader's result (a negative code where the text is malformed; what was
// set before the error stays set).
int QkApiGpsPropertySetXML(TQkAgpsData* data, const char* text, u32 length);
// Reads "<data folder><name>.xml". The reader's result (logged "aPu" when negative).
int LoadConfigFile(TQkAgpsData* data, const char* name);
int QkAgpsXmlRootObject(void** context, const char* elementName);
int QkAgpsLoadConfigurationFile(TQkAgpsData* data, const char* path);
// Writes the configuration anew through a durable save (common/file.h) and, once the new
// text is written whole and before it replaces the main file, copies the main file to the
// save file (".sav", a backup): after a failed write or a crash the main file is the whole
// old or the whole new text, never missing, and a save that could not be written leaves the
// backup untouched. A failed backup copy is logged and does not stop the save.
int QkAgpsPropertiesSave(TQkAgpsData* data);
// Loads the main configuration file of the data folder; when it is missing, cannot be read
// or does not parse, the save file is read as well (logged). 0 when either was read whole;
// else the main file's error.
int QkAgpsPropertiesLoad(TQkAgpsData* data);

// The SYSTEM/INFO text (component lines and the chip line).
int GetSystemInfo(void* context, const char* name, TQkVariant* out, const TQkPropertyRow* sub,
                  int param1, int param2);
