// Adapters from the stores' typed callbacks to the manager's void* signatures.
#include "config/aiding/store_callbacks.h"

#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/tlm_store.h"

namespace {

// Call<F>::Run(void* data, args...) = F(static_cast<Set*>(data), args...).
template <auto F>
struct Call;
// The set type and remaining parameters are deduced from the callback's own pointer type, so an
// adapter follows its callback's signature without being written by hand.
template <typename Set, typename... Args, int (*F)(Set*, Args...)>
struct Call<F> {
  // Being static, Run has a plain function pointer. The cast is unchecked: data must really point
  // to the set type that F takes.
  static int Run(void* data, Args... args) { return F(static_cast<Set*>(data), args...); }
};

// The order must match the fields of TQkAdmStoreCallbacks. A swap of IsRequired and IsExpired
// would still compile, because both adapters have the same type.
template <auto GetTime, auto SetFn, auto Clear, auto IsRequired, auto IsExpired>
constexpr TQkAdmStoreCallbacks Callbacks() {
  return {&Call<GetTime>::Run, &Call<SetFn>::Run, &Call<Clear>::Run, &Call<IsRequired>::Run,
          &Call<IsExpired>::Run};
}

}  // namespace

// The table holds no data pointer, so one table can serve several data types; the buffer arrives
// with each call.
const TQkAdmStoreCallbacks gQkEphemerisAdmCallbacks =
    Callbacks<&QkAidingEphemerisGetTime, &QkAidingEphemerisSet, &QkAidingEphemerisClear,
              &QkAidingEphemerisIsRequired, &QkAidingEphemerisIsExpired>();
const TQkAdmStoreCallbacks gQkAlmanacAdmCallbacks =
    Callbacks<&QkAidingAlmanacGetTime, &QkAidingAlmanacSet, &QkAidingAlmanacClear,
              &QkAidingAlmanacIsRequired, &QkAidingAlmanacIsExpired>();
// The validity check takes other parameters and is not part of this table.
const TQkAdmStoreCallbacks gQkIonosphereAdmCallbacks =
    Callbacks<&QkAidingIonosphereGetTime, &QkAidingIonosphereSet, &QkAidingIonosphereClear,
              &QkAidingIonosphereIsRequired, &QkAidingIonosphereIsExpired>();
const TQkAdmStoreCallbacks gQkBitsAdmCallbacks =
    Callbacks<&QkAidingBitsGetTime, &QkAidingBitsSet, &QkAidingBitsClear,
              &QkAidingBitsIsRequired, &QkAidingBitsIsExpired>();
const TQkAdmStoreCallbacks gQkTlmAdmCallbacks =
    Callbacks<&QkAidingTlmGetTime, &QkAidingTlmSet, &QkAidingTlmClear, &QkAidingTlmIsRequired,
              &QkAidingTlmIsExpired>();
