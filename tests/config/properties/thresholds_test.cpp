// The signal-processing threshold rows over the thresholds record the searches read, the
// aiding period rows over the aiding data manager, the refusals of the rows' checks, the save
// and restore of the new subtrees, and the bundled configuration's COMM section.
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/context.h"
#include "common/props/property.h"
#include "config/aiding/adm.h"
#include "fixture.h"
#include "hardware/hardware.h"
#include "protocols/file/file_protocol.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

// Declared here so that the index test can call the accessors directly with 0 and 4, which the
// three threshold rows do not cover.
int SetRegressPosLowVelThresh(void*, const char*, const TQkVariant*, const TQkPropertyRow*, int,
                              int);
int GetRegressPosLowVelThresh(void*, const char*, TQkVariant*, const TQkPropertyRow*, int, int);

namespace {

// ---- rows to the fields of the record --------------------------------------------------

// Where each row lands, in the record's field order (NCFIX part, then the tracking part
// directly behind it, CFIX, aiding, bit merge, the -160 dBm table, navigation output).
struct TFieldCase {
  const char* path;
  // Written as plain numbers in the table, so moving a field in the record fails the test until
  // the table is changed too.
  size_t offset;  // bytes from the start of the record
  bool integer;   // a 32-bit integer field, else f32
};

#define SP(field) offsetof(TQkSpThresholds, field)
#define TR(field) (offsetof(TQkSpThresholds, track) + offsetof(TQkTrackThresholds, field))
// The offsets jump from 28 to 36 because the four bytes between them have no row here. The -160
// dBm table holds 16 floats from 140, so the entry for 7 satellites is at 140 + 7 * 4 = 168 and
// the table ends at 204, where the three regression thresholds begin.
const TFieldCase kFields[] = {
    {"CONFIG/SP-THRESHOLDS/NCFIX/HIGH-SNR", 0, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/LOW-SNR", 4, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SLICE", 8, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/N-SLICES", 12, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-BELOW-PEAK", 16, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-ABOVE-NOISE", 20, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-N-SMEAR-POINTS", 24, false},
    {"CONFIG/SP-THRESHOLDS/NCFIX/ONE-BLOCK-MIN", 28, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW", 36, true},
    {"CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW-HYSTERESIS", 40, true},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-C-MIN-SNR", 44, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-SNR", 48, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-SQUARING", 52, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-C-DEPTH", 56, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-DEPTH", 60, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/N-POINTS", 64, true},
    {"CONFIG/SP-THRESHOLDS/TRACK/N-ITERATIONS", 68, true},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-LOW-SNR", 72, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-HIGH-SNR", 76, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-FILTER-BW", 80, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-LOW-SNR", 84, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-HIGH-SNR", 88, false},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-FILTER-BW", 92, false},
    {"CONFIG/SP-THRESHOLDS/CFIX/MIN-SNR", 96, false},
    {"CONFIG/SP-THRESHOLDS/CFIX/RELIABLE-LEVEL", 100, false},
    {"CONFIG/SP-THRESHOLDS/CFIX/SMEAR-ABOVE-NOISE", 104, false},
    {"CONFIG/SP-THRESHOLDS/CFIX/SMEAR-BELOW-PEAK", 108, false},
    {"CONFIG/SP-THRESHOLDS/AIDING/TRACKING-MIN-SNR", 112, false},
    {"CONFIG/SP-THRESHOLDS/AIDING/TRACKING-MEAN-SNR", 116, false},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-SLICE", 120, false},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-N-SLICES", 124, false},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-VAR-BIAS", 128, false},
    {"CONFIG/SP-THRESHOLDS/BIT-MERGE/QUALITY-BITS-NUMBER", 132, true},
    {"CONFIG/SP-THRESHOLDS/BIT-MERGE/LOW-QUALITY-BIT", 136, true},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-0-SATELLITES", 140, false},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-7-SATELLITES", 140 + 28, false},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-15-SATELLITES", 140 + 60, false},
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_1", 204, false},
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_2", 208, false},
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_3", 212, false},
};
#undef SP
#undef TR

