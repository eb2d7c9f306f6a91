// An engine context with its compiled defaults, and helpers to set and read rows by path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/props/variant.h"
#include "config/properties/properties.h"
#include "engine/engine_defaults.h"
#include "records/agps_data.h"
#include "engine_fakes.h"

class EngineProps : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<TQkAgpsData>();
    ASSERT_EQ(QkAgpsDefaultsConfig(data_.get()), 0);
    FakeEngineCalls() = TFakeEngineCalls{};
  }
  TQkAgpsData* Data() { return data_.get(); }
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
  std::unique_ptr<TQkAgpsData> data_;
};

// The value of a numeric or bool variant as a double; NaN for other kinds.
double Number(const TQkVariant& v);
std::string Text(const TQkVariant& v);
