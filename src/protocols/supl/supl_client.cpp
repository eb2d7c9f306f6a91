// Forwarders to the SUPL client library (see the header).
#include "protocols/supl/supl_client.h"

#include "common/os/os_android_log.h"
#include "common/result_codes.h"

namespace {

// The forwarders' trace goes to the system log, off standard output, which carries NMEA.
void Enter(const char* name) { QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "enter %s", name); }

// Calls member of the library with args, or gives -2 without the library or the member.
template <typename Member, typename... Args>
int Forward(const char* name, Member member, Args... args) {
  // Logged before the library is looked up, so the trace shows the call even when it ends in -2.
  Enter(name);
  const TQkSuplLibrary* library = QkSuplLibrary();
  // The library test comes first because the member is read through the pointer. A missing library
  // and a missing function give the same code, so a caller cannot tell them apart.
  if (library == nullptr || library->*member == nullptr) return EQkNotSupported;
  // Pointer arguments go on as they are; what they point to is not copied here.
  return (library->*member)(args...);
}

}  // namespace

extern "C" {

// __func__ is evaluated here and not in Forward, so the trace shows the name of the entry point.
int RXN_startSUPLClient() { return Forward(__func__, &TQkSuplLibrary::taskEnable); }

// Drops the library's result, so a failed or missing stop does not disturb the caller's clean-up.
int RXN_stopSUPLClient() {
  Forward(__func__, &TQkSuplLibrary::taskDisable);
  return EQkOk;
}

// StartLibrary takes any non-zero result as a timeout, so -2 for a missing function also ends the
// start-up.
int RXN_waitForSUPLMsgHandlerReady(u32 timeoutMsec) {
  return Forward(__func__, &TQkSuplLibrary::waitReady, timeoutMsec);
}

// Succeeds even without a library, which lets StartLibrary go on to RXN_chgVersion.
int RXN_setLogTcp() {
  Enter(__func__);
  return EQkOk;
}

int RXN_chgVersion(u8 Maj, u8 Min, u8 ServInd) {
  return Forward(__func__, &TQkSuplLibrary::changeVersion, Maj, Min, ServInd);
}

// StartLibrary passes the name with 0 as the IP address, once the message handler is ready.
int RXN_setH_SLP(const char* pFQDN_H_SLP, u32 ulIP_H_SLP, u16 usPort) {
  return Forward(__func__, &TQkSuplLibrary::setHomeServer, pFQDN_H_SLP, ulIP_H_SLP, usPort);
}

// Send passes all the assistance flags and a null pQoP, and takes any result other than 0 as a
// failure.
int RXN_startSISession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP) {
  return Forward(__func__, &TQkSuplLibrary::startSISession, flagAssistanceRequired, pQoP);
}

// The result doubles as port and error code: GetPort tests for a negative value before it narrows
// it to 16 bits.
int RXN_getSuplServerPort() { return Forward(__func__, &TQkSuplLibrary::getServerPort); }

// Written out because Forward returns int. The null result makes GetAddress give an empty text and
// keep the configured address.
const char* RXN_getFQDN_H_SLP() {
  Enter(__func__);
  const TQkSuplLibrary* library = QkSuplLibrary();
  if (library == nullptr || library->getServerFqdn == nullptr) return nullptr;
  return library->getServerFqdn();
}

// Does the steps of Forward by hand so that the trace can carry the mode as well as the name.
int RXN_setPosMode(eQK_PosMethod aPosMethod) {
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "enter %s, aPosMethod=%d(2:MSA, 1:MSB, 0: standlone GPS)", __func__,
                 static_cast<int>(aPosMethod));
  const TQkSuplLibrary* library = QkSuplLibrary();
  if (library == nullptr || library->setPosMode == nullptr) return EQkNotSupported;
  return library->setPosMode(aPosMethod);
}

int RXN_niResponse(u32 sid, int userResponse) {
  return Forward(__func__, &TQkSuplLibrary::niResponse, sid, userResponse);
}

int RXN_locationInfo(u32 sid, const TQkSuplPosition* pPos, const TqkVelocity* pVelocity) {
  return Forward(__func__, &TQkSuplLibrary::locationInfo, sid, pPos, pVelocity);
}

int RXN_gpsMeasureInfo(u32 sid, const TqkAgpsMsrSetList_t* pMsrSetList,
                       const TqkVelocity* pVelocity) {
  return Forward(__func__, &TQkSuplLibrary::gpsMeasureInfo, sid, pMsrSetList, pVelocity);
}

int RXN_gotSUPLINIT(const u8* pSUPLINIT_Data, u32 SUPLINIT_Len) {
  return Forward(__func__, &TQkSuplLibrary::gotSUPLINIT, pSUPLINIT_Data, SUPLINIT_Len);
}

int RXN_startSIPeriodicSession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                               u32 startTime, u32 stopTime, u32 intervalTime,
                               const void* pTthirdPartyList) {
  return Forward(__func__, &TQkSuplLibrary::startSIPeriodicSession, flagAssistanceRequired, pQoP,
                 startTime, stopTime, intervalTime, pTthirdPartyList);
}

int RXN_startSISessionTransferTo3rdParty(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                                         const void* pTthirdPartyList) {
  return Forward(__func__, &TQkSuplLibrary::startSISessionTransferTo3rdParty,
                 flagAssistanceRequired, pQoP, pTthirdPartyList);
}

int RXN_startSIAreaEventSession(u16 flagAssistanceRequired, const TQkSetQoP_t* pQoP,
                                const void* pParam) {
  return Forward(__func__, &TQkSuplLibrary::startSIAreaEventSession, flagAssistanceRequired,
                 pQoP, pParam);
}

int RXN_cancelTriggerSession(u32 sid) {
  return Forward(__func__, &TQkSuplLibrary::cancelTriggerSession, sid);
}

int RXN_psStatus(int psIsConnected) {
  return Forward(__func__, &TQkSuplLibrary::psStatus, psIsConnected);
}

int RXN_startLocReqOfAnotherSET(const void* SET_Id, const TQkSetQoP_t* pQoP,
                                const void* pApplicationId) {
  return Forward(__func__, &TQkSuplLibrary::startLocReqOfAnotherSET, SET_Id, pQoP,
                 pApplicationId);
}

int RXN_notifyNetworkChanged(const void* pLoc) {
  return Forward(__func__, &TQkSuplLibrary::notifyNetworkChanged, pLoc);
}

int RXN_histReporting(u32 sid, const void* pReportDataList) {
  return Forward(__func__, &TQkSuplLibrary::histReporting, sid, pReportDataList);
}

// Succeeds without a trace line or a library call.
int RXN_setCtrlWord() { return EQkOk; }
int InitSuplClientAPI(int pIPAddress) { return pIPAddress; }
int InitCellIdAPI(int refMCC) { return refMCC; }

}  // extern "C"
