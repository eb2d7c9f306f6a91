// Every plain row of the tree, typed from the row tables: its default after the
// initialisation, and how a set shows in a get under the row's rule.
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "fixture.h"

// Checks the property tree row by row: a default is read from a newly created engine context, a
// text value is set, and the result is read back under the row's rule. The kRows table supplies
// the cases, RowTable runs DefaultAndRule once for each, and the rule letter decides whether the
// new value shows at once or after Apply, and whether configChanged is raised. Number and Text
// bring the variants to a form that can be compared with the table's text. They and
// BundledConfiguration are declared in the fixture header, so they stay outside the unnamed
// namespace.
double Number(const TQkVariant& v) {
  // A double represents all 32-bit integers and all floats exactly, so widening loses nothing and
  // one numeric comparison can serve all these kinds. The switch has to read the union member that
  // matches the kind; another member would give unrelated bits.
  switch (v.kind) {
    case EQkVariantU32: return v.value.u32Value;
    case EQkVariantU16: return v.value.u16Value;
    case EQkVariantU8: return v.value.u8Value;
    case EQkVariantS32: return v.value.s32Value;
    case EQkVariantS16: return v.value.s16Value;
    case EQkVariantS8: return v.value.s8Value;
    case EQkVariantFloat: return v.value.floatValue;
    case EQkVariantDouble: return v.value.doubleValue;
    // A bool becomes 1 or 0, the same numbers Parse gives for TRUE and FALSE.
    case EQkVariantBool: return v.value.boolValue;
    // A NaN is not within tolerance of anything, so a text variant or an unwritten one fails a
    // numeric comparison instead of passing as 0.
    default: return std::nan("");
  }
}

// The file is copied to the host location that stands for /bundled.xml under the engine's root,
// while the caller gets the path as the engine sees it. The engine context has to exist already,
// since its root decides where the copy goes.
std::string BundledConfiguration(EngineContext& engine) {
  std::error_code ignored;
  // With an error_code argument the copy reports failure there instead of throwing. The code is
  // not looked at, so a missing source shows only when the caller uses the returned path.
  // overwrite_existing lets a second call in the same root replace the earlier copy. The source
  // directory macro has to be a string literal, because it is joined with the text after it at
  // compile time.
  std::filesystem::copy_file(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml",
                             engine.Host("/bundled.xml"),
                             std::filesystem::copy_options::overwrite_existing, ignored);
  return "/bundled.xml";
}

std::string Text(const TQkVariant& v) {
  // The null check matters because building a std::string from a null pointer is undefined. The
  // placeholder also makes a failed comparison print something readable when the variant holds
  // another kind.
  return v.kind == EQkVariantText && v.value.text ? v.value.text : "<not text>";
}

