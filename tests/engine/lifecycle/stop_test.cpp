// The flow manager's stop runs once per engine: a second call (the watchdog and the flow
// manager both stopping) only signals "Shutdown Event".
#include <gtest/gtest.h>

#include <cstdio>

#include "common/event.h"
#include "common/result_codes.h"
#include "engine/flow_manager.h"
#include "engine/status_file.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

namespace {

TEST(FmStop, RunsOnceThenOnlySignalsTheShutdownEvent) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  QkFmProcessFlagsReset();
  ASSERT_EQ(QkEventCreate(&d->shutdownEvent, "Shutdown Event"), 0);

  ASSERT_EQ(FmStop(d, 0), 0);
  EXPECT_EQ(d->hardware, nullptr);
  EXPECT_NE(d->commMgr, nullptr) << "the comm manager goes with the engine, not with the stop";
  EXPECT_EQ(QkOverFlag(), 1);
  s32 status = 0;
  EXPECT_EQ(QkStatusFileRead(&status), 0);
  EXPECT_EQ(status, kQkStatusStopped);
  EXPECT_EQ(QkEventWait(d->shutdownEvent, 0), 0);
  EXPECT_EQ(QkEventWait(d->shutdownEvent, 0), EQkTimeout);

  std::remove(engine.Host(kQkStatusFilePath).c_str());
  ASSERT_EQ(FmStop(d, 1), 0);
  EXPECT_EQ(QkEventWait(d->shutdownEvent, 0), 0);
  EXPECT_EQ(QkStatusFileRead(&status), EQkFileNotFound) << "the second stop powered off again";

  QkEventDestroy(&d->shutdownEvent);
  QkFmProcessFlagsReset();
}

}  // namespace
