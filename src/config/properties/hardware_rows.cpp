// The top-level HARDWARE section (rows over the hardware object), the RF front-end rows of
// CONFIG/HARDWARE (over the engine's hardware object) and the hardware reports of SYSTEM.
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "hardware/hardware.h"
#include "hardware/rf_front_end.h"

using qkprops::VariantFrom;
using qkprops::VariantText;

// Turns property reads and writes into accesses to the hardware object. The accessors work from
// two kinds of context: rows under the top-level HARDWARE section get the hardware object itself
// and touch its fields directly, while the CONFIG/HARDWARE/RF rows and the chip variant report get
// the engine and reach the hardware through it. A row table pairs a name with a getter and a
// setter, and the property code picks the row by path or XML tag and calls them. The RF accessors
// keep no state here and pass the front end's result code back.
int QkPropChipVariantName(TQkAgpsData* data, const char** text);
int GetHardwareVersion(void* context, const char* name, TQkVariant* out,
                       const TQkPropertyRow* sub, int param1, int param2);
// A const object at namespace scope has internal linkage in C++, so without this earlier extern
// declaration the table defined below could not be linked from other files.
extern const TQkPropertyRow gSorvaneConfigHardwareRf[];

namespace {
// The cast is unchecked, so this suits only rows under the top-level HARDWARE section, where
// PathContext and QkAgpsXmlRootObject have already swapped the engine for its hardware object.
TQkHardware* Hw(void* context) { return static_cast<TQkHardware*>(context); }
// Yields null for a null context and also for an engine without hardware, so the result goes to
// the QkHardware calls as it is.
TQkHardware* EngineHw(void* context) {
  return context != nullptr ? qkprops::Data(context)->hardware : nullptr;
}
}  // namespace

int QkPropChipVariantName(TQkAgpsData* data, const char** text) {
  *text = "";
  // Missing hardware is not an error here: the caller gets EQkOk with the empty text set above.
  if (data == nullptr || data->hardware == nullptr) return EQkOk;
  return QkHardwareVersion(data->hardware->variantName, text);
}
QK_PROP_GETTER(GetHardwareVersion) {
  const char* text = "";
  int result = QkPropChipVariantName(qkprops::Data(context), &text);
  // The variant is filled even when the lookup fails, and a null text becomes an empty one, so the
  // caller has a string next to the error code.
  VariantText(out, text ? text : "");
  return result;
}

// ---- HARDWARE (context: the hardware object) ------------------------------------------

QK_PROP_SETTER(SetDisableOverrunInterrupt) {
  // Stores exactly 0 or 1, so a boolValue of 5 is kept as 1.
  Hw(context)->disableOverrunInterrupt = value->value.boolValue != 0 ? 1 : 0;
  return EQkOk;
}
// Accepted for existing configurations; nothing reads the lock.
QK_PROP_SETTER(SetRfFreqLock) { return EQkOk; }
// Generates a setter and getter pair for one u32 field. The value is stored unchanged, with no
// range check.
#define QK_HW_WORD(fn, field)                                      \
  QK_PROP_SETTER(Set##fn) {                                        \
    Hw(context)->field = value->value.u32Value;                    \
    return EQkOk;                                                  \
  }                                                                \
  QK_PROP_GETTER(Get##fn) {                                        \
    if (context == nullptr) return EQkNullPointer;                 \
    VariantFrom(out, EQkVariantU32, Hw(context)->field);           \
    return EQkOk;                                                  \
  }
// Expands to SetHwFreq and GetHwFreq over tcxoHz, the names that the FREQ row refers to.
QK_HW_WORD(HwFreq, tcxoHz)
QK_HW_WORD(HwIndexHops, indexHops)
QK_HW_WORD(HwMaxHops, maxHops)
#undef QK_HW_WORD
#define QK_HW_DIVIDER(fn, field)                                            \
  QK_PROP_SETTER(Set##fn) {                                                 \
    if (param1 < 0 || param1 > 3) return EQkInvalidArgument;                \
    Hw(context)->dividers[param1].field = value->value.u32Value;            \
    return EQkOk;                                                           \
  }                                                                         \
  QK_PROP_GETTER(Get##fn) {                                                 \
    if (context == nullptr) return EQkNullPointer;                          \
    if (param1 < 0 || param1 > 3) return EQkInvalidArgument;                \
    VariantFrom(out, EQkVariantU32, Hw(context)->dividers[param1].field);   \
    return EQkOk;                                                           \
  }
QK_HW_DIVIDER(HwDivN, N)
QK_HW_DIVIDER(HwDivA, A)
QK_HW_DIVIDER(HwDivR, R)
QK_HW_DIVIDER(HwDivF, F)
#undef QK_HW_DIVIDER

#define QK_DIVIDER_TABLE(table, index)                                        \
  const TQkPropertyRow table[] = {                                            \
      QK_ROW_P("N", EQkVariantU32, GetHwDivN, SetHwDivN, index),              \
      QK_ROW_P("A", EQkVariantU32, GetHwDivA, SetHwDivA, index),              \
      QK_ROW_P("R", EQkVariantU32, GetHwDivR, SetHwDivR, index),              \
      QK_ROW_P("F", EQkVariantU32, GetHwDivF, SetHwDivF, index), QK_ROW_END};
QK_DIVIDER_TABLE(gSorvaneHardwareDiv0, 0)
QK_DIVIDER_TABLE(gSorvaneHardwareDiv1, 1)
QK_DIVIDER_TABLE(gSorvaneHardwareDiv2, 2)
QK_DIVIDER_TABLE(gSorvaneHardwareDiv3, 3)
#undef QK_DIVIDER_TABLE

