// A client's line into the engine: commands and property requests typed as sentences reach the
// engine's own handlers through the NMEA protocol, bound by the handler names of the COMM
// configuration, and the engine's echoes and answers come back out as sentences.
#include "nmea_fixture.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

namespace nmeatest {
namespace {

// The comm manager under test is the engine's own, reached through d_, so this fixture stops it
// but never destroys it. Lines enter through Type, and the CALLBACK interface LINE collects the
// replies in gCaptured.
class NmeaWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    gCaptured.clear();
    ASSERT_EQ(engine_.CreateResult(), 0);
    d_ = engine_.Data();
    TQkCommMgr* mgr = d_->commMgr;
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    ASSERT_EQ(QkContextRegister("LINE", reinterpret_cast<void*>(&Capture)), 0);
    ASSERT_EQ(QkCommCreateObject(mgr, "LINE", "CALLBACK", nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr, "NMEA", "NMEA", nullptr), 0);
    ASSERT_EQ(QkCommAttachInterface(mgr, "NMEA", "LINE"), 0);
    struct Binding {
      u16 type;
      const char* handler;
    };
    for (const Binding& b : {Binding{EQkMsgCommand, "COMMAND-REQUEST"},
                             Binding{EQkMsgPropGet, "PROP-GET-REQUEST"},
                             Binding{EQkMsgPropSet, "PROP-SET-REQUEST"}}) {
      ASSERT_EQ(QkCommAttachIncomingMessage(mgr, b.type, "NMEA", b.handler,
                                            kQkMessageClassRequest),
                0);
      // No function is passed here, only d_ as the handler's data; the handler comes from the name
      // bound just before, so the attach has to come first.
      ASSERT_EQ(QkCommSetMsgHandler(mgr, "NMEA", b.type | kQkMessageRequest, nullptr, d_), 0);
    }
    for (u16 type : {EQkMsgCommand, EQkMsgProperty}) {
      ASSERT_EQ(QkCommAttachOutgoingMessage(mgr, type, "NMEA", kQkMessageClassData), 0);
    }
    ASSERT_EQ(QkCommStart(mgr), 0);
    TQkCommObject* o = nullptr;
    ASSERT_EQ(QkCommGetProtocolByName(mgr, "NMEA", &o), 0);
    nmea_ = o;
    // Drops what the start wrote, so that only replies to typed lines are left.
    gCaptured.clear();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when d_ may still be null.
    if (d_ != nullptr && d_->commMgr != nullptr) QkCommStop(d_->commMgr);
  }
  // Hands the line straight to the protocol's input and returns the sentences written before that
  // call ends. Output of earlier lines is cleared first.
  std::vector<std::string> Type(const std::string& line, int* result = nullptr) {
    gCaptured.clear();
    const int r = QkCommProtocolNmeaHandleIncoming(nmea_, line.data(),
                                                   static_cast<u32>(line.size()));
    if (result != nullptr) *result = r;
    return NmeaSplitLines(gCaptured);
  }

  EngineContext engine_;
  TQkAgpsData* d_ = nullptr;
  TQkCommObject* nmea_ = nullptr;
};

TEST_F(NmeaWithEngine, CommandsAndPropertyRequestsReachTheEngineAndAreAnswered) {
  int result = -100;
  // The checksum of this text would be 79, not 00, so the expectations also need the line to be
  // taken with a checksum that does not match.
  std::vector<std::string> lines = Type("$PQKDC,WS,0*00\r\n", &result);
  EXPECT_GE(result, 0);
  EXPECT_EQ(d_->lastCommandCode, 3u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], NmeaWithChecksum("PQKDC,REC,1,0"));

  lines = Type("$PQKDP,GET,CONFIG/TRACKING/PERIOD*00\r\n", &result);
  EXPECT_GE(result, 0);
  ASSERT_EQ(lines.size(), 1u);
  // Address, VAL, name and value make the four fields. The value is only required to be present,
  // so the test does not depend on the configured period.
  const std::vector<std::string> f = NmeaFields(lines[0]);
  ASSERT_EQ(f.size(), 4u) << lines[0];
  EXPECT_EQ(f[1], "VAL");
  EXPECT_EQ(f[2], "CONFIG/TRACKING/PERIOD");
  EXPECT_FALSE(f[3].empty());
  EXPECT_TRUE(NmeaChecksumOk(lines[0]));
  EXPECT_EQ(d_->lastCommandCode, 13u);

  Type("$PQKDP,SET,CONFIG/TRACKING/PERIOD,2*00\r\n", &result);
  EXPECT_GE(result, 0);
  EXPECT_EQ(d_->lastCommandCode, 12u);

  // The protocol's own settings stay with the protocol.
  d_->lastCommandCode = 0;
  Type("$PQKDP,SET,GGA,3*00\r\n", &result);
  EXPECT_EQ(result, 0);
  // The new rate lands in the protocol's own schedule, while the zeroed lastCommandCode shows that
  // the engine's handler was not called.
  EXPECT_EQ(reinterpret_cast<TQkCommProtocolNmea*>(nmea_)->schedule[EQkNmeaGga].rate, 3u);
  EXPECT_EQ(d_->lastCommandCode, 0u);
}

}  // namespace
}  // namespace nmeatest
