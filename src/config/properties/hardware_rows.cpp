// The top-level HARDWARE section (rows over the hardware object) and the hardware reports of
// SYSTEM.
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"

int QkPropChipVariantName(TQkAgpsData* data, const char** text);
int GetHardwareVersion(void* context, const char* name, TQkVariant* out,
                       const TQkPropertyRow* sub, int param1, int param2);

int QkPropChipVariantName(TQkAgpsData*, const char** text) {
  *text = "";
  return EQkOk;
}
QK_PROP_GETTER(GetHardwareVersion) {
  qkprops::VariantText(out, "");
  return EQkOk;
}

const TQkPropertyRow gSorvaneHardware[] = {QK_ROW_END};
