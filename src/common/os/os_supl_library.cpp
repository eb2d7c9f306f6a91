// The SUPL library and delivery tables (see the header).
#include "common/os/os_supl_library.h"

#include <atomic>

#include "common/result_codes.h"

namespace {
// Only the address is kept, so a registered table must outlive every use of it.
std::atomic<const TQkSuplLibrary*> gSuplLibrary{nullptr};
std::atomic<const TQkSuplDeliveries*> gSuplDeliveries{nullptr};
}  // namespace

int QkSuplLibraryRegister(const TQkSuplLibrary* library) {
  // Null skips the member checks because it clears the slot; a rejected table leaves the earlier
  // one installed.
  if (library != nullptr &&
      (library->taskEnable == nullptr || library->taskDisable == nullptr ||
       library->waitReady == nullptr || library->changeVersion == nullptr ||
       library->setHomeServer == nullptr || library->startSISession == nullptr ||
       library->getServerPort == nullptr || library->getServerFqdn == nullptr)) {
    return EQkInvalidArgument;
  }
  gSuplLibrary.store(library);
  return EQkOk;
}

// Each call loads afresh, so two calls may see different tables around a registration.
const TQkSuplLibrary* QkSuplLibrary() { return gSuplLibrary.load(); }

int QkSuplDeliveriesRegister(const TQkSuplDeliveries* deliveries) {
  // Members are stored unchecked, unlike the library's.
  gSuplDeliveries.store(deliveries);
  return EQkOk;
}

const TQkSuplDeliveries* QkSuplDeliveries() { return gSuplDeliveries.load(); }
