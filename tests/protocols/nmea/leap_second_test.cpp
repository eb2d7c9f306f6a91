// The UTC of a fix's sentences at the instant the engine learns the leap seconds: the count
// goes with the fix as it is published in the results ring, so an update of the leap-second
// record landing between the fix and the output writing it leaves its sentences as they were.
#include <memory>
#include <vector>

#include "engine/results.h"
#include "nmea_fixture.h"
#include "records/agps_data.h"
#include "records/nav_info.h"

namespace nmeatest {
namespace {

// The engine data the results ring needs: the ring and its lock.
class ResultsRing {
 public:
  ResultsRing() : data_(std::make_unique<TQkAgpsData>()), ring_(kQkNavInfoRingSize) {
    data_->navInfoHistory = ring_.data();
    EXPECT_EQ(QkLockCreate(&data_->sharedResults, "SharedResults"), 0);
  }
  ~ResultsRing() { QkLockDestroy(&data_->sharedResults); }
  // Publishes the fix as the navigation does and gives it back as the output thread reads it.
  TQkNavResult Publish(const TQkNavResult& nav) {
    EXPECT_EQ(QkAgpsHandleResults(data_.get(), nullptr, &nav, nullptr, 0), 0);
    return data_->navInfoHistory[data_->navInfoCount - 1].nav;
  }

 private:
  std::unique_ptr<TQkAgpsData> data_;
  std::vector<TQkNavInfo> ring_;
};

std::string Field(const std::vector<std::string>& lines, const std::string& address, size_t i) {
  const std::vector<std::string> f = NmeaFields(Find(lines, address));
  return i < f.size() ? f[i] : "(none)";
}

// 16 leap seconds assumed, 18 broadcast (IS-GPS-200 20.3.3.5.2.4: UTC = GPS - delta t LS),
// learnt at engine time 563738.0 s of the week. The orders in which the update raced the
// fixes and the output thread, forced: a fix measured and published before it, one measured
// before and published after it (both keep 16), and one measured after it (18); each written
// after the update.
TEST_F(NmeaProtocol, AFixsSentencesKeepTheLeapSecondsItWasMadeWith) {
  double bias = 0;
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 16, 0}), 0);
  ResultsRing ring;
  TQkNavResult fix = Fix(48.1173, 11.516666666666667, 545.4);  // GPS 563737.5 s of the week
  const TQkNavResult before = ring.Publish(fix);
  const TQkAgpsTime learnt{2190, 0, 563738, 0};
  ASSERT_EQ(QkTimeSystemSet(&learnt, 0), 0);
  ASSERT_EQ(QkTimeUtcGpsReplace(TQkUtcGpsTime{2190, 18, 0}), 0);
  fix.time.nanoseconds = 900000000;
  const TQkNavResult late = ring.Publish(fix);
  fix.time = TQkAgpsTime{2190, 0, 563738, 500000000};
  const TQkNavResult after = ring.Publish(fix);

  TQkNavResult copy = before;
  const std::vector<std::string> old = Sent(EQkMsgNavResult, &copy);
  EXPECT_EQ(Field(old, "GPGGA", 1), "123521.50");
  EXPECT_EQ(Field(old, "GPRMC", 1), "123521.50");
  EXPECT_EQ(Field(old, "GPGLL", 5), "123521.50");
  copy = late;
  EXPECT_EQ(Field(Sent(EQkMsgNavResult, &copy), "GPGGA", 1), "123521.90");
  copy = after;
  const std::vector<std::string> updated = Sent(EQkMsgNavResult, &copy);
  EXPECT_EQ(Field(updated, "GPGGA", 1), "123520.50");
  EXPECT_EQ(Field(updated, "GPRMC", 1), "123520.50");
  // A result that does not carry its count gets the one the record gives its time.
  copy = late;
  copy.utcKnown = 0;
  EXPECT_EQ(Field(Sent(EQkMsgNavResult, &copy), "GPGGA", 1), "123521.90");
  copy = after;
  copy.utcKnown = 0;
  EXPECT_EQ(Field(Sent(EQkMsgNavResult, &copy), "GPGGA", 1), "123520.50");

  // Across midnight the date follows the fix's own count: GPS 00:00:17 on 2022-01-02 is
  // 2022-01-01 23:59:59 UTC with 18 and 2022-01-02 00:00:01 with 16.
  ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 16, 0}), 0);
  fix.time = TQkAgpsTime{2191, 0, 17, 0};
  const TQkNavResult early = ring.Publish(fix);
  ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 18, 0}), 0);
  copy = early;
  const std::vector<std::string> night = Sent(EQkMsgNavResult, &copy);
  EXPECT_EQ(Field(night, "GPRMC", 1), "000001.00");
  EXPECT_EQ(Field(night, "GPRMC", 9), "020122");
  copy = ring.Publish(fix);
  const std::vector<std::string> night18 = Sent(EQkMsgNavResult, &copy);
  EXPECT_EQ(Field(night18, "GPRMC", 1), "235959.00");
  EXPECT_EQ(Field(night18, "GPRMC", 9), "010122");
  ASSERT_EQ(QkTimeClockBiasSet(&bias), 0);
}

}  // namespace
}  // namespace nmeatest
