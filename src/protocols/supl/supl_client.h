// The engine's forwarding layer over the outside SUPL client library (the table of
// common/os/os_supl_library.h). Each forwarder prints "enter <name>" on stderr (stdout may
// carry NMEA) and returns the library's result; without a library, or without the optional
// function, -2.
#pragma once
#include "common/os/os_supl_library.h"
#include "common/types.h"

extern "C" {
// Calls of the engine.
int RXN_startSUPLClient();  // the client task runs; negative skips the rest of the start-up
int RXN_stopSUPLClient();   // always 0
int RXN_waitForSUPLMsgHandlerReady(u32 timeoutMsec);  // 0 when ready in time
int RXN_setLogTcp();                                   // 0, no library call
int RXN_chgVersion(u8 Maj, u8 Min, u8 ServInd);
int RXN_setH_SLP(const char* pFQDN_H_SLP, u32 ulIP_H_SLP, u16 usPort);
int RXN_startSISession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP);
int RXN_getSuplServerPort();
// The home server's name; null without a library or when the library has none.
const char* RXN_getFQDN_H_SLP();

// Further calls, forwarded unchanged; no engine path uses them.
int RXN_setPosMode(eQK_PosMethod aPosMethod);
int RXN_niResponse(u32 sid, int userResponse);
int RXN_locationInfo(u32 sid, const TQkSuplPosition* pPos, const TqkVelocity* pVelocity);
int RXN_gpsMeasureInfo(u32 sid, const TqkAgpsMsrSetList_t* pMsrSetList,
                       const TqkVelocity* pVelocity);
int RXN_gotSUPLINIT(const u8* pSUPLINIT_Data, u32 SUPLINIT_Len);
int RXN_startSIPeriodicSession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                               u32 startTime, u32 stopTime, u32 intervalTime,
                               const void* pTthirdPartyList);
int RXN_startSISessionTransferTo3rdParty(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                                         const void* pTthirdPartyList);
int RXN_startSIAreaEventSession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                                const void* pParam);
int RXN_cancelTriggerSession(u32 sid);
int RXN_psStatus(int psIsConnected);
int RXN_startLocReqOfAnotherSET(const void* SET_Id, const TQkSetQoP_t* pQoP,
                                const void* pApplicationId);
int RXN_notifyNetworkChanged(const void* pLoc);
int RXN_histReporting(u32 sid, const void* pReportDataList);
int RXN_setCtrlWord();                  // 0
int InitSuplClientAPI(int pIPAddress);  // returns its argument
int InitCellIdAPI(int refMCC);          // returns its argument
}
