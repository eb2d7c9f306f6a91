// The outside SUPL client library as the engine reaches it: one table of the library's
// functions, registered by whatever provides the library (the stand-in of the simulator on a
// host), and the engine's delivery functions, registered by the SUPL protocol, through which
// the library may hand over assistance without the pipe. Records: TQkSuplLibrary,
// TQkSuplDeliveries and the library's interface records.
#pragma once
#include "common/types.h"

// Requested quality of position; the engine always passes none.
struct TQkSetQoP_t {
  u16 flag;
  u16 QoP_HorAcc;
  u16 QoP_VerAcc;
  u16 QoP_MaxLocAge;
  u16 QoP_Delay;
};
static_assert(sizeof(TQkSetQoP_t) == 10);

// A position as the library takes it: degrees and metres (the layout of the pipe's 'L' record).
struct TQkSuplPosition {
  double latitude;
  double longitude;
  double altitude;
};
static_assert(sizeof(TQkSuplPosition) == 24);

struct TqkVelocity {
  double horizontalSpeed;
  double bearing;
  double verticalSpeed;
  int verticalDirect;
};

struct TqkAgpsMsrElement {
  u8 satelliteID;
  s32 cNo;
  float doppler;
  s32 wholeChips;
  s32 fracChips;
  s32 multipathIndicator;
  s32 pseuRangeRMSErr;
};

// Declared for measurement reporting; the engine never fills it.
struct TqkAgpsMsrSetList_t {
  s32 gpsTOW;
  u8 listNums;
  TqkAgpsMsrElement elements[16];
};

enum eQK_PosMethod : int {
  E_QK_SUPL_SET_CAPABILITIES_AUTONOMOUS = 0,
  E_QK_SUPL_SET_CAPABILITIES_AGPS_SET_BASED = 1,
  E_QK_SUPL_SET_CAPABILITIES_AGPS_SET_ASSISTED = 2,
};

// Assistance bits of a session request and of the protocol's pending word.
inline constexpr u16 kQkSuplAssistEphemeris = 0x100;  // navigation model
inline constexpr u16 kQkSuplAssistTime = 0x20;        // reference time
inline constexpr u16 kQkSuplAssistLocation = 0x10;    // reference location
inline constexpr u16 kQkSuplAssistAll = 0x130;

// The named pipe the library writes and the protocol reads.
inline constexpr const char* kQkSuplFifoPath = "/data/qk/supl/s2efifo";
// Pipe records: a tag byte, then a payload of a fixed size in little-endian order.
inline constexpr u8 kQkSuplTagTime = 'T';
inline constexpr u8 kQkSuplTagLocation = 'L';
inline constexpr u8 kQkSuplTagModel = 'M';
inline constexpr u8 kQkSuplTagEnd = 'E';
inline constexpr u32 kQkSuplTimeRecordSize = 14;
inline constexpr u32 kQkSuplLocationRecordSize = 24;
inline constexpr u32 kQkSuplModelRecordSize = 2019;

// The library's functions. The first eight are what the engine calls; a provider must fill
// them. The others are the library's further calls, forwarded unchanged when present.
struct TQkSuplLibrary {
  const char* name;
  int (*taskEnable)();
  int (*taskDisable)();
  // 0 when the library's message handler is ready within timeoutMs.
  int (*waitReady)(u32 timeoutMs);
  int (*changeVersion)(u8 major, u8 minor, u8 serviceIndicator);
  int (*setHomeServer)(const char* fqdn, u32 ip, u16 port);
  // 0 when a SET-initiated session started; its answers come through the pipe.
  int (*startSISession)(u16 assistanceMask, const TQkSetQoP_t* qop);
  int (*getServerPort)();
  const char* (*getServerFqdn)();  // may be null
  // Optional.
  int (*setPosMode)(eQK_PosMethod method);
  int (*niResponse)(u32 sid, int userResponse);
  int (*locationInfo)(u32 sid, const TQkSuplPosition* position, const TqkVelocity* velocity);
  int (*gpsMeasureInfo)(u32 sid, const TqkAgpsMsrSetList_t* list, const TqkVelocity* velocity);
  int (*gotSUPLINIT)(const u8* data, u32 length);
  int (*startSIPeriodicSession)(u16 assistanceMask, const TQkSetQoP_t* qop, u32 startTime,
                                u32 stopTime, u32 intervalTime, const void* thirdPartyList);
  int (*startSISessionTransferTo3rdParty)(u16 assistanceMask, const TQkSetQoP_t* qop,
                                          const void* thirdPartyList);
  int (*startSIAreaEventSession)(u16 assistanceMask, const TQkSetQoP_t* qop, const void* param);
  int (*cancelTriggerSession)(u32 sid);
  int (*psStatus)(int connected);
  int (*startLocReqOfAnotherSET)(const void* setId, const TQkSetQoP_t* qop,
                                 const void* applicationId);
  int (*notifyNetworkChanged)(const void* location);
  int (*histReporting)(u32 sid, const void* reportDataList);
};

// Installs the library (null removes it). 0; -1 when a required function is missing.
int QkSuplLibraryRegister(const TQkSuplLibrary* library);
// The library in use, or null.
const TQkSuplLibrary* QkSuplLibrary();

// The engine's delivery functions over the pipe records' byte layouts (time 14 bytes,
// location 24 bytes, navigation model 2019 bytes).
struct TQkSuplDeliveries {
  int (*refTime)(const void* timeRecord);
  int (*refLoc)(const void* locationRecord, const void* timeRecord);
  int (*navModel)(const void* modelRecord);
  int (*end)();
};
// Installs the deliveries (null removes them). 0.
int QkSuplDeliveriesRegister(const TQkSuplDeliveries* deliveries);
// The deliveries installed, or null.
const TQkSuplDeliveries* QkSuplDeliveries();
