// CONFIG branches AIDING (aiding periods through the aiding data manager, the aiding-while-
// tracking filter, NCFIX intervals, LTE integrity) and SP-THRESHOLDS.
#include <type_traits>

#include "common/props/lookup.h"
#include "config/aiding/adm.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"

using qkprops::Data;
using qkprops::VariantFrom;
using qkprops::VariantText;

// Defines the property tables for the AIDING and SP-THRESHOLDS branches, together with the
// accessors their rows point to. Macros generate most accessor pairs, and the rows then bind a
// name and a kind to each pair. Values take three routes: the periods go to the aiding data
// manager in the context, the ephemeris type goes to the pending configuration, and the filter,
// interval, integrity and threshold values go straight into the context. Each table ends in a row
// with a null name, and child tables come before the parent that links them. The lookup list here
// translates the ephemeris type between its text and its stored number.
const TQkLookupEntry gAgpsEphemerisType[] = {{"BROADCAST", 1}, {"LONG-TERM", 2}, {nullptr, 0}};

// Follows rule A by hand, because the value arrives as text and must be looked up before it can be
// compared and stored.
QK_PROP_SETTER(SetEphemerisType) {
  intptr_t type = 0;
  int result = QkLookupGet(gAgpsEphemerisType, value->value.text, nullptr, &type, nullptr);
  // An unknown name ends here with the lookup's error, before the pending copy or the changed byte
  // is touched.
  if (result < 0) return result;
  TQkAgpsData* d = Data(context);
  // Compares with the pending copy, not the one in use. If 1 is in use and 2 is pending, setting
  // BROADCAST still counts as a change and puts 1 back into the pending copy.
  if (d->pending.ephemerisType != static_cast<u16>(type)) {
    d->pending.ephemerisType = static_cast<u16>(type);
    d->configChanged = 1;
  }
  return EQkOk;
}
// Reads the copy in use, so a type that was just set does not show here while it is only pending.
QK_PROP_GETTER(GetEphemerisType) {
  const char* text = nullptr;
  int result = QkLookupGetKey(gAgpsEphemerisType, Data(context)->config.ephemerisType, &text);
  // The output is filled even when the stored number has no name: the caller then gets the text
  // "Invalid" along with the lookup's error code.
  VariantText(out, result < 0 ? "Invalid" : text);
  return result;
}

// The manager's answer to a set is not the row's result; a failed get reports 0.
#define QK_AIDING_PERIOD(fn, admSet, admGet)                                       \
  QK_PROP_SETTER(Set##fn) {                                                        \
    admSet(Data(context)->adm, static_cast<u32>(param1), value->value.u32Value);   \
    return EQkOk;                                                                  \
  }                                                                                \
  QK_PROP_GETTER(Get##fn) {                                                        \
    u32 period = 0;                                                                \
    int result = admGet(Data(context)->adm, static_cast<u32>(param1), &period);    \
    VariantFrom(out, EQkVariantU32, result < 0 ? 0u : period);                     \
    return result;                                                                 \
  }
// One accessor pair per kind of period serves all six period tables; param1, the mask given in the
// row, tells the manager which aiding data is meant. EXPIRATION-PERIOD under ALMANAC, for example,
// calls AdmSetExpirationPeriod with 0x1. The setter reads u32Value without converting, so rows
// that use these pairs must be of kind EQkVariantU32.
QK_AIDING_PERIOD(AidingExpirationPeriod, AdmSetExpirationPeriod, AdmGetExpirationPeriod)
QK_AIDING_PERIOD(AidingUpdatePeriod, AdmSetUpdatePeriod, AdmGetUpdatePeriod)
QK_AIDING_PERIOD(AidingPendingExpirationPeriod, AdmSetPendingExpirationPeriod,
                 AdmGetPendingExpirationPeriod)
QK_AIDING_PERIOD(AidingRefreshPeriod, AdmSetRefreshPeriod, AdmGetRefreshPeriod)
#undef QK_AIDING_PERIOD

QK_PROP_RULE_D(AidingFilterMinSnr, aidingFilterMinSnr, EQkVariantU8)
QK_PROP_RULE_D(AidingFilterMinSats, aidingFilterMinSats, EQkVariantU8)
QK_PROP_RULE_D_AT(NcfixMinIntervalPeriod, ncfixMinInterval, EQkVariantU32, 0)
QK_PROP_RULE_D(LteIntegrityMinSats, lteIntegrityMinSats, EQkVariantU32)
QK_PROP_RULE_D(LteIntegrityMinHdop, lteIntegrityMaxHdop, EQkVariantFloat)