TEST_F(EngineProps, EveryThresholdRowWritesItsOwnFieldOnly) {
  for (const TFieldCase& f : kFields) {
    // Taken anew for each row, because the values written by earlier rows stay in the record and
    // must not count as changes.
    TQkSpThresholds before = Data()->spThresholds;
    ASSERT_EQ(Set(f.path, "37"), 0) << f.path;
    // The field is reached by byte offset and copied out with memcpy, so one loop serves integer
    // and float fields without naming any of them.
    const auto* bytes = reinterpret_cast<const u8*>(&Data()->spThresholds);
    if (f.integer) {
      u32 v = 0;
      std::memcpy(&v, bytes + f.offset, 4);
      EXPECT_EQ(v, 37u) << f.path;
    } else {
      float v = 0;
      std::memcpy(&v, bytes + f.offset, 4);
      EXPECT_EQ(v, 37.0f) << f.path;
    }
    // Nothing else in the record moved.
    std::memcpy(reinterpret_cast<u8*>(&before) + f.offset, bytes + f.offset, 4);
    // The field just written was copied into the old snapshot, so the two records match only if
    // this row touched no other byte.
    EXPECT_EQ(std::memcmp(&before, &Data()->spThresholds, sizeof(before)), 0) << f.path;
    // Threshold rows write the record in use directly. They need no Apply and so do not mark a
    // configuration change.
    EXPECT_EQ(Data()->configChanged, 0) << f.path;
  }
  ASSERT_EQ(Set("CONFIG/NAV/DISPLAY_PARAMS/SPEED/SPEED_FILTER_THRESHOLD", "0"), 0);
  // This one is a single byte, directly behind the three floats that start at 204: 204 + 3 * 4 =
  // 216.
  EXPECT_EQ(reinterpret_cast<const u8*>(&Data()->spThresholds)[216], 0);
}

TEST_F(EngineProps, TrackingThresholdsSitBehindTheNcfixPart) {
  // The detectors get the address of the NCFIX part and read the tracking part after it.
  ASSERT_EQ(Set("CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW", "140"), 0);
  // One past the NCFIX part must be exactly where the tracking part starts. A field or padding put
  // between them would make the detectors read the wrong thresholds without any error.
  const auto* behind = reinterpret_cast<const TQkTrackThresholds*>(&Data()->spThresholds.ncfix + 1);
  EXPECT_EQ(behind->overFlow, 140u);
  // The default of a later field, read through the same pointer, shows that the rest of the
  // tracking part lines up too and not just its first field.
  EXPECT_EQ(behind->nIterations, 7u);
  EXPECT_EQ(Data()->spThresholds.ncfix.profiles, 1);
  EXPECT_EQ(Data()->spThresholds.ncfix.oneChunkMaxMs, 256);
  // Both set-up functions refuse a null argument with -1.
  EXPECT_EQ(QkDefaultsThresholds(nullptr), -1);
  EXPECT_EQ(QkAgpsAdmRegisterDataTypes(nullptr), -1);
}

TEST_F(EngineProps, RegressionThresholdIndexOutsideOneToThree) {
  TQkVariant v{};
  v.kind = EQkVariantFloat;
  v.value.floatValue = 1.5f;
  // The index is the fifth argument and counts from 1, so 3 lands in element 2 of the array. The
  // check on both sides keeps 0 and 4 from reaching memory outside its three elements.
  EXPECT_EQ(SetRegressPosLowVelThresh(Data(), nullptr, &v, nullptr, 0, 0), -8);
  EXPECT_EQ(SetRegressPosLowVelThresh(Data(), nullptr, &v, nullptr, 4, 0), -8);
  EXPECT_EQ(GetRegressPosLowVelThresh(Data(), nullptr, &v, nullptr, 4, 0), -8);
  EXPECT_EQ(SetRegressPosLowVelThresh(Data(), nullptr, &v, nullptr, 3, 0), 0);
  EXPECT_EQ(Data()->spThresholds.regressPosLowVelThresh[2], 1.5f);
}

