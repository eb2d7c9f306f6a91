// A created engine context for the handler tests, with helpers to build message payloads.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/comm/comm_mgr.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

// Gives each test a newly created engine. SetUp creates it and takes d_ from it, and TearDown
// destroys it, so d_ is valid only between the two. Message wraps a payload by pointer, so the
// payload must outlive the handler call.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override { engine_.reset(); }
  EngineContext& Engine() { return *engine_; }
  TQkAgpsData* d_ = nullptr;

  static TQkCommMessageData Message(u8 kind, void* data) {
    TQkCommMessageData m{};
    m.kind = kind;
    m.source = 2;
    m.data = data;
    return m;
  }

 private:
  std::unique_ptr<EngineContext> engine_;
};
