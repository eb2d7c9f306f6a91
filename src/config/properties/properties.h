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
// Keeps the main configuration file as the save file and writes the configuration anew
// (through a temporary name, so a failed write loses neither file).
int QkAgpsPropertiesSave(TQkAgpsData* data);

// The SYSTEM/INFO text (component lines and the chip line).
int GetSystemInfo(void* context, const char* name, TQkVariant* out, const TQkPropertyRow* sub,
                  int param1, int param2);