// ---- checks of the rows ----------------------------------------------------------------

struct TRefusalCase {
  const char* path;
  const char* value;
  bool dropped;  // outside the range: dropped with 0; else a name the row cannot convert
};

// The same row can refuse in two ways: priority 9 is a number outside the range and is dropped
// with 0, while an unknown priority name cannot be converted and gives a negative code. Each entry
// marked false adds one aOe line, so adding one means raising the count of 6 at the end of the
// test.
const TRefusalCase kRefusals[] = {
    {"CONFIG/OUTPUT-SCHEDULER/BLINKING-SATELLITES-DEPTH", "11", true},
    {"CONFIG/OUTPUT-SCHEDULER/BLINKING-SATELLITES-DEPTH", "0", true},
    {"CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH", "0", true},
    {"CONFIG/OUTPUT-SCHEDULER/OUTPUT-THREAD-PRIORITY", "9", true},
    {"CONFIG/OUTPUT-SCHEDULER/OUTPUT-THREAD-PRIORITY", "EQkThreadPriorityMaximal", false},
    {"CONFIG/DPM/CONFIG1/MIN-USAGE", "101", true},
    {"CONFIG/DPM/CONFIG2/MAX-USAGE", "150", true},
    {"CONFIG/DPM/CONFIG1/HIGH-PRIORITY-LEVEL", "12", true},
    {"CONFIG/DPM/PRIORITIES/LOW/LOW-PRIORITY-SLOT-PERIOD", "49", true},
    {"CONFIG/DPM/PRIORITIES/HIGH/HIGH-PRIORITY-SLOT-PERIOD", "1001", true},
    {"CONFIG/LOG/LEVEL", "10", true},
    {"CONFIG/LOG/LEVEL", "QKLOG_LOUD", false},
    {"CONFIG/UPDATE-SYSTEM-TIME", "MAYBE", false},
    {"CONFIG/NAV/HI-MAP/ENABLE", "YES", false},
    {"CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", "BICYCLE", true},
    {"SYSTEM/BASE-PRIORITY", "9", true},
    {"SYSTEM/BASE-PRIORITY2", "EQkThreadPriorityTop", false},
    {"SYSTEM/IDLE-MODE", "2", true},
    {"SYSTEM/IDLE-MODE", "QkIdleModeSleep", false},
};

// Each value is read through its row before and after the write, so the test needs no knowledge of
// the defaults and works for text and number rows alike.
TEST_F(EngineProps, ValuesOutsideARowsCheckChangeNothing) {
  LogCapture log;
  for (const TRefusalCase& c : kRefusals) {
    TQkVariant before{};
    ASSERT_EQ(Get(c.path, &before), 0) << c.path;
    const int result = Set(c.path, c.value);
    if (c.dropped) {
      EXPECT_EQ(result, 0) << c.path << " " << c.value;
    } else {
      EXPECT_LT(result, 0) << c.path << " " << c.value;
    }
    TQkVariant after{};
    ASSERT_EQ(Get(c.path, &after), 0) << c.path;
    // Rows that read back as names are compared as text, the others as numbers.
    if (before.kind == EQkVariantText) {
      EXPECT_EQ(Text(after), Text(before)) << c.path << " " << c.value;
    } else {
      EXPECT_EQ(Number(after), Number(before)) << c.path << " " << c.value;
    }
  }
  // A dropped value must not mark a change either, although its Set returned 0.
  EXPECT_EQ(Data()->configChanged, 0);
  // Only refusals that are not plain drops are logged.
  EXPECT_EQ(log.Count("aOe"), 6u);
}

