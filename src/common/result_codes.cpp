// Texts of the result codes: the common table (-1023..1023) and one table per family of
// 1024 codes. Used only for diagnostics; nothing branches on a text.
#include "common/result_codes.h"

#include "common/log.h"

namespace {

// Turns an integer result code into a constant text by linear search of small tables.
// QkErrorGetText sends codes strictly between -1024 and 1024 to the common table and hands the
// rest to QkErrorGetTextPrivate, which divides by 1024 to pick a family function. A family
// function searches its own rows and supplies its own fallback, a fixed text or null. A code
// outside the families is logged and gets a fixed text. The tables are constant and nothing is
// allocated, so a returned text stays valid for the life of the program.
struct TQkErrorText {
  // The search key is signed and compared as it is, so 6145 and -6145 are two different rows.
  int code;
  // Not null in the rows below, so a null from Find can only be the fallback passed to it.
  const char* text;
};

// Fallback for common codes without a row: -23, for example, lies between the rows for -22 and -24
// and gets this text.
constexpr const char* kNotDefined = "<Error text not defined>";
// Returned by QkErrorGetTextPrivate alone, once the family dispatch has found no case for the
// code.
constexpr const char* kNotInTable = "<Error code not in getErrorText()>";
constexpr const char* kUnknownSp = "Unknown SP error code";
constexpr const char* kUnknownHw = "<Unknown error code>";

// Rows are matched by equality, so gaps and order do not matter to the search. Some codes share a
// text (-3 and -6, -4 and -7), so a text cannot be turned back into its code.
constexpr TQkErrorText kCommonTexts[] = {
    {0, "OK"},
    {-1, "Invalid argument"},
    {-2, "Not supported"},
    {-3, "General error"},
    {-4, "Init Failure"},
    {-5, "No Memory"},
    {-6, "General error"},
    {-7, "Init Failure"},
    {-8, "EQkOutOfBounds"},
    {-9, "Data not found"},
    {-10, "EQkPermissionDenied"},
    {-11, "EQkNullPointer"},
    {-12, "EQkFileOpen"},
    {-13, "EQkFileRead"},
    {-14, "EQkFileChecksum"},
    {-15, "Timeout"},
    {-16, "EQkTimeNotValid"},
    {-17, "End of file encountered while reading"},
    {-18, "Invalid charcter encountered"},
    {-19, "Fatal error"},
    {-20, "Bad configuration"},
    {-21, "Trying to set read-only property"},
    {-22, "Exit mode"},
    {-24, "Missing level"},
    {-25, "Missing Get method"},
    {-26, "Not Allowed"},
    {-27, "EQkDataNotValid"},
    {-30, "EQkDataNotAvailable"},
    {-31, "EQkFileNotFound"},
    {-32, "EQkPathNotFound"},
    {-33, "EQkNoMoreFiles"},
    {-35, "Invalid data"},
    {-37, "Not enough data"},
    {-38, "Busy"},
    {-40, "A successful WSAStartup call must occur before using this function."},
    {-41, "The network subsystem has failed."},
    {-42, "A process on the computer is already bound to the same fully-qualified address "
          "and the socket has not been marked to allow address reuse."},
    {-43, "The specified address is not a valid address for this computer. The address may "
          "be malformed, of the wrong family, or not one of this computer's own addresses."},
    {-44, "The socket is already bound to an address."},
    {-45, "Not enough buffers available, too many connections."},
    {-46, "The filename, directory name, or volume label syntax is incorrect."},
    {-47, "Device failes to open"},
    {-48, "Data Overrun"},
    {-49, "Invalid port number"},
    {-50, "EQkNetworkSocketNotConnected"},
    {-51, "Deadlock: every known thread waits without a deadline"},
    {-52, "The iteration reached its step limit without converging"},
    {-61, "System resumes"},
    {-100, "EQkGreater"},
    {-101, "EQkSmaller"},
    {-102, "EQkTerminate"},
    {-103, "caller dose not own the resource"},
    {-104, "operation canceled"},
    {-105, "EQkIoPending"},
    {-106, "EQkSingularMatrix"},
    {-107, "EQkIntegerOverFlow"},
    {-108, "EqkInSufficientWorkPadSize"},
    {-110, "EQkLastItem"},
};

// Family 1. Codes in the gaps, such as -1032 to -1123, make GeneralErrText return null.
constexpr TQkErrorText kGeneralTexts[] = {
    {-1029, "EAgpsDspInitFailure"},
    {-1030, "EAgpsErrDspRun"},
    {-1031, "EAgpsErrHwRead"},
    {-1124, "EAgpsErrSnap"},
    {-1125, "EAgpsErrSP"},
    {-1126, "EAgpsErrAiding"},
    {-1127, "EAgpsErrNav"},
    {-1128, "EAgpsErrClock"},
    {-1129, "EAgpsErrEphemerisOld"},
    {-1130, "EAgpsErrTime"},
    {-1131, "EAgpsErrCoarseSync"},
    {-1132, "EAgpsErrSatReception"},
    {-1133, "EAgpsErrFatalCoarseSync"},
    {-1134, "EAgpsErrFatalSatReception"},
    {-1135, "EAgpsErrTracking"},
    {-1136, "EAgpsErrFix"},
    {-1137, "EAgpsErrAutonomousSync"},
    {-1138, "EAgpsErrFatalAutonomousSync"},
    {-1139, "EAgpsErrInsufficientEphemeris"},
    {-1140, "EAgpsErrInsufficientLTEphemeris"},
    {-1143, "EAgpsErrWriteFailedAgpsIni"},
};

// Several texts carry trailing tabs or a trailing blank; they are kept as they are.
constexpr TQkErrorText kSpTexts[] = {
    {-2049, "SP ?"},
    {-2050, "SP Bad Ephemeris"},
    {-2051, "SP Bad mode"},
    {-2052, "Cold start bias"},
    {-2053, "Cold start CHow sort"},
    {-2054, "Cold start Correlation failed"},
    {-2055, "Cold start CHow bias"},
    {-2056, "SP Auto_NumFoundSats"},
    {-2057, "SP Auto_BitDectectFailure"},
    {-2058, "SP Tracking_Starting"},
    {-2059, "Cold start No Sats after NCFix"},
    {-2060, "ESPErr_Auto_BitSyncFailure"},
    {-2061, "ESPErr_Auto_BitDectectFailure_phase1"},
    {-2062, "ESPErr_Auto_BitDectectFailure_phase2"},
    {-2063, "ESPErr_Auto_BitDecodeFailure"},
    {-2064, "ESPErr_Auto_CheckBiasFailure"},
    {-2065, "ESPErr_Auto_BiasFailure"},
    {-2199, "SP CHow Bias check failed"},
    {-2200, "ESPCHowBadSvid"},
    {-2201, "ESPCHowBadCph2CorrPeakMatch"},
    {-2449, "EColdStartBadData\t \t\t\t"},
    {-2450, "EColdStartDivByZero\t\t\t\t"},
    {-2451, "EColdStartERROR\t\t\t\t\t"},
    {-2452, "EColdStartBadInput\t\t\t\t"},
    {-2453, "EColdStartNODetect\t\t\t\t"},
    {-2454, "EColdStartSTCFailed\t\t\t\t"},
    {-2455, "EColdStartSPCheckBiasFailed\t\t"},
    {-2456, "EColdStartMillisumNot2\t\t\t"},
    {-2549, "ESPErr_Eph_Extract_IODE_Changed_Between_Subframes"},
    {-2550, "ESPErr_Eph_Extract_SAT_Health_Bit_On"},
    {-2551, "EphExtractPage_BitMerge_IODE_diff "},
    {-2552, "ESPErr_Eph_Extract_Page_Bit_Merge "},
    {-2560, "Bit Merge IODE Check: IODE Undetermined"},
    {-2561, "Bit Merge IODE Check: First Successful IODE"},
    {-2562, "Bit Merge IODE Check: Same IODE"},
    {-2563, "Bit Merge IODE Check: IODE Changed"},
    {-2564, "Bit Merge Iterative Decoding Logic: Pass"},
    {-2565, "Bit Merge Iterative Decoding Logic: Pass Latest LLR (LLR+)"},
    {-2566, "Bit Merge Iterative Decoding Logic: Pass LLR Accumulator (LLR(i))"},
    {-2567, "Bit Merge Iterative Decoding Logic: Fail"},
    {-2599, "ESPErr_NavFF_Time_Diff_Sats_Too_Big"},
    {-2600, "ESPErr_NavFF_Not_enough_Valid_SVs_in_Ephemeris_for_Solution"},
    {-2601, "ESPErr_NavFF_bitSyncDelay_M_Too_Big"},
    {-2602, "ESPErr_Second_Pass_No_Doppler_Solution"},
    {-2603, "ESPErr_Select_Best_Hypothesis_No_Solution"},
};
// Adding or dropping a row stops the build until this count is changed too, so a row lost in an
// edit is noticed. The search codes sit in their own table below and do not count here.
static_assert(sizeof kSpTexts / sizeof kSpTexts[0] == 45);

// The coherent searches' own codes of the family (EQkSpCfix*).
constexpr TQkErrorText kSpSearchTexts[] = {
    {-2148, "Coherent search: null block or argument, or a short work pad"},
    {-2149, "Coherent search: null argument"},
    {-2151, "Coherent search: coherent length not accepted"},
    {-2152, "Coherent search: coherent length below the Doppler span"},
    {-2153, "Coherent search: a wipe-off bit that is neither +1 nor -1"},
};

// The rows are negative only. A positive 4097 is dispatched to this family as well, but finds no
// row and gets kUnknownHw.
constexpr TQkErrorText kHwTexts[] = {
    {-4097, "EAgpsHwHandleErr"},
    {-4098, "EAgpsHwWrongLineId"},
    {-4099, "EAgpsHwErrorWriteReg"},
    {-4100, "EAgpsHwErrorValueInReg"},
    {-4101, "EAgpsHwChkSumErr"},
    {-4102, "EAgpsHwErrSnapInit"},
    {-4103, "EAgpsHwBusErrReadSize"},
    {-4104, "EAgpsHwBusErrWatchdog"},
    {-4105, "EAgpsHwBusErrBufOverrun"},
    {-4106, "EAgpsHwGoldCodeErr"},
    {-4107, "EAgpsHwSyncTimerRoundup"},
    {-4108, "Failed to initialize hardware sub-system"},
    {-4109, "Driver file not found/loaded!"},
    {-4110, "Overrun detected"},
    {-4111, "Did not get Ack"},
};

// The one family here with rows of both signs, and a pair need not mean success and failure: 6147
// and -6147 both tell of synchronised time.
constexpr TQkErrorText kNotificationTexts[] = {
    {6145, "Ephemeris updated"},
    {6146, "Almanac updated"},
    {6147, "Time synched succesfuly"},
    {6148, "EAgpsTlmUpdatedGood"},
    {-6145, "Ephemeris not updated"},
    {-6146, "Almanac not updated"},
    {-6147, "Time synchronized"},
    {-6148, "Insufficient Ephemeris data"},
    {-6149, "EAgpsTlmUpdatedBad"},
};

// Taking the array by reference lets the compiler deduce N, so no row count has to be passed or
// kept in step. The first matching row wins; without a match the caller's fallback comes back
// unchanged, and it may be null.
template <size_t N>
const char* Find(const TQkErrorText (&table)[N], int code, const char* otherwise) {
  for (const TQkErrorText& row : table) {
    if (row.code == code) return row.text;
  }
  return otherwise;
}

}  // namespace

