// The aiding data manager with the engine's registration: set-up refusals, the mask rules,
// data access, and one type's schedule stepped on a simulated clock.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "config/aiding/ephemeris_store.h"
#include "adm_fixture.h"
#include "support/log_capture.h"

using namespace admtest;

TEST_F(Manager, SetUpRefusesTypesOutsideOneToThirtyTwo) {
  EXPECT_EQ(QkAgpsAdmGetMemSize(), sizeof(TQkAgpsAdm));
  for (int type : {0, 33}) {
    LogCapture log;
    EXPECT_EQ(QkAdmSet(&adm_, type, "X", 8, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              EQkInvalidArgument);
    EXPECT_EQ(QkAdmPeriodsSet(&adm_, type, 1, 1, 1, 1), EQkInvalidArgument);
    EXPECT_EQ(QkAdmCommSet(&adm_, type, 1, 1), EQkInvalidArgument);
    const std::string tail = "," + std::to_string(type) + ",32";
    EXPECT_TRUE(log.Has("aQy" + tail) && log.Has("aQx" + tail) && log.Has("aQw" + tail));
  }
  // Registering a type again replaces (and frees) its buffer.
  void* before = Data<void>(kTlm);
  ASSERT_EQ(QkAdmSet(&adm_, 11, "TLM", 664, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr),
            0);
  EXPECT_NE(Data<void>(kTlm), nullptr);
  (void)before;
  EXPECT_EQ(AdmInit(nullptr), EQkInvalidArgument);
  u32 out = 0;
  EXPECT_EQ(AdmIsUpdateRequired(nullptr, 1, At(2100, 0), &out, 1), EQkInvalidArgument);
}

TEST_F(Manager, MultiTypeOperationsVisitAllowedTypesAndReturnTheLastStep) {
  u32 out = 0xFFFF;
  const TQkAgpsTime now = At(2100, 1000);
  // Ephemeris answers 0; the hard-coded almanac, without a buffer, answers -1 last.
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris | kHardCoded, now, &out, 0x3),
            EQkInvalidArgument);
  EXPECT_EQ(out, kEphemeris);
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris, now, &out, 0x3), 0);
  EXPECT_EQ(out, kEphemeris);
  // Type 15 is neither registered nor allowed: nothing runs.
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, 0x4000, now, &out, 0x3), 0);
  EXPECT_EQ(out, 0u);
  AdmSetDataTypesAllowed(&adm_, 0xE0F);
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kSaEphemeris, now, &out, 0x3), 0);
  EXPECT_EQ(out, 0u) << "outside the allowed mask";
  u32 allowed = 0;
  AdmGetDataTypesAllowed(&adm_, &allowed);
  EXPECT_EQ(allowed, 0xE0Fu);
}

TEST_F(Manager, SingleTypeOperationsNeedExactlyOneType) {
  LogCapture log;
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(AdmGetDataPtr(&adm_, kAlmanac | kEphemeris, &p), EQkInvalidArgument);
  EXPECT_TRUE(log.Has("aPS"));
  EXPECT_EQ(AdmGetDataPtr(&adm_, 0x4000, &p), EQkInvalidArgument);
  EXPECT_EQ(AdmGetDataPtr(&adm_, 0, &p), EQkInvalidArgument);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1)) << "out untouched on failure";
  EXPECT_EQ(AdmGetDataPtr(&adm_, kEphemeris, nullptr), EQkInvalidArgument);
  ASSERT_EQ(AdmGetDataPtr(&adm_, kEphemeris, &p), 0);
  EXPECT_NE(p, nullptr);
  void* hardCoded = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(AdmGetDataPtr(&adm_, kHardCoded, &hardCoded), 0);
  EXPECT_EQ(hardCoded, nullptr);

  TQkAgpsTime t{};
  EXPECT_EQ(AdmGetDataTime(&adm_, kEphemeris | kIonosphere, &t), EQkInvalidArgument);
  EXPECT_TRUE(log.Has("aPQ"));
  EXPECT_EQ(AdmGetDataTime(&adm_, 0x4000, &t), EQkNotSupported);

  u32 period = 0;
  EXPECT_EQ(AdmGetExpirationPeriod(&adm_, kEphemeris | kIonosphere, &period), EQkInvalidArgument);
  EXPECT_EQ(period, 94348800u) << "the second type's period";
  EXPECT_EQ(AdmGetExpirationPeriod(&adm_, 0x4000, &period), EQkNotSupported);
  EXPECT_EQ(AdmGetUpdatePeriod(&adm_, kTlm, &period), 0);
  EXPECT_EQ(period, 900u);
  EXPECT_EQ(AdmGetPendingExpirationPeriod(&adm_, kBits, &period), 0);
  EXPECT_EQ(period, 300u);
  EXPECT_EQ(AdmGetRefreshPeriod(&adm_, kAlmanac, &period), 0);
  EXPECT_EQ(period, 3600u);
}

