// Feeds the simulated chip from a sky source (see sim_sky_link.h).
#include "sim/driver/sim_sky_link.h"

#include <cmath>
#include <new>
#include <vector>

#include "common/result_codes.h"

namespace {
constexpr double kSkyRate = 1.024e6;  // the sky's samples per second of receiver time
}

struct TSimDrvSkyLink {
  TSkySource* source;
  double tcxoHz;
  double startCounter;
  double clockOffset;
  std::vector<float> scratch;
};

namespace {

int Render(void* context, double firstTick, double ticksPerSample, u32 count, float* iq) {
  auto* link = static_cast<TSimDrvSkyLink*>(context);
  if (count == 0) return 0;
  const double first = SimDrvSkyLinkReceiverTime(link, firstTick) * kSkyRate;
  const double step = ticksPerSample / link->tcxoHz * kSkyRate;
  const s64 k0 = static_cast<s64>(std::floor(first + 0.5));
  const s64 k1 = static_cast<s64>(std::floor(first + (count - 1) * step + 0.5));
  const u64 span = static_cast<u64>(k1 - k0 + 1);
  if (span > (1u << 24)) return EQkInvalidArgument;
  link->scratch.resize(2 * span);
  const int rc = SkySourceRender(link->source, k0, static_cast<u32>(span), link->scratch.data());
  if (rc < 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    s64 k = static_cast<s64>(std::floor(first + i * step + 0.5)) - k0;
    if (k < 0) k = 0;
    if (static_cast<u64>(k) >= span) k = static_cast<s64>(span - 1);
    iq[2 * i] = link->scratch[2 * static_cast<size_t>(k)];
    iq[2 * i + 1] = link->scratch[2 * static_cast<size_t>(k) + 1];
  }
  return static_cast<int>(count);
}

}  // namespace

int SimDrvSkyLinkCreate(TSkySource* source, const TSimDrvConfig* config, double clockOffset,
                        TSimDrvSkyLink** out) {
  if (source == nullptr || config == nullptr || out == nullptr) return EQkInvalidArgument;
  auto* link = new (std::nothrow) TSimDrvSkyLink;
  if (link == nullptr) return EQkNoMemory;
  link->source = source;
  link->tcxoHz = config->tcxoHz;
  link->startCounter = static_cast<double>(config->startCounter);
  link->clockOffset = clockOffset;
  *out = link;
  return 0;
}

void SimDrvSkyLinkDestroy(TSimDrvSkyLink** link) {
  if (link == nullptr) return;
  delete *link;
  *link = nullptr;
}

TSimDrvSource SimDrvSkyLinkSource(TSimDrvSkyLink* link) { return {link, Render}; }

double SimDrvSkyLinkReceiverTime(const TSimDrvSkyLink* link, double tick) {
  // The counter runs on the receiver's oscillator: nominal ticks are receiver seconds.
  return link->clockOffset + (tick - link->startCounter) / link->tcxoHz;
}