// Zero is the only code here with a row that is not negative, so 5 gives kNotDefined.
const char* QkErrorGetTextCommon(int code) { return Find(kCommonTexts, code, kNotDefined); }
// The null fallback reaches the caller of QkErrorGetText, who must test for it before printing.
const char* GeneralErrText(int code) { return Find(kGeneralTexts, code, nullptr); }
// The first search falls back to null so that a miss can be told from a hit; only the second
// supplies the final text. For example, -2148 misses in kSpTexts and is found in kSpSearchTexts,
// while -2070 misses in both and gives kUnknownSp.
const char* SpErrText(int code) {
  const char* text = Find(kSpTexts, code, nullptr);
  return text != nullptr ? text : Find(kSpSearchTexts, code, kUnknownSp);
}
// This family has no table, so its codes give null, whatever their sign.
const char* NavErrText(int) { return nullptr; }
const char* HwErrText(int code) { return Find(kHwTexts, code, kUnknownHw); }
const char* LtepErrText(int) { return nullptr; }
const char* NotifErrText(int code) { return Find(kNotificationTexts, code, nullptr); }

// Picks the family from the quotient: -2050 / 1024 is -2, its magnitude 2 selects signal
// processing, and SpErrText gets the code with its sign intact. A null from a family function is
// passed on without a log line. A common code given directly, such as 5, has quotient 0 and ends
// in the default branch.
const char* QkErrorGetTextPrivate(int code) {
  // Truncated towards zero: -1024 and 1024 are both family 1. The block is formed in
  // unsigned arithmetic, as the most negative codes have no positive block.
  const int family = code / 1024;
  // Used only for the first log line. For -7200 the family is -7 and the block wraps to FFFFE400
  // in hexadecimal.
  const u32 block = static_cast<u32>(family) * 1024u;
  // Negating is well defined here: after the division the magnitude is at most 2097152.
  switch (family < 0 ? -family : family) {
    // Dividing the block starts of EQkResultFamily gives the labels 1 to 6, so labels and enum
    // move together.
    case EQkFamilyGeneral / 1024: return GeneralErrText(code);
    case EQkFamilySignalProcessing / 1024: return SpErrText(code);
    case EQkFamilyNavigation / 1024: return NavErrText(code);
    case EQkFamilyHardware / 1024: return HwErrText(code);
    case EQkFamilyLtep / 1024: return LtepErrText(code);
    case EQkFamilyNotification / 1024: return NotifErrText(code);
    default: break;
  }
  // Unsigned, so the magnitude of the most negative int is defined.
  const u32 magnitude = code < 0 ? 0u - static_cast<u32>(code) : static_cast<u32>(code);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QkErrorGetTextPrivate", "anK,%X,%X",
                        static_cast<unsigned>(code), static_cast<unsigned>(block));
  // Logs the start of the notification block in both signs, FFFFE800 and 1800.
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QkErrorGetTextPrivate", "ao4,%X,%X",
                        static_cast<unsigned>(-EQkFamilyNotification),
                        static_cast<unsigned>(EQkFamilyNotification));
  // Clearing the low ten bits rounds the magnitude down to its block, and the shift gives the
  // family number: -7200 logs 1C00 and 7.
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QkErrorGetTextPrivate", "anJ,%d,%X,%X,%d", code,
                        static_cast<unsigned>(code), magnitude & ~0x3FFu,
                        static_cast<int>(magnitude >> 10));
  return kNotInTable;
}

// The limits fit the truncating division: each code passed on has a quotient of at least 1 in
// magnitude, so the dispatch needs no case for 0.
const char* QkErrorGetText(int code) {
  if (code > -1024 && code < 1024) return QkErrorGetTextCommon(code);
  return QkErrorGetTextPrivate(code);
}
