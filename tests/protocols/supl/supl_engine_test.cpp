// A SUPL protocol configured by a COMM section, as the main configuration would set it up,
// on an engine made by the create call: the engine's own aiding request goes through the comm
// manager to the protocol, the stand-in answers through the FIFO, and the engine's handlers
// store what arrives.
#include <gtest/gtest.h>

#include <string>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/os/os_clock.h"
#include "common/props/xml.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "engine/messages.h"
#include "protocols/supl/supl_records.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "sim/supl/sim_supl.h"
#include "support/engine_context.h"
#include "support/log_capture.h"

namespace {

constexpr const char* kSection = R"(<COMM>
  <INTERFACE NAME="SUPL-LINK" TYPE="DUMMY"/>
  <PROTOCOL NAME="SUPL" TYPE="SUPL" INTERFACE="SUPL-LINK">
    <PROPERTY NAME="ENABLE" VALUE="ON"/>
    <PROPERTY NAME="SERVER-ADDRESS" VALUE="supl.config.example"/>
    <PROPERTY NAME="SERVER-PORT" VALUE="7276"/>
  </PROTOCOL>
  <MESSAGE NAME="TIME" PROTOCOL="SUPL" TYPE="REQUEST" DIRECTION="OUTGOING"/>
  <MESSAGE NAME="POSITION" PROTOCOL="SUPL" TYPE="REQUEST" DIRECTION="OUTGOING"/>
  <MESSAGE NAME="EPHEMERIS" PROTOCOL="SUPL" TYPE="REQUEST" DIRECTION="OUTGOING"/>
  <MESSAGE NAME="TIME" PROTOCOL="SUPL" TYPE="DATA" HANDLER="TIME-DATA"/>
  <MESSAGE NAME="POSITION" PROTOCOL="SUPL" TYPE="DATA" HANDLER="POSITION-DATA"/>
  <MESSAGE NAME="EPHEMERIS" PROTOCOL="SUPL" TYPE="DATA" HANDLER="EPHEMERIS-DATA"/>
</COMM>
)";

// A full week: its ten-bit form is 1814 - 1024 = 790, so finding 1814 in the store shows that the
// week was resolved.
constexpr u16 kWeek = 1814;

TEST(SuplEngine, ConfiguredProtocolFeedsTheEngineStores) {
  ASSERT_EQ(QkOsClockUseVirtual(), 0);
  ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
  {
    EngineContext engine;
    ASSERT_EQ(engine.CreateResult(), 0);
    TQkAgpsData* d = engine.Data();
    TQkCommMgr* mgr = d->commMgr;
    // The engine clock must hold a week near the broadcast one before answers arrive, because
    // ten-bit weeks are resolved against it.
    const TQkAgpsTime now{kWeek, 0, 16000, 0};
    ASSERT_EQ(QkTimeSystemSet(&now, 1), 0);
    ASSERT_EQ(QkCommInterfacesRegister(), 0);  // the fixture's capture took the DUMMY row

    ASSERT_EQ(SimSuplInstall(), 0);
    TSimSuplAssistance assistance;
    assistance.week = kWeek;
    assistance.seconds = 16010;
    assistance.latitudeDeg = 48.137154;
    assistance.longitudeDeg = 11.576124;
    assistance.altitudeM = 519.5;
    TQkEphemerisData set{};
    for (u8 s : {7, 19}) {
      TQkEphemerisRecord& r = set.records[s];
      r.satellite = s;
      r.iode = 33;
      r.t_oc = r.t_oe = 1000;  // 16000 s of the week
      r.week = kWeek % 1024;
      r.sqrtA = 2702000000u + s;
      r.e = 0x00200000u;
    }
    set.count = 2;
    assistance.haveModel = true;
    QkSuplEncodeModel(&set, assistance.model);
    SimSuplSetAssistance(&assistance);

    // The parser is given a writable copy, not the constant text itself.
    std::string section = kSection;
    const TQkXmlTag root[] = {
        {"COMM", nullptr, QkXmlDefaultReader, nullptr, gCommMgrXmlTags, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    LogCapture log;
    ASSERT_EQ(QkXmlParseText(section.data(), root, mgr), 0);
    // The handlers are named in the section, so no function is passed here; the call supplies the
    // engine data as their context.
    for (u16 type : {EQkMsgTime, EQkMsgPosition, EQkMsgEphemeris}) {
      ASSERT_EQ(QkCommSetMsgHandler(mgr, nullptr, type, nullptr, d), 0);
    }
    ASSERT_EQ(QkCommStart(mgr), 0);
    EXPECT_STREQ(SimSuplGetLog().fqdn, "supl.config.example");
    EXPECT_EQ(SimSuplGetLog().port, 7276);

    // As the maintenance thread asks for time.
    ASSERT_EQ(QkAgpsRequestTime(d), 0);
    EXPECT_EQ(SimSuplGetLog().sessions, 1u);
    QkTimeSleep(1500000);
    EXPECT_EQ(SimSuplGetLog().answered, 1u);

    void* stored = nullptr;
    ASSERT_EQ(AdmGetDataPtr(d->adm, kQkDataUpdatedEphemeris, &stored), 0);
    const auto* ephemeris = static_cast<const TQkEphemerisData*>(stored);
    EXPECT_EQ(ephemeris->records[19].satellite, 19);
    // The unary plus hands the macro a promoted copy, so no reference is bound to the record's
    // field.
    EXPECT_EQ(+ephemeris->records[19].week, kWeek);
    EXPECT_EQ(+ephemeris->records[19].sqrtA, 2702000019u);
    EXPECT_NE(d->dataUpdated & kQkDataUpdatedEphemeris, 0u);
    EXPECT_EQ(d->networkLocation, 1);
    EXPECT_GE(log.Count("c4r") + log.Count("d29"), 1u);  // the TIME handler took it

    size_t starts = 0;
    size_t models = 0;
    for (const TCapturedMessage& m : engine.Sent(EQkMsgStatus)) {
      // A search for the prefix limited to position 0 matches only texts that begin with it; the
      // comparison adds 0 or 1.
      starts += m.text.rfind("SUPL START", 0) == 0;
      models += m.text.rfind("SUPL EPHEMERIS RECEIVED, 02", 0) == 0;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(models, 1u);
    QkCommStop(mgr);
    QkTimeClockRestorePreviousBias();
  }
  SimSuplUninstall();
  QkOsClockThreadUnregister();
  EXPECT_EQ(QkOsClockUseHost(), 0);
}

}  // namespace