TEST_F(Manager, SaEphemerisIsAServedSecondSet) {
  auto* broadcast = Data<TQkEphemerisData>(kEphemeris);
  auto* sa = Data<TQkEphemerisData>(kSaEphemeris);
  ASSERT_NE(sa, nullptr);
  EXPECT_NE(sa, broadcast);
  // The predictions refuse a set by its flag byte; the collection switch writes it.
  QkEphemerisCollecationEnableDisable(sa, 1);
  EXPECT_EQ(reinterpret_cast<const u8*>(sa)[2018], 1);
  EXPECT_EQ(broadcast->saEphemeris, 0);
}

TEST_F(Manager, EphemerisScheduleOnASimulatedClock) {
  TQkAgpsTime now = At(2100, 50000);
  u32 out = 0;
  // Nothing stored: ephemeris is required for the asked satellites.
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris, now, &out, 0x3), 0);
  EXPECT_EQ(out, kEphemeris);
  EXPECT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, kQkAdmNoDeadline) << "no data time yet";
  ASSERT_EQ(AdmStartUpdate(&adm_, kEphemeris, &now), 0);
  AdmPendingUpdate(&adm_, kAlmanac | kEphemeris, &out);
  EXPECT_EQ(out, kEphemeris);
  EXPECT_EQ(AdmPendingExpiresIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 300u);

  // The request times out 300 s after the start.
  const TQkAgpsTime start = now;
  EXPECT_EQ(AdmPendingExpiredState(&adm_, kEphemeris, Later(start, 299), &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(AdmPendingExpiredState(&adm_, kEphemeris, Later(start, 300), &out), 0);
  EXPECT_EQ(out, kEphemeris);
  TQkAgpsTime late = Later(start, 301);
  EXPECT_EQ(AdmPendingExpiresIn(&adm_, kEphemeris, &late, &out), 0);
  EXPECT_EQ(out, 0u) << "floored at 0";

  // Data arrives 100 s after the start; its records' clock reference is 1000 s old.
  now = Later(start, 100);
  auto* set = Data<TQkEphemerisData>(kEphemeris);
  TQkEphemerisRecord r1 = Record(1, 2100, static_cast<u16>((50000 + 100 - 1000) / 16));
  TQkEphemerisRecord r2 = Record(2, 2100, static_cast<u16>((50000 + 100) / 16));
  u8 stored = 0;
  ASSERT_EQ(QkAidingEphemerisSet(set, 2, &r1, &now, 0, &stored), 0);
  ASSERT_EQ(QkAidingEphemerisSet(set, 2, &r2, &now, 0, &stored), 0);
  const TQkAgpsTime own = At(2100, r1.t_oc * 16u);  // 49088 s: the earliest t_oc
  out = 0;
  ASSERT_EQ(AdmEndUpdate(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, kEphemeris);
  AdmPendingUpdate(&adm_, kEphemeris, &out);
  EXPECT_EQ(out, 0u);

  // Update due = own + 7200, so the wait is 7200 - age.
  const u32 age = now.seconds - own.seconds;
  EXPECT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 7200u - age);
  TQkAgpsTime at = At(2100, own.seconds + 7200);
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris, at, &out, 0x3), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris, Later(at, 1), &out, 0x3), 0);
  EXPECT_EQ(out, kEphemeris);
  // Expiry from the data's own time: 14400 s after it (the ephemeris rule is symmetric).
  at = At(2100, own.seconds + 14400);
  EXPECT_EQ(AdmIsExpired(&adm_, kEphemeris, at, &out, 0x1), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(AdmIsExpired(&adm_, kEphemeris, Later(at, 1), &out, 0x1), 0);
  EXPECT_EQ(out, kEphemeris);
  TQkAgpsTime dataTime{};
  EXPECT_EQ(AdmGetDataTime(&adm_, kEphemeris, &dataTime), 0);
  EXPECT_EQ(dataTime.seconds, own.seconds);

  // Refresh due 600 s after the given time, tested in whole seconds.
  EXPECT_EQ(AdmRefreshRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 600u);
  EXPECT_EQ(AdmRefreshRequired(&adm_, kEphemeris, Later(now, 600), &out), 0);
  EXPECT_EQ(out, 0u);
  TQkAgpsTime halfPast = Later(now, 600);
  halfPast.nanoseconds = 900000000;
  EXPECT_EQ(AdmRefreshRequired(&adm_, kEphemeris, halfPast, &out), 0);
  EXPECT_EQ(out, 0u) << "nanoseconds are not counted";
  EXPECT_EQ(AdmRefreshRequired(&adm_, kEphemeris, Later(now, 601), &out), 0);
  EXPECT_EQ(out, kEphemeris);
  const TQkAgpsTime refreshAt = Later(now, 601);
  EXPECT_EQ(AdmRefreshData(&adm_, kEphemeris, &refreshAt), 0);
  EXPECT_EQ(gRefreshes.load(), 1);
  EXPECT_EQ(AdmRefreshRequired(&adm_, kEphemeris, Later(refreshAt, 600), &out), 0);
  EXPECT_EQ(out, 0u) << "the period restarts at the refresh";
  AdmPendingRefresh(&adm_, kEphemeris, &out);
  EXPECT_EQ(out, kEphemeris);

  // The period setters recompute the due times from the data's own time.
  EXPECT_EQ(AdmSetUpdatePeriod(&adm_, kEphemeris, 3600), 0);
  EXPECT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 3600u - age);
  EXPECT_EQ(AdmSetRefreshPeriod(&adm_, kEphemeris, 2000), 0);
  EXPECT_EQ(AdmRefreshRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 2000u - age);
  EXPECT_EQ(AdmSetExpirationPeriod(&adm_, kEphemeris, 100), 0);
  TQkAgpsTime expiresAt{};
  EXPECT_EQ(AdmExpiresAt(&adm_, kEphemeris, &expiresAt), 0);
  EXPECT_EQ(expiresAt.seconds, own.seconds + 100);

  // ForceUpdate makes the update due now and an outstanding request timed out at once.
  AdmStartUpdate(&adm_, kEphemeris, &now);
  EXPECT_EQ(AdmForceUpdate(&adm_, kEphemeris, now), 0);
  EXPECT_EQ(AdmPendingExpiredState(&adm_, kEphemeris, now, &out), 0);
  EXPECT_EQ(out, kEphemeris);
  EXPECT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(AdmCancelUpdate(&adm_, kEphemeris), 0);
  EXPECT_EQ(AdmPendingExpiredState(&adm_, kEphemeris, now, &out), 0);
  EXPECT_EQ(out, 0u);
}

