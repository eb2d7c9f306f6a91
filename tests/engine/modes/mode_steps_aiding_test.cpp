// The aiding-data steps on an engine context: the wait for the initial update of aiding types
// and the DATA messages that hand the decoded TLM and ephemeris to the stores.
#include <gtest/gtest.h>

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/mode_steps.h"
#include "engine/modes/modes_engine.h"
#include "records/agps_data.h"
#include "support/log_capture.h"

namespace {

using AidingStepsTest = ModesEngineTest;

// The reset leaves type 0x2 pending, so the wait runs to its 200000 limit. It returns 0 both on
// time-out and on completion; the log codes tell the two apart: aI2 with aI1, or aI0.
TEST_F(AidingStepsTest, InitialUpdateWaitEndsAtItsTimeOut) {
  ASSERT_EQ(AdmResetInitilizeUpdate(d_->adm, 0x2), 0);
  LogCapture log;
  EXPECT_EQ(WaitForInitialUpdate(d_, 200000, 0x2), 0);
  EXPECT_EQ(log.Count("aI2"), 1u);
  EXPECT_EQ(log.Count("aI1"), 1u);
  EXPECT_EQ(log.Count("aI0"), 0u);

  ASSERT_EQ(AdmSetInitilizeUpdate(d_->adm, 0x2), 0);
  // The first wait's aI2 line would otherwise still be counted below.
  log.Clear();
  EXPECT_EQ(WaitForInitialUpdate(d_, 200000, 0x2), 0);
  EXPECT_EQ(log.Count("aI2"), 0u) << "already complete: no wait";
  EXPECT_EQ(log.Count("aI0"), 1u);
}

TEST_F(AidingStepsTest, NewDataGoesToTheStoresAsEngineData) {
  for (u16 type : {EQkMsgTlm, EQkMsgEphemeris}) {
    ASSERT_EQ(QkCommAttachOutgoingMessage(d_->commMgr, type, "CAPTURE", kQkMessageClassData), 0);
  }
  d_->calibrationSnapshot.time = TQkAgpsTime{2300, 0, 123456, 0};
  // Clearing here makes the counts of one message per type belong to this step alone.
  engine_.Engine().ClearSent();
  EXPECT_GE(SaveNewDataToFileState(nullptr, d_, 0), 0);
  const auto tlm = engine_.Engine().Sent(EQkMsgTlm);
  const auto eph = engine_.Engine().Sent(EQkMsgEphemeris);
  ASSERT_EQ(tlm.size(), 1u);
  ASSERT_EQ(eph.size(), 1u);
  void* store = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, 0x2, &store), 0);
  // The message carries the address of the store itself for type 0x2, and its time is the
  // calibration snapshot's 123456 s.
  EXPECT_EQ(eph[0].pointer, store);
  EXPECT_EQ(eph[0].kind, 1);
  EXPECT_EQ(eph[0].source, 1) << "produced by the engine";
  EXPECT_EQ(eph[0].time.seconds, 123456u);
  EXPECT_EQ(tlm[0].source, 1);

  // With the abort set, the step returns the mode switch and sends neither message.
  QkAgpsAbortSet(d_, 1);
  engine_.Engine().ClearSent();
  EXPECT_EQ(SaveNewDataToFileState(nullptr, d_, 0), EQkExitMode);
  EXPECT_TRUE(engine_.Engine().Sent().empty());
}

}  // namespace
