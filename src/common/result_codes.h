// Result codes: every engine function returns an int, zero or positive for success and a
// negative code from this table for failure. Codes below 1024 in magnitude are common codes;
// larger ones come in families of 1024 (general A-GPS, signal processing, navigation,
// hardware, LTE-P, notifications). QkErrorGetText gives the text of any code.
#pragma once

enum EQkResult : int {
  EQkOk = 0,
  EQkInvalidArgument = -1,
  EQkNotSupported = -2,
  EQkGeneralError = -3,
  EQkInitFailure = -4,
  EQkNoMemory = -5,
  EQkGeneralError2 = -6,
  EQkInitFailure2 = -7,
  EQkOutOfBounds = -8,
  EQkNotFound = -9,
  EQkPermissionDenied = -10,
  EQkNullPointer = -11,
  EQkFileOpen = -12,
  EQkFileRead = -13,
  EQkFileChecksum = -14,
  EQkTimeout = -15,
  EQkTimeNotValid = -16,
  EQkEndOfFile = -17,
  EQkInvalidCharacter = -18,
  EQkFatal = -19,
  EQkBadConfiguration = -20,
  EQkReadOnlyProperty = -21,
  EQkExitMode = -22,
  EQkPeerGone = -23,
  EQkMissingLevel = -24,
  EQkMissingGetMethod = -25,
  EQkNotAllowed = -26,
  EQkDataNotValid = -27,
  EQkDataNotAvailable = -30,
  EQkFileNotFound = -31,
  EQkPathNotFound = -32,
  EQkNoMoreFiles = -33,
  EQkTableFull = -34,
  EQkInvalidData = -35,
  EQkAlreadyExists = -36,
  EQkNotEnoughData = -37,
  EQkBusy = -38,
  EQkAnyFailure = -39,
  EQkNetworkNotInitialised = -40,
  EQkNetworkDown = -41,
  EQkAddressInUse = -42,
  EQkAddressNotAvailable = -43,
  EQkSocketAlreadyBound = -44,
  EQkNoBuffers = -45,
  EQkBadPathSyntax = -46,
  EQkDeviceOpen = -47,
  EQkDataOverrun = -48,
  EQkInvalidPort = -49,
  EQkNetworkSocketNotConnected = -50,
  EQkDeadlock = -51,
  EQkNotConverged = -52,  // an iteration reached its step limit without converging
  EQkSystemResumes = -61,
  EQkGreater = -100,
  EQkSmaller = -101,
  EQkTerminate = -102,
  EQkNotOwner = -103,
  EQkCanceled = -104,
  EQkIoPending = -105,
  EQkSingularMatrix = -106,
  EQkIntegerOverFlow = -107,
  EQkInSufficientWorkPadSize = -108,
  EQkLastItem = -110,
};

// Family blocks of 1024 codes each.
enum EQkResultFamily : int {
  EQkFamilyGeneral = 1024,
  EQkFamilySignalProcessing = 2048,
  EQkFamilyNavigation = 3072,
  EQkFamilyHardware = 4096,
  EQkFamilyLtep = 5120,
  EQkFamilyNotification = 6144,
};

// Codes of the general A-GPS and signal-processing families that the engine returns.
enum EQkAgpsResult : int {
  EQkAgpsErrNav = -1127,       // the navigation failed (also sent as a notification)
  EQkSpBadEphemeris = -2050,   // fewer aided satellites than required
};

// Codes of the signal-processing family that the searches return.
enum EQkSpResult : int {
  EQkSpAutoNcfixBadArguments = -2049,  // the unaided search's request check
  EQkSpCfixBadArgument = -2148,        // coherent search: null block or argument, short pad
  EQkSpCfixNullPointer = -2149,        // coherent full search: null argument
  EQkSpCfixBadLength = -2151,          // coherent length not accepted
  EQkSpCfixSpan = -2152,               // coherent length below the Doppler span
  EQkSpCfixDataBits = -2153,           // a wipe-off bit that is neither +1 nor -1
  EQkSpFirstFixTooFewEntries = -2600,  // first fix: too few satellites with ephemeris
  // The aided cold start's fine time synchronisation.
  EQkSpHowCorrelationFailed = -2054,   // the HOW biases gave no bias
};

// Codes of the hardware family that the hardware object returns.
enum EQkHwResult : int {
  EQkHwWaitFailed = -4104,
  EQkHwGoldWindow = -4106,
  EQkHwCounterFailure = -4107,
  EQkHwDriverNotLoaded = -4109,
  EQkHwRfNoAck = -4111,
};

// Notifications the engine sends (NOTIFICATION messages); texts in the notification family.
enum EQkNotification : int {
  EQkNotifEphemerisUpdated = 6145,
  EQkNotifAlmanacUpdated = 6146,
  EQkNotifAlmanacNotUpdated = -6146,
  EQkNotifTlmUpdated = 6148,
  EQkNotifTlmFailed = -6149,
  EQkNotifLtEphemerisUpdated = 6149,
  EQkNotifLtEphemerisFailed = -6150,
};

// Text of any result code; never fails. Never null for common, signal-processing and
// hardware codes; null for general, navigation, LTE-P and notification codes without a text.
// Codes outside every family give "<Error code not in getErrorText()>" after three warning
// lines ("anK", "ao4", "anJ"). The texts are constant and owned by the tables.
const char* QkErrorGetText(int code);
// Common codes -1023..1023; "<Error text not defined>" for a code without a row.
const char* QkErrorGetTextCommon(int code);
// The family dispatch for every code outside the common range.
const char* QkErrorGetTextPrivate(int code);
// One family each (the sign of the code does not matter for the family, but it does for the
// row). Null where the family has no text for the code, except SpErrText ("Unknown SP error
// code") and HwErrText ("<Unknown error code>").
const char* GeneralErrText(int code);
const char* SpErrText(int code);
const char* NavErrText(int code);
const char* HwErrText(int code);
const char* LtepErrText(int code);
const char* NotifErrText(int code);