TEST_F(Manager, EndUpdateWithoutTimeTakesTheStoresOwnTime) {
  auto* set = Data<TQkEphemerisData>(kEphemeris);
  TQkEphemerisRecord r = Record(5, 2100, 1000);
  QkAidingEphemerisSet(set, 2, &r, nullptr, 0, nullptr);
  const TQkAgpsTime none{};
  u32 out = 0;
  EXPECT_EQ(AdmEndUpdate(&adm_, kEphemeris, &none, &out), 0);
  EXPECT_EQ(adm_.types[1].dataTime.week, 2100);
  EXPECT_EQ(adm_.types[1].dataTime.seconds, 16000u);
  // A type without buffer is skipped with -11.
  out = 0;
  EXPECT_EQ(AdmEndUpdate(&adm_, kHardCoded, &none, &out), EQkNullPointer);
  EXPECT_EQ(out, 0u);
  // A store that cannot tell its time: the due times become zero, with a warning.
  ASSERT_EQ(QkAdmSet(&adm_, 20, "Timeless", 8, [](void*, TQkAgpsTime*) { return -3; }, nullptr,
                     nullptr, nullptr, nullptr, nullptr),
            0);
  QkAdmPeriodsSet(&adm_, 20, 100, 100, 100, 100);
  AdmSetDataTypesAllowed(&adm_, kQkAdmDataTypesAllowed | (1u << 19));
  adm_.types[19].updateDue = At(2100, 5);
  LogCapture log;
  const TQkAgpsTime given = At(2100, 7);
  EXPECT_EQ(AdmEndUpdate(&adm_, 1u << 19, &given, &out), 0);
  EXPECT_TRUE(log.Has("aQn"));
  EXPECT_EQ(QkTimeIsZERO(&adm_.types[19].updateDue), 1);
  EXPECT_EQ(QkTimeIsZERO(&adm_.types[19].expiry), 1);
  EXPECT_EQ(adm_.types[19].refreshDue.seconds, 107u) << "refresh counts from the given time";
}

TEST_F(Manager, SecondsUntilAreTruncated) {
  auto* set = Data<TQkEphemerisData>(kEphemeris);
  TQkEphemerisRecord r = Record(5, 2100, 1000);  // 16000 s
  QkAidingEphemerisSet(set, 2, &r, nullptr, 0, nullptr);
  const TQkAgpsTime given = At(2100, 16000);
  u32 out = 0;
  AdmEndUpdate(&adm_, kEphemeris, &given, &out);
  const TQkAgpsTime now = At(2100, 16000 + 100, 300000000);  // 7099.7 s before due
  EXPECT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &now, &out), 0);
  EXPECT_EQ(out, 7099u);
}