#define QK_PERIOD_TABLE(table, mask)                                                         \
  const TQkPropertyRow table[] = {                                                           \
      QK_ROW_P("EXPIRATION-PERIOD", EQkVariantU32, GetAidingExpirationPeriod,                \
               SetAidingExpirationPeriod, mask),                                             \
      QK_ROW_P("UPDATE-PERIOD", EQkVariantU32, GetAidingUpdatePeriod, SetAidingUpdatePeriod,  \
               mask),                                                                        \
      QK_ROW_P("PENDING-EXP-PERIOD", EQkVariantU32, GetAidingPendingExpirationPeriod,        \
               SetAidingPendingExpirationPeriod, mask),                                      \
      QK_ROW_P("REFRESH-PERIOD", EQkVariantU32, GetAidingRefreshPeriod, SetAidingRefreshPeriod, \
               mask),                                                                        \
      QK_ROW_END};
QK_PERIOD_TABLE(gConfigAidingAlmanac, 0x1)
QK_PERIOD_TABLE(gConfigAidingEphemeris, 0x2)
QK_PERIOD_TABLE(gConfigAidingIonosphere, 0x4)
QK_PERIOD_TABLE(gConfigAidingTlm, 0x400)
QK_PERIOD_TABLE(gConfigAidingBits, 0x200)
QK_PERIOD_TABLE(gConfigAidingLtEphemeris, 0x8)
#undef QK_PERIOD_TABLE

const TQkPropertyRow gConfigAidingFilter[] = {
    QK_ROW("MIN-SNR", EQkVariantU8, GetAidingFilterMinSnr, SetAidingFilterMinSnr),
    QK_ROW("MIN-SATS", EQkVariantU8, GetAidingFilterMinSats, SetAidingFilterMinSats),
    QK_ROW_END};
// The number n forms the row's name and is also passed as param1. With the accessor's offset of 0
// it is the array index as it stands, so QK_SAT(3) gives "SAT3" and reaches ncfixMinInterval[3].
#define QK_SAT(n) QK_ROW_P("SAT" #n, EQkVariantU32, GetNcfixMinIntervalPeriod, SetNcfixMinIntervalPeriod, n)
// These rows are what bounds the index, since SetDirectAt and GetDirectAt do not check it. The
// array must therefore have at least 15 elements for SAT14; elements 0 to 2 have no row. A new row
// needs a matching element.
const TQkPropertyRow gConfigAidingNcfixInterval[] = {
    QK_SAT(3),  QK_SAT(4),  QK_SAT(5),  QK_SAT(6),  QK_SAT(7),  QK_SAT(8), QK_SAT(9),
    QK_SAT(10), QK_SAT(11), QK_SAT(12), QK_SAT(13), QK_SAT(14), QK_ROW_END};
#undef QK_SAT
// The MAX-HDOP row uses accessors with MinHdop in their names, but they read and write
// lteIntegrityMaxHdop, so the row name and the field agree.
const TQkPropertyRow gConfigAidingLteIntegrity[] = {
    QK_ROW("MIN-SATS", EQkVariantU32, GetLteIntegrityMinSats, SetLteIntegrityMinSats),
    QK_ROW("MAX-HDOP", EQkVariantFloat, GetLteIntegrityMinHdop, SetLteIntegrityMinHdop),
    QK_ROW_END};

// EPHEMERIS-TYPE is the only value at this level; the other rows are branches, which have no
// accessors and no access flags of their own. Its row carries no enumeration check flag, so it is
// the lookup in SetEphemerisType that turns down unknown names.
const TQkPropertyRow gSorvaneConfigAiding[] = {
    QK_ROW("EPHEMERIS-TYPE", EQkVariantText, GetEphemerisType, SetEphemerisType),
    QK_BRANCH("ALMANAC", gConfigAidingAlmanac),
    QK_BRANCH("EPHEMERIS", gConfigAidingEphemeris),
    QK_BRANCH("IONOSPHERE", gConfigAidingIonosphere),
    QK_BRANCH("TLM", gConfigAidingTlm),
    QK_BRANCH("BITS", gConfigAidingBits),
    QK_BRANCH("FILTER", gConfigAidingFilter),
    QK_BRANCH("LT-EPHEMERIS", gConfigAidingLtEphemeris),
    QK_BRANCH("NCFIX-INTERVAL", gConfigAidingNcfixInterval),
    QK_BRANCH("LTE-INTEGRITY", gConfigAidingLteIntegrity),
    QK_ROW_END};

