// An engine context made by the create call, and helpers to set and read rows by path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/props/variant.h"
#include "config/properties/properties.h"
#include "records/agps_data.h"
#include "engine/engine_defaults.h"
#include "support/engine_context.h"

class EngineProps : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.reset();  // a second SetUp replaces the context
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    ASSERT_NE(engine_->Data(), nullptr);
    data_ = engine_->Data();
  }
  void TearDown() override { engine_.reset(); }
  TQkAgpsData* Data() { return data_; }
  EngineContext& Engine() { return *engine_; }
  int Set(const std::string& path, const char* text) {
    TQkVariant v{};
    v.kind = EQkVariantText;
    v.value.text = text;
    return QkApiGpsPropertySet(Data(), path.c_str(), &v);
  }
  int Get(const std::string& path, TQkVariant* out) {
    *out = TQkVariant{};
    out->kind = 0xFFFF;  // shows whether the getter wrote a value
    return QkApiGpsPropertyGet(Data(), path.c_str(), out);
  }
  // The flow-manager thread's application of the pending configuration.
  void Apply() {
    data_->config = data_->pending;
    data_->configChanged = 0;
  }

 private:
  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* data_ = nullptr;
};

// Puts a hardware object of the test's own in the context for one scope.
class HardwareSwap {
 public:
  HardwareSwap(TQkAgpsData* data, TQkHardware* hardware) : data_(data), real_(data->hardware) {
    data_->hardware = hardware;
  }
  ~HardwareSwap() { data_->hardware = real_; }
  HardwareSwap(const HardwareSwap&) = delete;
  HardwareSwap& operator=(const HardwareSwap&) = delete;

 private:
  TQkAgpsData* data_;
  TQkHardware* real_;
};

// The bundled main configuration copied under the engine's root; its handset path.
std::string BundledConfiguration(EngineContext& engine);

// The value of a numeric or bool variant as a double; NaN for other kinds.
double Number(const TQkVariant& v);
std::string Text(const TQkVariant& v);