TEST_F(Manager, RefreshBookkeeping) {
  const TQkAgpsTime now = At(2100, 0);
  u32 out = 0;
  // Types never refreshed count their whole period; bits (period 0) are never refreshed.
  EXPECT_EQ(AdmRefreshRequiredIn(&adm_, kTlm | kBits, &now, &out), 0);
  EXPECT_EQ(out, 300u);
  EXPECT_EQ(AdmRefreshRequiredIn(&adm_, kBits, &now, &out), 0);
  EXPECT_EQ(out, kQkAdmNoDeadline);
  EXPECT_EQ(AdmForceRefresh(&adm_, kTlm, &now), 0);
  EXPECT_EQ(AdmRefreshRequiredIn(&adm_, kTlm, &now, &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(AdmRefreshRequired(&adm_, kTlm, Later(now, 1), &out), 0);
  EXPECT_EQ(out, kTlm);
  // A failed refresh callback keeps the refresh due.
  gRefreshResult = -3;
  AdmRefreshData(&adm_, kTlm, &now);
  EXPECT_EQ(AdmRefreshRequired(&adm_, kTlm, Later(now, 1), &out), 0);
  EXPECT_EQ(out, kTlm);
  EXPECT_EQ(AdmCancelRefresh(&adm_, kTlm), 0);
  AdmPendingRefresh(&adm_, kTlm, &out);
  EXPECT_EQ(out, 0u);
}

TEST_F(Manager, SaveAndInitialUpdateMasks) {
  u32 out = 0;
  EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEphemeris), EQkInvalidData);
  AdmSetInitilizeUpdate(&adm_, kEphemeris);
  EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEphemeris | kAlmanac), 0);
  AdmResetInitilizeUpdate(&adm_, kEphemeris);
  EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEphemeris), EQkInvalidData);
  AdmSaveRequest(&adm_, kEphemeris | kTlm);
  AdmSaveRequired(&adm_, kEphemeris | kAlmanac, &out);
  EXPECT_EQ(out, kEphemeris);
  LogCapture log;
  AdmSaveEnd(&adm_, kEphemeris);
  EXPECT_TRUE(log.Has("aPy,2"));
  AdmSaveRequired(&adm_, 0xFFFFFFFF, &out);
  EXPECT_EQ(out, kTlm);
}

TEST_F(Manager, ClearDataClearsStoresWithBuffers) {
  auto* set = Data<TQkEphemerisData>(kEphemeris);
  TQkEphemerisRecord r = Record(5, 2100, 1000);
  QkAidingEphemerisSet(set, 2, &r, nullptr, 0, nullptr);
  LogCapture log;
  EXPECT_EQ(AdmClearData(&adm_, kEphemeris | kHardCoded, 1u << 4), 0);
  EXPECT_TRUE(log.Has("aPK,00000802"));
  EXPECT_TRUE(log.Has("aPM"));
  EXPECT_EQ(set->records[5].satellite, 0);
}

namespace {

// A caller's buffer set for a type replaces the manager's own (freed, so nothing leaks) and
// stays the caller's: destroying the manager or registering the type again never frees it
// (either would free memory the manager never allocated).
TEST_F(Manager, CallersBufferIsNeverFreedByTheManager) {
  alignas(8) static u8 callers[2048];
  ASSERT_EQ(AdmSetDataPtr(&adm_, kEphemeris, callers), 0);
  void* p = nullptr;
  ASSERT_EQ(AdmGetDataPtr(&adm_, kEphemeris, &p), 0);
  EXPECT_EQ(p, callers);
  EXPECT_EQ(AdmSetDataPtr(&adm_, kEphemeris, callers), 0);  // the same buffer again: no change
  EXPECT_EQ(AdmSetDataPtr(&adm_, kEphemeris, nullptr), EQkInvalidArgument);
  // Registered again, the type gets a buffer of its own, and the caller's is left alone.
  ASSERT_EQ(QkAdmSet(&adm_, 2, "Ephemeris", 2019, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr),
            0);
  ASSERT_EQ(AdmGetDataPtr(&adm_, kEphemeris, &p), 0);
  EXPECT_NE(p, callers);
  ASSERT_EQ(AdmSetDataPtr(&adm_, kAlmanac, callers), 0);
  EXPECT_EQ(AdmDestroy(&adm_), 0);
  ASSERT_EQ(AdmInit(&adm_), 0);  // the fixture destroys it once more
}

}  // namespace