// ---- SP-THRESHOLDS ----------------------------------------------------------------------
// Each row reads and writes its field of the thresholds record; the searches and detectors
// read the record directly, so a change reaches the next one without an application step.

#define QK_SP_FIELD(fn, field, kind)                                                    \
  QK_PROP_SETTER(Set##fn) {                                                             \
    if (value == nullptr) return EQkGeneralError;                                       \
    auto& target = Data(context)->spThresholds.field;                                   \
    target = qkprops::VariantTo<std::remove_reference_t<decltype(target)>>(value);       \
    return EQkOk;                                                                       \
  }                                                                                     \
  QK_PROP_GETTER(Get##fn) {                                                             \
    if (out == nullptr) return EQkGeneralError;                                         \
    VariantFrom(out, kind, Data(context)->spThresholds.field);                          \
    return EQkOk;                                                                       \
  }
// The kind given here is the one the getter reports. The setter goes by the kind of the incoming
// variant instead and converts the number to the type of the field.
#define QK_SP_FLOAT(fn, field) QK_SP_FIELD(fn, field, EQkVariantFloat)
// For whole-number thresholds. The rows that use these accessors must state EQkVariantS32 too, or
// the table and the getter would disagree about the kind.
#define QK_SP_S32(fn, field) QK_SP_FIELD(fn, field, EQkVariantS32)

// The field argument is pasted behind spThresholds, so it may be a path into a nested group: this
// line creates SetNcfixHighSnr and GetNcfixHighSnr over spThresholds.ncfix.highSnr. Unlike rules A
// and M, the setter stores without comparing and leaves configChanged alone. A null variant gives
// EQkGeneralError before the context is touched.
QK_SP_FLOAT(NcfixHighSnr, ncfix.highSnr)
QK_SP_FLOAT(NcfixLowSnr, ncfix.lowSnr)
QK_SP_FLOAT(NcfixSlice, ncfix.slice)
QK_SP_FLOAT(NcfixNSlices, ncfix.nSlices)
QK_SP_FLOAT(NcfixSmearCritBelowPeak, ncfix.smearBelowPeak)
QK_SP_FLOAT(NcfixSmearCritNSmearPoints, ncfix.smearPoints)
QK_SP_FLOAT(NcfixSmearCritAboveNoise, ncfix.smearAboveNoise)
QK_SP_FLOAT(NcfixOneBlockMinThreshold, ncfix.oneBlockMin)

QK_SP_S32(TrackOverFlow, track.overFlow)
QK_SP_S32(TrackOverFlowHysteresis, track.overFlowHysteresis)
QK_SP_FLOAT(TrackStcCMinSnr, track.stcCMinSnr)
QK_SP_FLOAT(TrackStcNCSnr, track.stcNcSnr)
QK_SP_FLOAT(TrackStcNCSquaring, track.stcNcSquaring)
QK_SP_FLOAT(TrackStcCDepth, track.stcCDepth)
QK_SP_FLOAT(TrackStcNCDepth, track.stcNcDepth)
QK_SP_S32(TrackNPoints, track.nPoints)
QK_SP_S32(TrackNIterations, track.nIterations)
QK_SP_FLOAT(TrackSmearCLowSnr, track.smearCLowSnr)
QK_SP_FLOAT(TrackSmearCHighSnr, track.smearCHighSnr)
QK_SP_FLOAT(TrackSmearCFilterBw, track.smearCFilterBw)
QK_SP_FLOAT(TrackSmearNCLowSnr, track.smearNcLowSnr)
QK_SP_FLOAT(TrackSmearNCHighSnr, track.smearNcHighSnr)
QK_SP_FLOAT(TrackSmearNCFilterBw, track.smearNcFilterBw)

QK_SP_FLOAT(CfixSmearAboveNoise, cfixSmearAboveNoise)
QK_SP_FLOAT(CfixSmearBelowPeak, cfixSmearBelowPeak)
QK_SP_FLOAT(CfixMinSnr, cfixMinSnr)
QK_SP_FLOAT(CfixReliableLevel, cfixReliableLevel)

