// An engine context over the simulated chip for the calibration tests, with the oscillator
// counter running when a test asks for it, and small time helpers.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/time.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "support/engine_context.h"

class CalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Create(nullptr); }
  void TearDown() override { engine_.reset(); }

  // (Re)creates the engine on a simulated chip shaped by shape (may be null).
  void Create(void (*shape)(TSimDrvConfig*)) {
    engine_.reset();
    engine_ = std::make_unique<EngineContext>(nullptr, shape);
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_NE(d_, nullptr);
  }
  EngineContext& Engine() { return *engine_; }
  TSimDriver* Sim() { return SimDrvInstalled(); }

  static TQkAgpsTime Time(u16 week, u32 seconds, u32 ns = 0) {
    TQkAgpsTime t{};
    QkTimeSet(&t, week, seconds, ns);
    return t;
  }
  static TQkAgpsTime Plus(TQkAgpsTime t, double seconds) {
    QkTimeAdd(&t, seconds);
    return t;
  }
  // a - b in seconds.
  static double Diff(const TQkAgpsTime& a, const TQkAgpsTime& b) {
    double out = 0.0;
    QkTimeDiffDouble(&a, &b, &out);
    return out;
  }
  static double EngineNow() {
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    return now.week * 604800.0 + now.seconds + now.nanoseconds * 1e-9;
  }
  static u32 SpanMs(const TQkAgpsTime& span) {
    u32 ms = 0;
    QkTimeOffsetGetMS(&span, &ms);
    return ms;
  }

  TQkAgpsData* d_ = nullptr;

 private:
  std::unique_ptr<EngineContext> engine_;
};