const TQkPropertyRow gSorvaneHardwareTcxo[] = {
    QK_ROW("FREQ", EQkVariantU32, GetHwFreq, SetHwFreq),
    QK_ROW("INDEX_HOPS", EQkVariantU32, GetHwIndexHops, SetHwIndexHops),
    QK_ROW("MAX_HOPS", EQkVariantU32, GetHwMaxHops, SetHwMaxHops),
    QK_ROW_BOOL("RF-FREQ-LOCK", nullptr, SetRfFreqLock, 0),
    QK_BRANCH("DIV0", gSorvaneHardwareDiv0),
    QK_BRANCH("DIV1", gSorvaneHardwareDiv1),
    QK_BRANCH("DIV2", gSorvaneHardwareDiv2),
    QK_BRANCH("DIV3", gSorvaneHardwareDiv3),
    QK_ROW_END};
// Serves both path access and the HARDWARE tag of the XML configuration. HARDWARE/TCXO/DIV2/N, for
// instance, ends at the N of dividers[2], because each DIV table carries its own index; the
// divider accessors answer EQkInvalidArgument for an index outside 0 to 3.
const TQkPropertyRow gSorvaneHardware[] = {
    QK_ROW_BOOL("DISABLE-OVERRUN-INTERRUPT", nullptr, SetDisableOverrunInterrupt, 0),
    QK_BRANCH("TCXO", gSorvaneHardwareTcxo),
    QK_ROW_END};

// ---- CONFIG/HARDWARE/RF (context: the engine; acts on its hardware object) ------------

QK_PROP_SETTER(SetRfFrontEnd) { return QkHardwareSelectRfFrontEnd(EngineHw(context), value->value.text); }
QK_PROP_GETTER(GetRfFrontEnd) {
  const char* frontEnd = nullptr;
  int result = QkHardwareGetRfFrontEnd(EngineHw(context), &frontEnd);
  // A failed read still yields the text "Unknown", so callers must look at the result code to tell
  // a failure from a real name.
  VariantText(out, (result < 0 || frontEnd == nullptr) ? "Unknown" : frontEnd);
  return result;
}
QK_PROP_SETTER(SetRfFrontEndCs) { return QkHardwareRfCsSet(EngineHw(context), value->value.text); }
QK_PROP_SETTER(SetRfFrontEndClk) { return QkHardwareRfClkSet(EngineHw(context), value->value.text); }
QK_PROP_SETTER(SetRfFrontEndData) { return QkHardwareRfDataSet(EngineHw(context), value->value.text); }
QK_PROP_SETTER(SetRfFrontEndReset) {
  return QkHardwareRfResetSet(EngineHw(context), value->value.text);
}
QK_PROP_SETTER(SetRfFrontEndInitSequence) {
  return QkHardwareRfInitSequenceSet(EngineHw(context), value->value.text);
}
// Leaves the variant untouched, so the sequence can be set through its row but not read back.
QK_PROP_GETTER(GetRfFrontEndInitSequence) { return EQkNotSupported; }
QK_PROP_SETTER(SetRfFrontEndFlo) { return QkHardwareRfFloSet(EngineHw(context), value->value.u32Value); }
QK_PROP_GETTER(GetRfFrontEndFlo) {
  // Starts at 0 because the variant is filled from it even when the read fails.
  u32 hz = 0;
  int result = QkHardwareRfFloGet(EngineHw(context), &hz);
  VariantFrom(out, EQkVariantU32, hz);
  return result;
}
QK_PROP_SETTER(SetRfFrontEndSdDelta) {
  return QkHardwareRfSdDeltaSet(EngineHw(context), value->value.doubleValue);
}
QK_PROP_GETTER(GetRfFrontEndSdDelta) {
  // As with FLO, the preset value reaches the variant if the call fails without writing one.
  double delta = 0.0;
  int result = QkHardwareRfSdDeltaGet(EngineHw(context), &delta);
  VariantFrom(out, EQkVariantDouble, delta);
  return result;
}

namespace {
// The null pointer ends the list, so new names belong before it.
const char* const kRfFrontEndNames[] = {"QKA2400", "ORMEL", "THIRD_PARTY", "UNMANAGED",
                                        "TK4410",  "",      nullptr};
}  // namespace

// These paths start with CONFIG, so PathContext passes the engine and the accessors must use
// EngineHw; Hw would treat the engine as a hardware object. The pin rows CS, CLK, DATA and RESET
// have no getter.
const TQkPropertyRow gSorvaneConfigHardwareRf[] = {
    QK_ROW_LIST("TYPE", EQkVariantText, GetRfFrontEnd, SetRfFrontEnd, 0, kRfFrontEndNames),
    QK_ROW("CS", EQkVariantText, nullptr, SetRfFrontEndCs),
    QK_ROW("CLK", EQkVariantText, nullptr, SetRfFrontEndClk),
    QK_ROW("DATA", EQkVariantText, nullptr, SetRfFrontEndData),
    QK_ROW("RESET", EQkVariantText, nullptr, SetRfFrontEndReset),
    QK_ROW("INIT-SEQUENCE", EQkVariantText, GetRfFrontEndInitSequence, SetRfFrontEndInitSequence),
    QK_ROW("FLO", EQkVariantU32, GetRfFrontEndFlo, SetRfFrontEndFlo),
    QK_ROW("SD-DELTA", EQkVariantDouble, GetRfFrontEndSdDelta, SetRfFrontEndSdDelta),
    QK_ROW_END};