QK_SP_FLOAT(AidingTrackingMinSnr, aidingTrackingMinSnr)
QK_SP_FLOAT(AidingTrackingMeanSnr, aidingTrackingMeanSnr)
QK_SP_FLOAT(AidingChowSlice, aidingChowSlice)
QK_SP_FLOAT(AidingChowNSlices, aidingChowNSlices)
QK_SP_FLOAT(AidingChowVarBias, aidingChowVarBias)

QK_SP_S32(BitMergeLowQualityBit, bitMergeLowQualityBit)
QK_SP_S32(BitMergeQualityBitsNumber, bitMergeQualityBitsNumber)

#define QK_MINUS160(n) QK_SP_FLOAT(Minus160Snr##n##Satellites, minus160Snr[n])
QK_MINUS160(0) QK_MINUS160(1) QK_MINUS160(2) QK_MINUS160(3) QK_MINUS160(4) QK_MINUS160(5)
QK_MINUS160(6) QK_MINUS160(7) QK_MINUS160(8) QK_MINUS160(9) QK_MINUS160(10) QK_MINUS160(11)
QK_MINUS160(12) QK_MINUS160(13) QK_MINUS160(14) QK_MINUS160(15)
#undef QK_MINUS160

// Row Get/Set pairs named after the accessor stem.
#define QK_SP_ROW(name, kind, fn) QK_ROW(name, kind, Get##fn, Set##fn)

const TQkPropertyRow gConfigSpNcfix[] = {
    QK_SP_ROW("HIGH-SNR", EQkVariantFloat, NcfixHighSnr),
    QK_SP_ROW("LOW-SNR", EQkVariantFloat, NcfixLowSnr),
    QK_SP_ROW("SLICE", EQkVariantFloat, NcfixSlice),
    QK_SP_ROW("N-SLICES", EQkVariantFloat, NcfixNSlices),
    QK_SP_ROW("SMEAR-CRIT-BELOW-PEAK", EQkVariantFloat, NcfixSmearCritBelowPeak),
    QK_SP_ROW("SMEAR-CRIT-N-SMEAR-POINTS", EQkVariantFloat, NcfixSmearCritNSmearPoints),
    QK_SP_ROW("SMEAR-CRIT-ABOVE-NOISE", EQkVariantFloat, NcfixSmearCritAboveNoise),
    QK_SP_ROW("ONE-BLOCK-MIN", EQkVariantFloat, NcfixOneBlockMinThreshold),
    QK_ROW_END};
// The kinds are mixed here: the overflow pair, N-POINTS and N-ITERATIONS are S32, the rest float.
// Each must match the macro that defined its accessors above, because nothing at compile time
// compares the two.
const TQkPropertyRow gConfigSpTrack[] = {
    QK_SP_ROW("OVER-FLOW", EQkVariantS32, TrackOverFlow),
    QK_SP_ROW("OVER-FLOW-HYSTERESIS", EQkVariantS32, TrackOverFlowHysteresis),
    QK_SP_ROW("STC-C-MIN-SNR", EQkVariantFloat, TrackStcCMinSnr),
    QK_SP_ROW("STC-NC-SNR", EQkVariantFloat, TrackStcNCSnr),
    QK_SP_ROW("STC-NC-SQUARING", EQkVariantFloat, TrackStcNCSquaring),
    QK_SP_ROW("STC-C-DEPTH", EQkVariantFloat, TrackStcCDepth),
    QK_SP_ROW("STC-NC-DEPTH", EQkVariantFloat, TrackStcNCDepth),
    QK_SP_ROW("N-POINTS", EQkVariantS32, TrackNPoints),
    QK_SP_ROW("N-ITERATIONS", EQkVariantS32, TrackNIterations),
    QK_SP_ROW("SMEAR-C-LOW-SNR", EQkVariantFloat, TrackSmearCLowSnr),
    QK_SP_ROW("SMEAR-C-HIGH-SNR", EQkVariantFloat, TrackSmearCHighSnr),
    QK_SP_ROW("SMEAR-C-FILTER-BW", EQkVariantFloat, TrackSmearCFilterBw),
    QK_SP_ROW("SMEAR-NC-LOW-SNR", EQkVariantFloat, TrackSmearNCLowSnr),
    QK_SP_ROW("SMEAR-NC-HIGH-SNR", EQkVariantFloat, TrackSmearNCHighSnr),
    QK_SP_ROW("SMEAR-NC-FILTER-BW", EQkVariantFloat, TrackSmearNCFilterBw),
    QK_ROW_END};