TEST_F(EngineProps, AValueThatCannotBeConvertedIsRefusedWithACode) {
  LogCapture log;
  EXPECT_LT(Set("CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW", "lots"), 0);
  // A decimal comma must refuse the whole text, not cut it to 3. The default is also 3, so only
  // the negative code tells a refusal from a partial read.
  EXPECT_LT(Set("CONFIG/SP-THRESHOLDS/NCFIX/SLICE", "3,5"), 0);
  EXPECT_EQ(Data()->spThresholds.track.overFlow, 100u);
  EXPECT_EQ(Data()->spThresholds.ncfix.slice, 3.0f);
  EXPECT_EQ(log.Count("aOe,CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW"), 1u);
}

// ---- save and restore ------------------------------------------------------------------

TEST_F(EngineProps, ThresholdsSurviveASaveAndARestore) {
  // The engine is given paths under /data, and Host gives the real folder behind them for the
  // standard library calls.
  TempRoot root;
  std::filesystem::create_directories(root.Host("/data"));
  // The fractions used here, such as 9.5, 12.25 and 0.125, are exact in binary, so a save and a
  // load as text can give back the same bits for the comparison below.
  const std::vector<std::pair<std::string, std::string>> changed = {
      {"CONFIG/SP-THRESHOLDS/NCFIX/N-SLICES", "9.5"},
      {"CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW", "130"},
      {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-FILTER-BW", "12.25"},
      {"CONFIG/SP-THRESHOLDS/CFIX/SMEAR-BELOW-PEAK", "0.125"},
      {"CONFIG/SP-THRESHOLDS/BIT-MERGE/LOW-QUALITY-BIT", "11"},
      {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-9-SATELLITES", "2.5"},
      {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_2", "2.75"},
      {"CONFIG/NAV/DISPLAY_PARAMS/SPEED/SPEED_FILTER_THRESHOLD", "0"},
  };
  for (const auto& [path, value] : changed) ASSERT_EQ(Set(path, value.c_str()), 0) << path;
  // Copied out because the second SetUp below replaces the context that holds the record.
  const TQkSpThresholds saved = Data()->spThresholds;
  // Two files are needed: the regression and speed filter rows fill the same record but belong to
  // the CONFIG/NAV subtree.
  ASSERT_EQ(QkPropertySave(gSorvane, "CONFIG/SP-THRESHOLDS", 0, "/data/sp.xml", 8192, Data()), 0);
  ASSERT_EQ(QkPropertySave(gSorvane, "CONFIG/NAV", 0, "/data/nav.xml", 8192, Data()), 0);

  EngineProps::SetUp();  // a fresh engine context
  // Back at the default 100, so the 130 found later can only have come from the file.
  EXPECT_EQ(Data()->spThresholds.track.overFlow, 100u);
  LogCapture log;
  ASSERT_EQ(QkXmlRead("/data/sp.xml", gAgpsXmlRootTagMainConfig, Data()), 0);
  ASSERT_EQ(QkXmlRead("/data/nav.xml", gAgpsXmlRootTagMainConfig, Data()), 0);
  // Each row that the save wrote must be accepted again by the load. A value saved in a form its
  // own row refuses would show up here.
  EXPECT_EQ(log.Count("aOe"), 0u);
  // The whole record is compared, so fields that were not changed must come through the files
  // intact as well.
  EXPECT_EQ(std::memcmp(&saved, &Data()->spThresholds, sizeof(saved)), 0);
  EXPECT_EQ(Data()->spThresholds.ncfix.nSlices, 9.5f);
  EXPECT_EQ(Data()->spThresholds.regressPosLowVelThresh[1], 2.75f);
}

// ---- aiding periods through the aiding data manager -------------------------------------

class AidingPeriods : public EngineProps {
 protected:
  // Puts a manager owned by the test behind the context, so the period rows act on adm_ and its
  // slots can be checked directly. The base SetUp comes first because Data() is used here, and the
  // manager must be initialised before the data types are registered in it.
  void SetUp() override {
    EngineProps::SetUp();
    ASSERT_EQ(AdmInit(&adm_), 0);
    ASSERT_EQ(QkAgpsAdmRegisterDataTypes(&adm_), 0);
    realAdm_ = Data()->adm;
    Data()->adm = &adm_;
  }
  void TearDown() override {
    // The engine gets its own manager back first, so that the context never points at a destroyed
    // one and the base TearDown does not meet the test's manager.
    Data()->adm = realAdm_;
    AdmDestroy(&adm_);
    EngineProps::TearDown();
  }
  TQkAgpsAdm adm_{};
  // Only kept to be put back. The test does not own it and must not destroy it.
  TQkAgpsAdm* realAdm_ = nullptr;
};

struct TPeriodCase {
  const char* type;
  // In the order of the table's columns. For the almanac: it expires after 31449600 s (364 days),
  // is updated after 1814400 s (21 days), pends for 300 s (5 minutes) and is refreshed after 3600
  // s (1 hour).
  u32 expiration, update, pending, refresh;  // seconds
};

// The periods the engine registers for each data type.
const TPeriodCase kPeriods[] = {
    {"ALMANAC", 31449600, 1814400, 300, 3600}, {"EPHEMERIS", 14400, 7200, 300, 600},
    {"IONOSPHERE", 94348800, 7200, 300, 600},  {"TLM", 14400, 900, 300, 300},
    {"BITS", 604800, 604800, 300, 0},
};

TEST_F(AidingPeriods, RowsReadTheRegisteredDefaultsAndWriteTheManager) {
  for (const TPeriodCase& c : kPeriods) {
    const std::string base = std::string("CONFIG/AIDING/") + c.type + "/";
    const std::pair<const char*, u32> rows[] = {{"EXPIRATION-PERIOD", c.expiration},
                                                {"UPDATE-PERIOD", c.update},
                                                {"PENDING-EXP-PERIOD", c.pending},
                                                {"REFRESH-PERIOD", c.refresh}};
    for (const auto& [leaf, seconds] : rows) {
      TQkVariant v{};
      ASSERT_EQ(Get(base + leaf, &v), 0) << base << leaf;
      EXPECT_EQ(v.kind, EQkVariantU32);
      EXPECT_EQ(v.value.u32Value, seconds) << base << leaf;
      // The rows of a type are written one after another, and each is checked against its default
      // just before its own write. A setter that spilled into a later period of the same type
      // would make that next check fail.
      ASSERT_EQ(Set(base + leaf, "4321"), 0);
      ASSERT_EQ(Get(base + leaf, &v), 0);
      EXPECT_EQ(v.value.u32Value, 4321u) << base << leaf;
    }
  }
  u32 update = 0;
  // Asks the manager itself, with the ephemeris bit 0x2, to show that the rows changed its periods
  // and not a copy of their own.
  ASSERT_EQ(AdmGetUpdatePeriod(&adm_, 0x2, &update), 0);
  EXPECT_EQ(update, 4321u);
  u32 allowed = 0;
  ASSERT_EQ(AdmGetDataTypesAllowed(&adm_, &allowed), 0);
  // Only the bits of 0xE0F are required. Further types may be allowed without failing the test.
  EXPECT_EQ(allowed & 0xE0Fu, 0xE0Fu);
}

// These types have no entry in the period table above, so their slots are read straight from the
// manager. The fixed indexes 11 and 13 pin the position of each type as well as its contents.
TEST_F(AidingPeriods, TheHardCodedAlmanacAndTheSelfAssistedEphemerisAreRegistered) {
  EXPECT_STREQ(adm_.types[11].name, "HardCodedAlmanac");
  EXPECT_EQ(adm_.types[11].updatePeriod, 1814400u);
  EXPECT_EQ(adm_.types[11].requestId, 0x801E);
  EXPECT_STREQ(adm_.types[13].name, "SAEphemeris");
  EXPECT_EQ(adm_.types[13].requestId, 0x8010);
  EXPECT_EQ(adm_.types[1].initialRequestId, 0x8018);
  EXPECT_EQ(adm_.types[3].name, nullptr);  // long-term ephemeris has no slot
}

// The rows must work for a type the manager holds no slot for: a period reads as 0 with success
// until it is written, and afterwards gives back what was written.
TEST_F(AidingPeriods, LongTermEphemerisHasNoSlotButKeepsItsPeriods) {
  TQkVariant v{};
  for (const char* path :
       {"CONFIG/AIDING/LT-EPHEMERIS/UPDATE-PERIOD", "CONFIG/AIDING/LT-EPHEMERIS/EXPIRATION-PERIOD",
        "CONFIG/AIDING/LT-EPHEMERIS/PENDING-EXP-PERIOD",
        "CONFIG/AIDING/LT-EPHEMERIS/REFRESH-PERIOD"}) {
    SCOPED_TRACE(path);
    v = TQkVariant{};
    EXPECT_EQ(Get(path, &v), 0);
    EXPECT_EQ(v.kind, EQkVariantU32);
    EXPECT_EQ(v.value.u32Value, 0u);
    EXPECT_EQ(Set(path, "900"), 0);
    // Cleared again so that the second read cannot pass on what the first one left behind.
    v = TQkVariant{};
    EXPECT_EQ(Get(path, &v), 0);
    EXPECT_EQ(v.value.u32Value, 900u);
  }
  // Storing periods must not bring the type to life: no name and no data buffer may appear in its
  // slot.
  EXPECT_EQ(adm_.types[3].name, nullptr);  // still no slot, no buffer
  EXPECT_EQ(adm_.types[3].data, nullptr);
}

TEST_F(AidingPeriods, ConfigurationTextSetsAPeriod) {
  const std::string text =
      "<SORVANE><CONFIG><AIDING><EPHEMERIS><PROPERTY NAME=\"REFRESH-PERIOD\" VALUE=\"1200\"/>"
      "</EPHEMERIS></AIDING></CONFIG></SORVANE>";
  // Text handed over by a caller goes through the same rows as the configuration file, so it
  // reaches the manager too. The 1200 replaces the registered 600.
  ASSERT_EQ(QkApiGpsPropertySetXML(Data(), text.c_str(), static_cast<u32>(text.size())), 0);
  u32 refresh = 0;
  ASSERT_EQ(AdmGetRefreshPeriod(&adm_, 0x2, &refresh), 0);
  EXPECT_EQ(refresh, 1200u);
}

TEST_F(AidingPeriods, CountRowsReadTheirOwnStoredSet) {
  // The pointers lead into the manager's own buffers, so what is written through them is what the
  // rows read. The counts 31 and 9 differ so that a row reading the other type's set would fail.
  void* almanac = nullptr;
  void* ephemeris = nullptr;
  ASSERT_EQ(AdmGetDataPtr(&adm_, 0x1, &almanac), 0);
  ASSERT_EQ(AdmGetDataPtr(&adm_, 0x2, &ephemeris), 0);
  *static_cast<u8*>(almanac) = 31;  // the set's first byte is its satellite count
  *static_cast<u8*>(ephemeris) = 9;
  TQkVariant v{};
  ASSERT_EQ(Get("AIDING/ALMANAC/COUNT", &v), 0);
  EXPECT_EQ(v.value.u8Value, 31);
  ASSERT_EQ(Get("AIDING/EPHEMERIS/COUNT", &v), 0);
  EXPECT_EQ(v.value.u8Value, 9);
}

TEST_F(AidingPeriods, RefreshOnlyForTrueAndThenLetsTheMaintenanceRunInStandby) {
  EXPECT_EQ(Set("AIDING/EPHEMERIS/REFRESH", "FALSE"), 0);
  // FALSE returns 0 but neither sets the standby flag nor makes an update due.
  EXPECT_EQ(Data()->fmState & kQkFmStateMaintenanceInStandby, 0u);
  // Week 0 means no update time has been set.
  EXPECT_EQ(adm_.types[1].updateDue.week, 0);
  EXPECT_EQ(Set("AIDING/EPHEMERIS/REFRESH", "TRUE"), 0);
  EXPECT_NE(Data()->fmState & kQkFmStateMaintenanceInStandby, 0u);
  EXPECT_NE(adm_.types[1].updateDue.week, 0);  // due now
  EXPECT_EQ(adm_.types[0].updateDue.week, 0);  // the almanac is left alone
}

// ---- the bundled configuration's COMM section ------------------------------------------

int RecordHandler(void*, u16, u8, void*) { return 0; }

// The engine's handler names as the COMM section binds them.
const TQkLookupEntry kHandlerNames[] = {
    {"EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"ALMANAC-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"TIME-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"POSITION-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"IONOSPHERE-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"PROP-GET-REQUEST", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"PROP-SET-REQUEST", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"COMMAND-REQUEST", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"BITS-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"SMS-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"TLM-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"LT-EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {"SA-EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&RecordHandler)},
    {nullptr, 0},
};

// Protocol types stand in for the protocols, which register their own descriptors.
TQkCommObjectDescriptor ProtocolStandIn() {
  TQkCommObjectDescriptor d{};
  d.instanceSize = sizeof(TQkCommObject);
  d.kind = kQkCommKindProtocol;
  return d;
}
// Registered by address, so it is a constant of the whole file and not a local of SetUp.
const TQkCommObjectDescriptor kProtocolStandIn = ProtocolStandIn();

class BundledComm : public EngineProps {
 protected:
  // The interface and protocol types have to be registered before a test reads the configuration,
  // because its COMM section creates objects by type name. The handler names are passed in when
  // the manager is created, for the same reason.
  void SetUp() override {
    EngineProps::SetUp();
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    QkCommMgrRegisterDescriptor("NMEA", &kProtocolStandIn);
    // The real file protocol, so that the PROTOCOL elements' FULL-PATH settings are read.
    QkCommMgrRegisterDescriptor("FILE", &QkCommProtocolFileObject);
    ASSERT_EQ(QkCommCreate(&mgr_, kHandlerNames), 0);
    realMgr_ = Data()->commMgr;
    Data()->commMgr = mgr_;
  }
  void TearDown() override {
    // The engine's manager goes back into the context before the test's manager is destroyed.
    Data()->commMgr = realMgr_;
    QkCommDestroy(&mgr_);
    // Walks the factory table up to its null name and takes out each descriptor, so that later
    // tests do not find these types. It runs after the manager and its objects are gone.
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
    QkContextClear();
  }
  TQkCommObject* Object(const char* name) {
    TQkCommObject* o = nullptr;
    // A failed lookup is recorded with the name and the helper still returns. An ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(FindObject(mgr_, name, 0, &o), 0) << name;
    return o;
  }
  TQkCommMgr* mgr_ = nullptr;
  TQkCommMgr* realMgr_ = nullptr;
};

TEST_F(BundledComm, TheShippedFileSetsUpTheEnginesTransportsAndRoutes) {
  LogCapture log;
  TQkHardware hardware{};
  // The hardware rows of the file then fill this local record, which is checked at the end.
  // Declared after the record, the swap is also destroyed before it.
  HardwareSwap swap(Data(), &hardware);
  ASSERT_EQ(QkXmlRead(BundledConfiguration(Engine()).c_str(), gAgpsXmlRootTagMainConfig,
                      Data()),
            0);
  // Reading alone does not prove much, because a refused row is only logged as aOe and the read
  // goes on. None of these codes may appear for the shipped file.
  for (const char* code : {"aOe", "amQ", "amW", "an0", "an1", "x4b", "x4d", "x4e", "x4f", "agy",
                           "ahr", "ahg", "ahf", "ahj"}) {
    EXPECT_EQ(log.Count(code), 0u) << code;
  }
  // Adding or removing an object in the bundled COMM section changes this count.
  ASSERT_EQ(mgr_->objectCount, 9u);
  TQkCommObject* nmea = Object("NMEA");
  ASSERT_NE(nmea, nullptr);
  // Compares addresses: the protocol must be bound to the very object that the name STDOUT finds.
  EXPECT_EQ(nmea->protocol.interfaces[0], Object("STDOUT"));
  EXPECT_STREQ(Object("STDOUT")->typeName, "STDIO");

  // Outgoing: results and texts to NMEA.
  for (EQkMessageType t : {EQkMsgNavResult, EQkMsgSatInfoResult, EQkMsgStatus,
                           EQkMsgNotification, EQkMsgProperty, EQkMsgCommand}) {
    // The first index is the message type and the last one the direction: 0 for the data itself, 1
    // for a request for it.
    EXPECT_EQ(mgr_->attachments[t][0][0], nmea) << t;
  }
  // One file protocol per aiding type, each on a DUMMY interface with its own file: the
  // type's requests go to it, its data is saved by it and its answers reach the store handler.
  struct {
    const char* protocol;
    const char* path;
    // Wider than the data type: initial requests go to the same file, and the ephemeris file also
    // takes the self-assisted requests.
    std::vector<EQkMessageType> requests;
    EQkMessageType data;
  } files[] = {
      {"FILE-ALMANAC", "/data/qk/online/Almanac.qk", {EQkMsgAlmanac, EQkMsgInitialAlmanac},
       EQkMsgAlmanac},
      {"FILE-EPHEMERIS", "/data/qk/online/Ephemeris.qk",
       {EQkMsgEphemeris, EQkMsgInitialEphemeris, EQkMsgSaEphemeris}, EQkMsgEphemeris},
      {"FILE-IONOSPHERE", "/data/qk/online/Ionosphere.qk",
       {EQkMsgIonosphere, EQkMsgInitialIonosphere}, EQkMsgIonosphere},
      {"FILE-TLM", "/data/qk/online/Tlm.qk", {EQkMsgTlm, EQkMsgInitialTlm}, EQkMsgTlm},
      {"FILE-BITS", "/data/qk/online/Bits.qk", {EQkMsgBits, EQkMsgInitialBits}, EQkMsgBits},
  };
  for (const auto& f : files) {
    TQkCommObject* file = Object(f.protocol);
    ASSERT_NE(file, nullptr) << f.protocol;
    EXPECT_STREQ(reinterpret_cast<TQkCommProtocolFile*>(file)->path, f.path);
    ASSERT_NE(file->protocol.interfaces[0], nullptr) << f.protocol;
    EXPECT_STREQ(file->protocol.interfaces[0]->typeName, "DUMMY");
    for (EQkMessageType t : f.requests) EXPECT_EQ(mgr_->attachments[t][0][1], file) << t;
    EXPECT_EQ(mgr_->attachments[f.data][0][0], file) << f.data;
    // The handler table is flat with two entries for each type: type * 2 for incoming data, type *
    // 2 + 1 for incoming requests.
    EXPECT_EQ(file->protocol.handlers[f.data * 2], &RecordHandler) << f.data;
  }
  // The loop checks only the ephemeris type's own data handler. Self-assisted answers arrive under
  // a separate type and need an entry of their own.
  EXPECT_EQ(Object("FILE-EPHEMERIS")->protocol.handlers[EQkMsgSaEphemeris * 2], &RecordHandler);
  // Incoming requests from NMEA reach the engine's request handlers.
  for (EQkMessageType t : {EQkMsgPropGet, EQkMsgPropSet, EQkMsgCommand}) {
    EXPECT_EQ(nmea->protocol.handlers[t * 2 + 1], &RecordHandler) << t;
    EXPECT_EQ(mgr_->attachments[t][0][1], nullptr) << t;  // nothing is sent as a request
  }
  // The other sections were read as before.
  EXPECT_EQ(hardware.tcxoHz, 16368000u);
  // Read from the pending copy because the test does not call Apply after loading.
  EXPECT_EQ(Data()->pending.trackingPeriod, 10);
}

}  // namespace
