// The manager's REQUEST contents and the data it stores through the stores' Set, with the
// comm manager's containers.
#include <gtest/gtest.h>

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"
#include "config/aiding/ephemeris_store.h"
#include "adm_fixture.h"
#include "support/log_capture.h"

using namespace admtest;

TEST_F(Manager, RequestsNameTheInitialIdFirstThenTheOrdinaryOne) {
  const TQkAgpsTime start = At(2100, 50000);
  u32 out = 0;
  ASSERT_EQ(AdmIsUpdateRequired(&adm_, kEphemeris, start, &out, 0x3), 0);
  ASSERT_EQ(out, kEphemeris);
  AdmStartUpdate(&adm_, kEphemeris, &start);
  TQkCommMessage message{};
  // A leftover count shows that preparing a request starts afresh and does not append.
  message.count = 7;
  ASSERT_EQ(AdmPrepareRequest(&adm_, kEphemeris, &message), 0);
  ASSERT_EQ(message.count, 1);
  // No ephemeris update has been completed yet, so the initial id is used, not the ordinary
  // 0x8001.
  EXPECT_EQ(message.entries[0].type, 0x8018);
  EXPECT_EQ(message.entries[0].time.seconds, start.seconds);
  EXPECT_EQ(message.entries[0].payload, nullptr);

  // The answer: a whole set through SetData, then EndUpdate.
  const TQkAgpsTime arrival = Later(start, 100);
  TQkEphemerisData payload{};
  // The record sits at the index of its satellite number. 49008 / 16 = 3063 divides evenly, so the
  // clock reference is exactly 49008 s.
  payload.records[4] = Record(4, 2100, 49008 / 16);
  TQkCommMessageData data{1, 2, &payload};
  u8 stored = 0;
  ASSERT_EQ(AdmSetData(&adm_, kEphemeris, 0, &data, &arrival, &stored), 0);
  EXPECT_EQ(stored, 1);
  ASSERT_EQ(AdmEndUpdate(&adm_, kEphemeris, &arrival, &out), 0);
  // The wait counts from the data's own time and not from its arrival: 50100 - 49008 = 1092 s old,
  // which leaves 7200 - 1092 = 6108 s.
  const u32 age = arrival.seconds - 49008;
  ASSERT_EQ(AdmUpdateRequiredIn(&adm_, kEphemeris, &arrival, &out), 0);
  EXPECT_EQ(out, 7200u - age);

  ASSERT_EQ(AdmPrepareRequest(&adm_, kEphemeris, &message), 0);
  ASSERT_EQ(message.count, 1);
  EXPECT_EQ(message.entries[0].type, 0x8001);
  EXPECT_EQ(message.entries[0].time.seconds, arrival.seconds) << "the last refresh";
}

TEST_F(Manager, ARequestHoldsAtMostTenTypes) {
  // Thirteen more types on top of the fixture's seven make 20, twice what one request holds.
  for (int type = 15; type <= 27; ++type) {
    ASSERT_EQ(QkAdmSet(&adm_, type, "Extra", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              0);
    QkAdmCommSet(&adm_, type, static_cast<u16>(0x8000 + type), static_cast<u16>(0x8000 + type));
  }
  // Types outside the allowed mask are passed over, so the mask has to be opened for the added
  // ones.
  AdmSetDataTypesAllowed(&adm_, 0xFFFFFFFFu);
  TQkCommMessage message{};
  EXPECT_EQ(AdmPrepareRequest(&adm_, 0xFFFFFFFFu, &message), EQkTableFull);
  // EQkTableFull still leaves a usable message with the first ten types in it.
  EXPECT_EQ(message.count, 10);
  // Registered types ascending: 1, 2, 3, 10, 11, 12, 14, 15, 16, 17 (type 4..9 have no slot).
  EXPECT_EQ(message.entries[0].type, 0x8019);
  EXPECT_EQ(message.entries[3].type, 0x801B);
  EXPECT_EQ(message.entries[9].type, 0x8000 + 17);
  // Types that did not fit still get their initial request next time.
  EXPECT_EQ(AdmPrepareRequest(&adm_, 1u << 26, &message), 0);
  // Bit 26 is type 27, which the full request above had no room for.
  EXPECT_EQ(message.entries[0].type, 0x8000 + 27);
  EXPECT_EQ(AdmPrepareRequest(&adm_, kEphemeris, nullptr), EQkInvalidArgument);
}

TEST_F(Manager, SetDataRefusals) {
  TQkEphemerisRecord r = Record(3, 2100, 100);
  TQkCommMessageData data{2, 1, &r};
  const TQkAgpsTime now = At(2100, 2000);
  // Starts at 9 so that the later check for 0 proves the refusal wrote it.
  u8 stored = 9;
  LogCapture log;
  // Data can go to one type only, so a mask with two bits is refused.
  EXPECT_EQ(AdmSetData(&adm_, kAlmanac | kEphemeris, 0, &data, &now, &stored),
            EQkInvalidArgument);
  EXPECT_TRUE(log.Has("aPN"));
  // 0x4000 is type 15, which the fixture does not register.
  EXPECT_EQ(AdmSetData(&adm_, 0x4000, 0, &data, &now, &stored), EQkNotSupported);
  EXPECT_EQ(AdmSetData(&adm_, kEphemeris, 0, nullptr, &now, &stored), EQkGeneralError);
  EXPECT_EQ(AdmSetData(&adm_, kEphemeris, 0, &data, &now, nullptr), EQkInvalidArgument);
  auto* set = Data<TQkEphemerisData>(kEphemeris);
  EXPECT_EQ(set->records[3].satellite, 0) << "nothing stored by a refusal";
  // Satellite 33 is refused by the store, not by the manager's own argument checks.
  TQkEphemerisRecord bad = Record(33, 2100, 100);
  TQkCommMessageData badData{2, 1, &bad};
  EXPECT_EQ(AdmSetData(&adm_, kEphemeris, 0, &badData, &now, &stored), EQkDataNotValid);
  EXPECT_EQ(stored, 0);
  // The first field tells what the payload is: 1 was a whole set and 2 a single record above,
  // while 3 is not known to the store.
  TQkCommMessageData badKind{3, 1, &r};
  EXPECT_EQ(AdmSetData(&adm_, kEphemeris, 0, &badKind, &now, &stored), EQkNotSupported);
}

TEST_F(Manager, SaEphemerisIsStoredAndReadBackThroughItsMask) {
  TQkEphemerisRecord r = Record(11, 2100, 200);
  TQkCommMessageData data{2, 1, &r};
  const TQkAgpsTime now = At(2100, 4000);
  u8 stored = 0;
  // Types 2 and 14 share the same store callbacks, so only the buffer handed to them keeps the two
  // sets apart.
  ASSERT_EQ(AdmSetData(&adm_, kSaEphemeris, 0, &data, &now, &stored), 0);
  EXPECT_EQ(stored, 1);
  auto* sa = Data<TQkEphemerisData>(kSaEphemeris);
  auto* broadcast = Data<TQkEphemerisData>(kEphemeris);
  EXPECT_EQ(sa->records[11].satellite, 11);
  EXPECT_EQ(broadcast->records[11].satellite, 0);
  TQkAgpsTime t{};
  EXPECT_EQ(AdmGetDataTime(&adm_, kSaEphemeris, &t), 0);
  // The data time is the record's clock reference, 200 * 16 = 3200 s, and not the 4000 s at which
  // it was stored.
  EXPECT_EQ(t.seconds, 200u * 16);
}