// These values lie directly in the thresholds record, not in a nested group as for NCFIX and
// TRACK; only the table gathers them under one branch.
const TQkPropertyRow gConfigSpCfix[] = {
    QK_SP_ROW("SMEAR-ABOVE-NOISE", EQkVariantFloat, CfixSmearAboveNoise),
    QK_SP_ROW("SMEAR-BELOW-PEAK", EQkVariantFloat, CfixSmearBelowPeak),
    QK_SP_ROW("MIN-SNR", EQkVariantFloat, CfixMinSnr),
    QK_SP_ROW("RELIABLE-LEVEL", EQkVariantFloat, CfixReliableLevel),
    QK_ROW_END};
// Separate from the AIDING branch of the configuration above: these rows reach the thresholds
// record, not the aiding data manager. CHOW-N-SLICES is a float, like N-SLICES under NCFIX.
const TQkPropertyRow gConfigSpAiding[] = {
    QK_SP_ROW("TRACKING-MIN-SNR", EQkVariantFloat, AidingTrackingMinSnr),
    QK_SP_ROW("TRACKING-MEAN-SNR", EQkVariantFloat, AidingTrackingMeanSnr),
    QK_SP_ROW("CHOW-SLICE", EQkVariantFloat, AidingChowSlice),
    QK_SP_ROW("CHOW-N-SLICES", EQkVariantFloat, AidingChowNSlices),
    QK_SP_ROW("CHOW-VAR-BIAS", EQkVariantFloat, AidingChowVarBias),
    QK_ROW_END};
// Both values are S32, matching the QK_SP_S32 lines that define their accessors.
const TQkPropertyRow gConfigSpBitMerge[] = {
    QK_SP_ROW("LOW-QUALITY-BIT", EQkVariantS32, BitMergeLowQualityBit),
    QK_SP_ROW("QUALITY-BITS-NUMBER", EQkVariantS32, BitMergeQualityBitsNumber),
    QK_ROW_END};
// The same macro name made the accessors earlier and now makes the rows, which is why it was
// undefined in between. The argument must be a plain number, as it is both quoted and pasted: 7
// gives "SNR-7-SATELLITES" with GetMinus160Snr7Satellites and its setter, over minus160Snr[7].
#define QK_MINUS160(n) QK_SP_ROW("SNR-" #n "-SATELLITES", EQkVariantFloat, Minus160Snr##n##Satellites)
// Sixteen rows for elements 0 to 15, so the array needs at least 16. The index is fixed inside
// each accessor, not passed in param1 as for the SAT rows; adding a row therefore also needs a new
// accessor pair.
const TQkPropertyRow gConfigSpMinus160[] = {
    QK_MINUS160(0),  QK_MINUS160(1),  QK_MINUS160(2),  QK_MINUS160(3),  QK_MINUS160(4),
    QK_MINUS160(5),  QK_MINUS160(6),  QK_MINUS160(7),  QK_MINUS160(8),  QK_MINUS160(9),
    QK_MINUS160(10), QK_MINUS160(11), QK_MINUS160(12), QK_MINUS160(13), QK_MINUS160(14),
    QK_MINUS160(15), QK_ROW_END};
#undef QK_MINUS160
#undef QK_SP_ROW
#undef QK_SP_FLOAT
#undef QK_SP_S32
#undef QK_SP_FIELD

// Holds branches only; each value is one level further down, such as N-POINTS under TRACK. A new
// group needs its table defined above and a branch row here before the end row.
const TQkPropertyRow gSorvaneConfigSpThresholds[] = {
    QK_BRANCH("NCFIX", gConfigSpNcfix),         QK_BRANCH("TRACK", gConfigSpTrack),
    QK_BRANCH("CFIX", gConfigSpCfix),           QK_BRANCH("AIDING", gConfigSpAiding),
    QK_BRANCH("BIT-MERGE", gConfigSpBitMerge),  QK_BRANCH("MINUS160", gConfigSpMinus160),
    QK_ROW_END};