namespace {

// One property and what is expected of it. Values are kept as text because the fixture sets
// properties through a text variant, whatever the row's own type is; the getter then has to answer
// in that type. The pointers refer to string literals, so copies of a row stay valid for the whole
// run.
struct TRowCase {
  const char* path;
  // The exact variant kind the getter has to report. A row answered as U32 instead of U16 fails
  // even if the number is right.
  u32 kind;
  // The letter R is used as well, for rows such as SYSTEM/ID that can be read but refuse a set. A
  // letter the test does not handle would get only the default and final comparisons, with no
  // check of configChanged.
  char rule;             // A applied, M marked, D direct, P pending without mark, S stub getter
  // Left empty for S rows, where the getter reports nothing that could be compared.
  const char* initial;   // default as text ("TRUE"/"FALSE" for bools)
  // Choose a value that differs from the default, since only then does the last comparison tell a
  // stored set from an ignored one. R rows leave it empty because the test tries a text of its own
  // on them.
  const char* value;     // set
};

// Only the exact upper-case words count as bools. strtod returns 0 for text that does not start
// with a number, so a symbolic name such as QkIdleModeStandby has to pass through Expected before
// it comes here.
double Parse(const char* text) {
  if (std::string(text) == "TRUE") return 1;
  if (std::string(text) == "FALSE") return 0;
  return std::strtod(text, nullptr);
}

void ExpectValue(const TQkVariant& v, const TRowCase& row, const char* expected) {
  // A wrong kind ends the helper before the value is looked at, so there is one clear failure
  // instead of two. The ASSERT returns from this function only; the calling test goes on with its
  // remaining checks.
  ASSERT_EQ(v.kind, row.kind) << row.path;
  // Texts have to match exactly, so a path such as /data/other/ must come back with its final
  // slash.
  if (row.kind == EQkVariantText) {
    EXPECT_EQ(Text(v), expected) << row.path;
  } else {
    // The tolerance absorbs the rounding of decimal values stored as floats: 6.31 in a float is
    // off by less than 2.5e-7. For integers and bools it amounts to equality, as a difference of
    // one is far beyond it.
    EXPECT_NEAR(Number(v), Parse(expected), 1e-6) << row.path;
  }
}

// A new row needs its full path, the getter's kind, the rule letter, the default and a value to
// set. For example, MAX-SPEED with rule M starts at 100, reads 250 straight after the set and
// raises configChanged, while RTC-PPM with rule A still reads 20 after the set and gives 40 only
// once the change is applied. The order of rows has no effect, because each case runs on its own
// engine context.
const TRowCase kRows[] = {
    // CONFIG top level
    {"CONFIG/UPDATE-SYSTEM-TIME", EQkVariantBool, 'D', "FALSE", "TRUE"},
    {"CONFIG/CANCEL-SNAP-RECOVERY-USE-CLEAR-OVERRUN", EQkVariantBool, 'D', "FALSE", "TRUE"},
    {"CONFIG/SAVE-LAST-POSITION-PERIOD", EQkVariantU16, 'M', "300", "60"},
    {"CONFIG/MAX-SPEED", EQkVariantU32, 'M', "100", "250"},
    {"CONFIG/AGPS-ELEVATION-LIMIT-DEG", EQkVariantU8, 'D', "5", "12"},
    // INITIAL-POSITION, INITIAL-TIME
    {"CONFIG/INITIAL-POSITION/MAX-ERR", EQkVariantU32, 'M', "0", "3000"},
    {"CONFIG/INITIAL-POSITION/SOURCE", EQkVariantText, 'M', "NONE", "LAST"},
    {"CONFIG/INITIAL-POSITION/SAVE", EQkVariantBool, 'M', "TRUE", "FALSE"},
    {"CONFIG/INITIAL-POSITION/LAST-VALID/LATITUDE", EQkVariantDouble, 'M', "0", "31.5"},
    {"CONFIG/INITIAL-POSITION/LAST-VALID/ALTITUDE", EQkVariantDouble, 'M', "50", "75.25"},
    {"CONFIG/INITIAL-TIME/GPS-TIME/WEEK-NUMBER", EQkVariantU16, 'M', "0", "2100"},
    {"CONFIG/INITIAL-TIME/GPS-TIME/SECOND", EQkVariantU32, 'M', "0", "345600"},
    {"CONFIG/INITIAL-TIME/GPS-TIME/SECOND-FRAC", EQkVariantU32, 'M', "0", "5000"},
    {"CONFIG/INITIAL-TIME/SAVE", EQkVariantBool, 'M', "TRUE", "FALSE"},
    // HARDWARE
    {"CONFIG/HARDWARE/RTC-PPM", EQkVariantU16, 'A', "20", "40"},
    {"CONFIG/HARDWARE/RTC-RESOLUTION", EQkVariantU16, 'A', "8", "16"},
    {"CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT", EQkVariantFloat, 'M', "0.001", "0.5"},
    {"CONFIG/HARDWARE/TCXO/CALIBRATION-PARAMS/AGEING-ERR", EQkVariantFloat, 'M', "2.0", "1.5"},
    {"CONFIG/HARDWARE/TCXO/CALIBRATION-PARAMS/PRODUCTION-ERR", EQkVariantFloat, 'M', "2.0", "2.5"},
    {"CONFIG/HARDWARE/TCXO/CALIBRATION-PARAMS/TEMPERATURE-ERR", EQkVariantFloat, 'M', "0.3", "0.4"},
    {"CONFIG/HARDWARE/TCXO/CALIBRATION-PARAMS/EXPIRATION-PERIOD", EQkVariantU32, 'M', "5443200",
     "86400"},
    {"CONFIG/HARDWARE/USE-COPROCESSOR", EQkVariantBool, 'M', "FALSE", "TRUE"},
    // THRESHOLD, OUTPUT-SCHEDULER, FM-THREAD, DPM
    {"CONFIG/THRESHOLD/EPHEMERIS/MIN-COUNT", EQkVariantU8, 'A', "3", "4"},
    {"CONFIG/OUTPUT-SCHEDULER/OUTPUT-THREAD-PRIORITY", EQkVariantU16, 'D', "6", "5"},
    {"CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH", EQkVariantU8, 'D', "6", "9"},
    {"CONFIG/OUTPUT-SCHEDULER/BLINKING-SATELLITES-DEPTH", EQkVariantU8, 'M', "6", "3"},
    {"CONFIG/FM-THREAD/SCHEDULING/SLOT-PERIOD", EQkVariantU8, 'S', "", "20"},
    {"CONFIG/FM-THREAD/SCHEDULING/HIGH-PRIORITY-LEVEL", EQkVariantU8, 'S', "", "7"},
    {"CONFIG/FM-THREAD/SCHEDULING/LOW-PRIORITY-LEVEL", EQkVariantU8, 'S', "", "3"},
    {"CONFIG/DPM/LEARNING-PERIOD", EQkVariantU32, 'D', "5", "9"},
    {"CONFIG/DPM/CONFIG1/MIN-USAGE", EQkVariantU32, 'D', "30", "35"},
    {"CONFIG/DPM/CONFIG2/MIN-USAGE", EQkVariantU32, 'D', "40", "45"},
    {"CONFIG/DPM/CONFIG1/MAX-USAGE", EQkVariantU32, 'D', "70", "80"},
    {"CONFIG/DPM/CONFIG2/MAX-USAGE", EQkVariantU32, 'D', "70", "90"},
    {"CONFIG/DPM/CONFIG1/HIGH-PRIORITY-LEVEL", EQkVariantU8, 'D', "6", "EQkThreadPriorityHighest"},
    {"CONFIG/DPM/CONFIG2/HIGH-PRIORITY-LEVEL", EQkVariantU8, 'D', "7", "5"},
    {"CONFIG/DPM/PRIORITIES/LOWEST/LOW-PRIORITY-SLOT-PERIOD", EQkVariantU32, 'D', "100", "200"},
    {"CONFIG/DPM/PRIORITIES/NORMAL/HIGH-PRIORITY-SLOT-PERIOD", EQkVariantU32, 'D', "100", "300"},
    {"CONFIG/DPM/PRIORITIES/HIGHEST/LOW-PRIORITY-SLOT-PERIOD", EQkVariantU32, 'D', "100", "1000"},
    // DEBUG, AUTOMATIC
    {"CONFIG/DEBUG/SPOOF-BIT", EQkVariantS8, 'A', "1", "-1"},
    {"CONFIG/DEBUG/SNAP-FROM-FILES", EQkVariantBool, 'A', "FALSE", "TRUE"},
    {"CONFIG/DEBUG/BITS-ENABLE", EQkVariantU32, 'P', "2", "0"},
    {"CONFIG/DEBUG/AIDING-DISABLE", EQkVariantU32, 'P', "0", "6"},
    {"CONFIG/DEBUG/FILES/START-INDEX", EQkVariantU16, 'D', "0", "0"},
    {"CONFIG/DEBUG/FILES/RECYCLE-INDEX", EQkVariantU16, 'A', "0", "10"},
    {"CONFIG/DEBUG/FILES/LAST-INDEX", EQkVariantU16, 'A', "5000", "100"},
    {"CONFIG/DEBUG/FILES/RECYCLE", EQkVariantBool, 'A', "FALSE", "TRUE"},
    {"CONFIG/DEBUG/FILES/TIME-SCALE", EQkVariantU16, 'M', "0", "2"},
    {"CONFIG/DEBUG/FILES/TYPE", EQkVariantText, 'S', "", "NAV"},
    {"CONFIG/AUTOMATIC/DEBUG/SAVE-SNAP", EQkVariantBool, 'D', "FALSE", "TRUE"},
    {"CONFIG/AUTOMATIC/DEBUG/SAVE-DUMP", EQkVariantBool, 'D', "FALSE", "TRUE"},
    // NAV
    {"CONFIG/NAV/AVERAGE-COUNT", EQkVariantU16, 'A', "0", "4"},
    {"CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", EQkVariantText, 'A', "VEHICLE", "PEDESTRIAN"},
    {"CONFIG/NAV/STATIC-NAV-ENTRY-SPEED", EQkVariantU16, 'D', "2520", "1000"},
    {"CONFIG/NAV/STATIC-NAV-EXIT-SPEED", EQkVariantU16, 'D', "2520", "3000"},
    {"CONFIG/NAV/STATIC-NAV-RANGE", EQkVariantU32, 'D', "40000", "5000"},
    {"CONFIG/NAV/INITIAL-ALT", EQkVariantS16, 'D', "50", "-20"},
    {"CONFIG/NAV/POS-DELAY-MS", EQkVariantU16, 'A', "750", "500"},
    {"CONFIG/NAV/HI-MAP/ENABLE", EQkVariantBool, 'D', "TRUE", "FALSE"},
    {"CONFIG/NAV/HI-MAP/DB-FILE-NAME", EQkVariantText, 'D', "HiMap.db", "Other.db"},
    {"CONFIG/NAV/DOP/MAX-SAT", EQkVariantU16, 'M', "4", "5"},
    {"CONFIG/NAV/DOP/GDOP-LIMIT", EQkVariantFloat, 'M', "14.0", "10.5"},
    {"CONFIG/NAV/DOP/HDOP-LIMIT", EQkVariantFloat, 'M', "14.0", "9.5"},
    {"CONFIG/NAV/DOP/VDOP-LIMIT", EQkVariantFloat, 'M', "14.0", "8.5"},
    {"CONFIG/NAV/DOP/HDOP-LIMIT-3-SATS", EQkVariantFloat, 'M', "3.0", "2.0"},
    {"CONFIG/NAV/DOP/HDOP-LIMIT-4-SATS", EQkVariantFloat, 'M', "5.0", "4.0"},
    {"CONFIG/NAV/HEADING-REPORT/ENABLE", EQkVariantBool, 'M', "TRUE", "FALSE"},
    {"CONFIG/NAV/HEADING-REPORT/MAX-ALLOWED-SPEED-TO-DISABLE-BASED-ON-NAV-QUALITY", EQkVariantU32,
     'M', "200000", "1000"},
    {"CONFIG/NAV/HEADING-REPORT/MAX-ALLOWED-SPEED-TO-DISABLE-ON-VEHICLE-MODE", EQkVariantU32, 'M',
     "3600", "100"},
    {"CONFIG/NAV/HEADING-REPORT/MAX-ALLOWED-SPEED-TO-DISABLE-ON-PEDESTRIAN-MODE", EQkVariantU32,
     'M', "3600", "200"},
    // NAV/REGRESSION starts at zero (its constants are not written by the defaults)
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_1", EQkVariantFloat, 'D', "0", "1.0"},
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_2", EQkVariantFloat, 'D', "0", "2.5"},
    {"CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_3", EQkVariantFloat, 'D', "0", "4.0"},
    {"CONFIG/NAV/DISPLAY_PARAMS/SPEED/SPEED_FILTER_THRESHOLD", EQkVariantU8, 'D', "1", "0"},
    // SP-THRESHOLDS
    {"CONFIG/SP-THRESHOLDS/NCFIX/HIGH-SNR", EQkVariantFloat, 'D', "22.0", "20.5"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/LOW-SNR", EQkVariantFloat, 'D', "4.0", "5.5"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SLICE", EQkVariantFloat, 'D', "3.0", "2.5"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/N-SLICES", EQkVariantFloat, 'D', "7.0", "9.0"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-BELOW-PEAK", EQkVariantFloat, 'D', "4.0", "3.5"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-N-SMEAR-POINTS", EQkVariantFloat, 'D', "8.0", "6.0"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/SMEAR-CRIT-ABOVE-NOISE", EQkVariantFloat, 'D', "0.9", "1.25"},
    {"CONFIG/SP-THRESHOLDS/NCFIX/ONE-BLOCK-MIN", EQkVariantFloat, 'D', "2.0", "2.75"},
    {"CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW", EQkVariantS32, 'D', "100", "120"},
    {"CONFIG/SP-THRESHOLDS/TRACK/OVER-FLOW-HYSTERESIS", EQkVariantS32, 'D', "25", "30"},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-C-MIN-SNR", EQkVariantFloat, 'D', "11.0", "12.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-SNR", EQkVariantFloat, 'D', "10.0", "10.5"},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-SQUARING", EQkVariantFloat, 'D', "9.0", "8.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-C-DEPTH", EQkVariantFloat, 'D', "6.0", "7.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/STC-NC-DEPTH", EQkVariantFloat, 'D', "3.0", "4.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/N-POINTS", EQkVariantS32, 'D', "2", "3"},
    {"CONFIG/SP-THRESHOLDS/TRACK/N-ITERATIONS", EQkVariantS32, 'D', "7", "5"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-LOW-SNR", EQkVariantFloat, 'D', "21.0", "20.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-HIGH-SNR", EQkVariantFloat, 'D', "27.0", "28.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-C-FILTER-BW", EQkVariantFloat, 'D', "2.0", "3.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-LOW-SNR", EQkVariantFloat, 'D', "8.0", "9.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-HIGH-SNR", EQkVariantFloat, 'D', "15.0", "16.0"},
    {"CONFIG/SP-THRESHOLDS/TRACK/SMEAR-NC-FILTER-BW", EQkVariantFloat, 'D', "15.0", "14.0"},
    {"CONFIG/SP-THRESHOLDS/CFIX/SMEAR-ABOVE-NOISE", EQkVariantFloat, 'D', "6.31", "5.0"},
    {"CONFIG/SP-THRESHOLDS/CFIX/SMEAR-BELOW-PEAK", EQkVariantFloat, 'D', "0.1585", "0.25"},
    {"CONFIG/SP-THRESHOLDS/CFIX/MIN-SNR", EQkVariantFloat, 'D', "14.0", "13.0"},
    {"CONFIG/SP-THRESHOLDS/CFIX/RELIABLE-LEVEL", EQkVariantFloat, 'D', "15.0", "16.0"},
    {"CONFIG/SP-THRESHOLDS/AIDING/TRACKING-MIN-SNR", EQkVariantFloat, 'D', "13.0", "12.0"},
    {"CONFIG/SP-THRESHOLDS/AIDING/TRACKING-MEAN-SNR", EQkVariantFloat, 'D', "15.0", "14.0"},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-SLICE", EQkVariantFloat, 'D', "3.0", "2.0"},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-N-SLICES", EQkVariantFloat, 'D', "4.0", "5.0"},
    {"CONFIG/SP-THRESHOLDS/AIDING/CHOW-VAR-BIAS", EQkVariantFloat, 'D', "3.0", "3.5"},
    {"CONFIG/SP-THRESHOLDS/BIT-MERGE/LOW-QUALITY-BIT", EQkVariantS32, 'D', "15", "12"},
    {"CONFIG/SP-THRESHOLDS/BIT-MERGE/QUALITY-BITS-NUMBER", EQkVariantS32, 'D', "3", "4"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-0-SATELLITES", EQkVariantFloat, 'D', "0.0", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-1-SATELLITES", EQkVariantFloat, 'D', "7.9", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-2-SATELLITES", EQkVariantFloat, 'D', "6.8", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-3-SATELLITES", EQkVariantFloat, 'D', "5.9", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-4-SATELLITES", EQkVariantFloat, 'D', "5.33", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-5-SATELLITES", EQkVariantFloat, 'D', "4.9", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-6-SATELLITES", EQkVariantFloat, 'D', "4.56", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-7-SATELLITES", EQkVariantFloat, 'D', "4.29", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-8-SATELLITES", EQkVariantFloat, 'D', "3.99", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-9-SATELLITES", EQkVariantFloat, 'D', "3.97", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-10-SATELLITES", EQkVariantFloat, 'D', "3.88", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-12-SATELLITES", EQkVariantFloat, 'D', "3.88", "1.0"},
    {"CONFIG/SP-THRESHOLDS/MINUS160/SNR-15-SATELLITES", EQkVariantFloat, 'D', "3.88", "1.0"},
    // TRACKING
    {"CONFIG/TRACKING/PERIOD", EQkVariantU16, 'A', "10", "1"},
    {"CONFIG/TRACKING/SNAP-DURATION", EQkVariantU16, 'A', "512", "256"},
    {"CONFIG/TRACKING/LOOK-FOR-NEW-SATS-PERIOD", EQkVariantU32, 'A', "30", "60"},
    {"CONFIG/TRACKING/MAX-HALFRANGES-FACTOR", EQkVariantU16, 'A', "2", "3"},
    {"CONFIG/TRACKING/DRIFT-UPDATE/MIN-SATS-IN-USE", EQkVariantU32, 'D', "400", "300"},
    {"CONFIG/TRACKING/DRIFT-UPDATE/MAX-SNAPS", EQkVariantU32, 'D', "140", "100"},
    {"CONFIG/TRACKING/DRIFT-UPDATE/MIN-DIFF-FOR-HS-PPM", EQkVariantFloat, 'D', "1.0", "0.5"},
    {"CONFIG/TRACKING/DRIFT-UPDATE/MIN-DIFF-TO-SAVE-HZ", EQkVariantU32, 'D', "50", "20"},
    {"CONFIG/TRACKING/FILTER/FIRST-COHERENT/MIN-SAT-COUNT", EQkVariantU16, 'A', "3", "4"},
    {"CONFIG/TRACKING/FILTER/FIRST-COHERENT/MIN-SAT-FACTOR", EQkVariantFloat, 'A', "0.1", "0.2"},
    {"CONFIG/TRACKING/FILTER/FIRST-NONE-COHERENT/MIN-SAT-COUNT", EQkVariantU16, 'A', "3", "5"},
    {"CONFIG/TRACKING/FILTER/FIRST-NONE-COHERENT/MIN-SAT-FACTOR", EQkVariantFloat, 'A', "0.1",
     "0.3"},
    {"CONFIG/TRACKING/FILTER/DEAD-RECKONING/NUMBER-OF-POINTS", EQkVariantU8, 'A', "6", "8"},
    {"CONFIG/TRACKING/FILTER/DEAD-RECKONING/MAX-POINTS-VALUE", EQkVariantU8, 'A', "20", "25"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW1/LENGTH", EQkVariantU16, 'A', "6", "7"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW2/LENGTH", EQkVariantU16, 'A', "6", "8"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW1/WEIGHT", EQkVariantU16, 'A', "3", "4"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW2/WEIGHT", EQkVariantU16, 'A', "2", "5"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW1/LENGTH", EQkVariantU16, 'A', "1", "2"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW2/LENGTH", EQkVariantU16, 'A', "2", "3"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW3/LENGTH", EQkVariantU16, 'A', "5", "6"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW1/WEIGHT", EQkVariantU16, 'A', "3", "1"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW2/WEIGHT", EQkVariantU16, 'A', "6", "2"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW3/SINGLE-WEIGHT", EQkVariantU16, 'A', "4", "9"},
    {"CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW3/COUNT", EQkVariantU16, 'A', "1", "2"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/HIGH/MAX-BAD-SNAPS", EQkVariantU32, 'D', "1", "2"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/HIGH/MIN-SATS-IN-USE", EQkVariantU32, 'D', "4", "5"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/HIGH/MIN-AVR-SNR", EQkVariantU32, 'D', "22", "20"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/HIGH/MIN-SATS-WITH-TLM", EQkVariantU32, 'D', "3", "4"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/ULTRA-HIGH/MIN-GOOD-SNAPS", EQkVariantU32, 'D', "1", "2"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/ULTRA-HIGH/MAX-SATS-IN-USE", EQkVariantU32, 'D', "2", "3"},
    {"CONFIG/TRACKING/FILTER/SENSITIVITY/ULTRA-HIGH/MIN-SNR", EQkVariantU32, 'D', "24", "26"},
    {"CONFIG/TRACKING/FILTER/TO-DROP/F5SATS/DROP-RESULTS", EQkVariantU8, 'S', "", "3"},
    {"CONFIG/TRACKING/FILTER/TO-DROP/F10SATS/DIV-FACTOR", EQkVariantFloat, 'S', "", "2.0"},
    {"CONFIG/TRACKING/FILTER/EXIT/WEIGHT-0SATS", EQkVariantU8, 'D', "10", "1"},
    {"CONFIG/TRACKING/FILTER/EXIT/WEIGHT-1SATS", EQkVariantU8, 'D', "9", "2"},
    {"CONFIG/TRACKING/FILTER/EXIT/WEIGHT-2SATS", EQkVariantU8, 'D', "7", "3"},
    {"CONFIG/TRACKING/FILTER/EXIT/WEIGHT-3SATS", EQkVariantU8, 'D', "7", "4"},
    {"CONFIG/TRACKING/POWER-MNG/POWER-SAVE-BETWEEN-SNAPS", EQkVariantBool, 'S', "", "TRUE"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/BUFFER-LENGTH", EQkVariantU8, 'D', "5", "6"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/OK-3SATS", EQkVariantU8, 'D', "3", "1"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/OK-9SATS", EQkVariantU8, 'D', "8", "1"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/OK-16SATS", EQkVariantU8, 'D', "10", "1"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/UP-3SATS", EQkVariantU8, 'D', "20", "1"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/UP-6SATS", EQkVariantU8, 'D', "5", "1"},
    {"CONFIG/TRACKING/POWER-MNG/ADAPTIVE-SNAP/UP-16SATS", EQkVariantU8, 'D', "9", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/MIN_NONE_COHERENT_INTEGRATION", EQkVariantU16,
     'S', "", "10"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/MIN_COHERENT_INTEGRATION", EQkVariantU16, 'S',
     "", "10"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/512-NONE-COHERENT", EQkVariantU8, 'D', "22", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/256-NONE-COHERENT", EQkVariantU8, 'D', "28", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/128-NONE-COHERENT", EQkVariantU8, 'D', "31", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/80-NONE-COHERENT", EQkVariantU8, 'D', "39", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/64-NONE-COHERENT", EQkVariantU8, 'D', "40", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/512-COHERENT", EQkVariantU8, 'D', "17", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/256-COHERENT", EQkVariantU8, 'D', "23", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/128-COHERENT", EQkVariantU8, 'D', "28", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/80-COHERENT", EQkVariantU8, 'D', "36", "1"},
    {"CONFIG/TRACKING/POWER-MNG/INTEGRATION-LENGTH/64-COHERENT", EQkVariantU8, 'D', "37", "1"},
    // HOT-START, COLD-START
    {"CONFIG/HOT-START/INTEGRATION-LENGTH", EQkVariantU16, 'A', "512", "256"},
    {"CONFIG/HOT-START/NAV-SOLUTION-MIN-SAT", EQkVariantU8, 'A', "3", "4"},
    {"CONFIG/HOT-START/MIN-HDOP", EQkVariantDouble, 'A', "5.0", "3.5"},
    {"CONFIG/HOT-START/SPOT-SEARCH-SAT-LIMIT", EQkVariantU16, 'A', "7", "8"},
    {"CONFIG/HOT-START/VERIFY-AIDING/MIN-SATS", EQkVariantU32, 'D', "3", "4"},
    {"CONFIG/HOT-START/VERIFY-AIDING/COUNT", EQkVariantU32, 'D', "3", "5"},
    {"CONFIG/HOT-START/VERIFY-AIDING/PERIOD", EQkVariantU32, 'D', "300", "600"},
    {"CONFIG/HOT-START/VERIFY-AIDING/SNR", EQkVariantFloat, 'D', "9.0", "7.5"},
    {"CONFIG/COLD-START/MAX-SATELLITES-FOR-SEARCH", EQkVariantU8, 'A', "6", "8"},
    {"CONFIG/COLD-START/MAX-MEASURES-HISTORY", EQkVariantU8, 'A', "30", "20"},
    {"CONFIG/COLD-START/AIDED-COLD-START-RETRIES", EQkVariantBool, 'A', "TRUE", "FALSE"},
    {"CONFIG/COLD-START/ALT-VALIDATION-RADIUS", EQkVariantU32, 'M', "1000", "500"},
    {"CONFIG/COLD-START/AGPS-FORCE-INI-POS", EQkVariantBool, 'D', "FALSE", "TRUE"},
    {"CONFIG/COLD-START/OUTPUT-FIRST-FIX", EQkVariantBool, 'D', "FALSE", "TRUE"},
    {"CONFIG/COLD-START/EXTRA-SNAPS/DOP-LIMIT1", EQkVariantFloat, 'D', "5.0", "6.0"},
    {"CONFIG/COLD-START/EXTRA-SNAPS/DOP-LIMIT2", EQkVariantFloat, 'D', "5.0", "7.0"},
    {"CONFIG/COLD-START/EXTRA-SNAPS/DOP-LIMIT3", EQkVariantFloat, 'D', "10.0", "8.0"},
    // CONFIG/AIDING (without the manager's periods)
    {"CONFIG/AIDING/EPHEMERIS-TYPE", EQkVariantText, 'A', "BROADCAST", "LONG-TERM"},
    {"CONFIG/AIDING/FILTER/MIN-SNR", EQkVariantU8, 'D', "22", "20"},
    {"CONFIG/AIDING/FILTER/MIN-SATS", EQkVariantU8, 'D', "6", "5"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT3", EQkVariantU32, 'D', "10", "11"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT4", EQkVariantU32, 'D', "20", "21"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT7", EQkVariantU32, 'D', "30", "31"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT8", EQkVariantU32, 'D', "120", "121"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT9", EQkVariantU32, 'D', "120", "60"},
    {"CONFIG/AIDING/NCFIX-INTERVAL/SAT14", EQkVariantU32, 'D', "300", "301"},
    {"CONFIG/AIDING/LTE-INTEGRITY/MIN-SATS", EQkVariantU32, 'D', "6", "7"},
    {"CONFIG/AIDING/LTE-INTEGRITY/MAX-HDOP", EQkVariantFloat, 'D', "3.0", "2.0"},
    // SYSTEM
    {"SYSTEM/BASE-PRIORITY", EQkVariantU8, 'D', "3", "EQkThreadPriorityBelowNormal"},
    {"SYSTEM/BASE-PRIORITY1", EQkVariantU8, 'D', "3", "4"},
    {"SYSTEM/BASE-PRIORITY2", EQkVariantU8, 'D', "7", "8"},
    {"SYSTEM/DATA-FILES-PATH", EQkVariantText, 'D', "/data/Sorvane", "/data/other/"},
    {"SYSTEM/IDLE-MODE", EQkVariantU32, 'D', "0", "QkIdleModeStandby"},
    {"SYSTEM/VERSION/SOFTWARE/VERSION", EQkVariantText, 'R', "0.0", ""},
    {"SYSTEM/VERSION/SOFTWARE/BUILD", EQkVariantText, 'R', "3", ""},
    {"SYSTEM/VERSION/SOFTWARE/DATE", EQkVariantText, 'R', "13/05/2013", ""},
    {"SYSTEM/ID", EQkVariantText, 'R', "System ID not available", ""},
    // RUN-TIME
    {"RUN-TIME/MODE", EQkVariantText, 'R', "AUTOMATIC", ""},
    {"RUN-TIME/LAST-POSITION/LATITUDE", EQkVariantDouble, 'M', "0", "12.5"},
    {"RUN-TIME/LAST-POSITION/ALTITUDE", EQkVariantDouble, 'M', "0", "80"},
};

// What a set value reads back as (named values become their numbers).
const char* Expected(const TRowCase& row) {
  // A std::string is made so that == compares characters; on the bare pointers it would compare
  // addresses.
  std::string v = row.value;
  // The getter answers with a number although the set used a name. CONFIG1/HIGH-PRIORITY-LEVEL,
  // for instance, is set to EQkThreadPriorityHighest and has to read back as 8. A new symbolic
  // value in the table needs its number here, or Parse would turn it into 0.
  if (v == "EQkThreadPriorityHighest") return "8";
  if (v == "EQkThreadPriorityBelowNormal") return "3";
  if (v == "QkIdleModeStandby") return "1";
  // Returns the table's own pointer and not v.c_str(), which would dangle as soon as v is
  // destroyed.
  return row.value;
}

// EngineProps is already a test fixture, so only the parameter interface is added; deriving from
// TestWithParam would bring in a second Test base. A new fixture object, and with it a new engine
// context, is made for each row, so a value set by one case cannot reach another.
class RowTable : public EngineProps, public ::testing::WithParamInterface<TRowCase> {};

// The default is read before anything is set. S and R rows then leave early with their own checks,
// and the other four rules share one set and one read before they part. The flag checks have to
// come before Apply, which clears configChanged.
TEST_P(RowTable, DefaultAndRule) {
  const TRowCase& row = GetParam();
  TQkVariant v{};
  // The result is kept and not asserted at once, because S rows are judged by different checks
  // than the rest.
  int got = Get(row.path, &v);
  // A stub getter reports success but writes no value. The fixture's Get fills the kind with
  // 0xFFFF before each call, so finding that mark afterwards proves that nothing was written, both
  // before and after the set.
  if (row.rule == 'S') {
    EXPECT_EQ(got, 0) << row.path;
    EXPECT_EQ(v.kind, 0xFFFFu) << row.path << " reported a value";
    // The set is still accepted with 0, so a configuration that contains such a row does not fail
    // on it.
    EXPECT_EQ(Set(row.path, row.value), 0) << row.path;
    EXPECT_EQ(Get(row.path, &v), 0);
    EXPECT_EQ(v.kind, 0xFFFFu) << row.path << " reported a value";
    // Leaving here keeps the empty default of an S row away from ExpectValue.
    return;
  }
  // An ASSERT, since after a failed get, for example on a mistyped path, the later comparisons
  // would say nothing about the row.
  ASSERT_EQ(got, 0) << row.path;
  ExpectValue(v, row, row.initial);
  if (row.rule == 'R') {
    // The refusal has to be exactly this code; a different error would not pass. The default was
    // already compared above, so the row's reading side is covered before the case ends.
    EXPECT_EQ(Set(row.path, "x"), -21) << row.path;
    return;
  }
  // Cleared so that a raised flag further down can come only from the set on the next line and not
  // from the creation of the engine.
  Data()->configChanged = 0;
  ASSERT_EQ(Set(row.path, row.value), 0) << row.path;
  // Get resets the variant first, so v holds what this call wrote and not what was left from
  // reading the default.
  ASSERT_EQ(Get(row.path, &v), 0);
  // Under both rules the set goes to the pending configuration while the getter reads the active
  // one. BITS-ENABLE, for example, still reads 2 after being set to 0.
  if (row.rule == 'A' || row.rule == 'P') {
    ExpectValue(v, row, row.initial);  // the old value until the change is applied
    // This is where the two rules differ: A announces the pending change and P leaves the flag
    // down. The check cannot move below Apply, which resets the flag to 0 and would hide the
    // difference.
    EXPECT_EQ(Data()->configChanged, row.rule == 'A' ? 1 : 0) << row.path;
    // Copies the whole pending configuration over the active one, standing in for the thread that
    // does this in the running engine.
    Apply();
    // The variant still holds the old value, so it has to be read again before the comparison at
    // the end.
    ASSERT_EQ(Get(row.path, &v), 0);
  }
  // An M row shows its new value without Apply and raises the flag as well. MAX-SPEED reads 250
  // right after the set, with configChanged at 1.
  if (row.rule == 'M') {
    EXPECT_EQ(Data()->configChanged, 1) << row.path;
  }
  // A D row also shows its value at once but leaves the flag alone, so no application step follows
  // from the set.
  if (row.rule == 'D') {
    EXPECT_EQ(Data()->configChanged, 0) << row.path;
  }
  // The common end for the A, P, M and D rules. For A and P the variant was read after Apply; for
  // M and D it comes from the read directly after the set, so a delayed value would fail here.
  ExpectValue(v, row, Expected(row));
}

// Builds the case name from the path, so that a single row can be picked with a test filter:
// CONFIG/MAX-SPEED becomes CONFIG_MAX_SPEED. Names within a suite have to be unique, so two paths
// that differ only in punctuation, or one path listed twice, would clash.
std::string RowName(const ::testing::TestParamInfo<TRowCase>& info) {
  std::string name = info.param.path;
  for (char& c : name) {
    // Slashes and hyphens are not accepted in parameterised test names, while underscores are. The
    // cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// ValuesIn copies the rows when the tests are registered, and a row added to the table becomes a
// case without further changes. The full name reads Tree/RowTable.DefaultAndRule/ followed by the
// converted path.
INSTANTIATE_TEST_SUITE_P(Tree, RowTable, ::testing::ValuesIn(kRows), RowName);

}  // namespace
