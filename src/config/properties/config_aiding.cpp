// CONFIG branches AIDING (aiding periods through the aiding data manager, the aiding-while-
// tracking filter, NCFIX intervals, LTE integrity) and SP-THRESHOLDS.
#include "common/props/lookup.h"
#include "config/aiding/adm.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"

using qkprops::Data;
using qkprops::VariantFrom;
using qkprops::VariantText;

const TQkLookupEntry gAgpsEphemerisType[] = {{"BROADCAST", 1}, {"LONG-TERM", 2}, {nullptr, 0}};

QK_PROP_SETTER(SetEphemerisType) {
  intptr_t type = 0;
  int result = QkLookupGet(gAgpsEphemerisType, value->value.text, nullptr, &type, nullptr);
  if (result < 0) return result;
  TQkAgpsData* d = Data(context);
  if (d->pending.ephemerisType != static_cast<u16>(type)) {
    d->pending.ephemerisType = static_cast<u16>(type);
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetEphemerisType) {
  const char* text = nullptr;
  int result = QkLookupGetKey(gAgpsEphemerisType, Data(context)->config.ephemerisType, &text);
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
#define QK_SAT(n) QK_ROW_P("SAT" #n, EQkVariantU32, GetNcfixMinIntervalPeriod, SetNcfixMinIntervalPeriod, n)
const TQkPropertyRow gConfigAidingNcfixInterval[] = {
    QK_SAT(3),  QK_SAT(4),  QK_SAT(5),  QK_SAT(6),  QK_SAT(7),  QK_SAT(8), QK_SAT(9),
    QK_SAT(10), QK_SAT(11), QK_SAT(12), QK_SAT(13), QK_SAT(14), QK_ROW_END};
#undef QK_SAT
const TQkPropertyRow gConfigAidingLteIntegrity[] = {
    QK_ROW("MIN-SATS", EQkVariantU32, GetLteIntegrityMinSats, SetLteIntegrityMinSats),
    QK_ROW("MAX-HDOP", EQkVariantFloat, GetLteIntegrityMinHdop, SetLteIntegrityMinHdop),
    QK_ROW_END};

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

// The signal-processing thresholds join with their record.
const TQkPropertyRow gSorvaneConfigSpThresholds[] = {QK_ROW_END};
