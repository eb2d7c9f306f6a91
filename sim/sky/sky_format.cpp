// Sample formats and the raw-sample packers of the simulated sky.
#include "sim/sky/sky_format.h"

#include <cmath>
#include <cstring>

namespace {

u8 SignBit(float v) { return v < 0.0f ? 1u : 0u; }

// 2-bit code of v: upper bit the sign, lower bit set for the inner level.
u8 Code2(float v, float threshold) {
  if (v >= 0.0f) return v >= threshold ? 0u : 1u;
  return v < -threshold ? 3u : 2u;
}

// Rounds half away from zero and saturates; NaN becomes -128. Branch-free for the compiler.
s8 Clamp8(float v) {
  float c = v > -128.0f ? v : -128.0f;
  c = c < 127.0f ? c : 127.0f;
  return static_cast<s8>(static_cast<int>(c + std::copysign(0.5f, c)));
}

// Explicit little-endian float bytes.
void PutFloat(float v, u8* out) {
  u32 bits = 0;
  std::memcpy(&bits, &v, sizeof(bits));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(bits >> (8 * i));
}

}  // namespace

s64 SkyFormatBytes(int format, u32 count) {
  switch (format) {
    case ESkyFormatFloat: return 8 * static_cast<s64>(count);
    case ESkyFormatIq8: return 2 * static_cast<s64>(count);
    case ESkyFormat1Bit: return count % 8 == 0 ? static_cast<s64>(count / 4) : -1;
    case ESkyFormat2Bit: return count % 4 == 0 ? static_cast<s64>(count / 2) : -1;
    default: return -1;
  }
}

s64 SkyFormatWrite(int format, const float* iq, u32 count, float threshold, u8* out) {
  const s64 bytes = SkyFormatBytes(format, count);
  if (bytes < 0 || (count > 0 && (iq == nullptr || out == nullptr))) return -1;
  switch (format) {
    case ESkyFormatFloat:
      for (u32 i = 0; i < 2 * count; ++i) PutFloat(iq[i], out + 4 * i);
      break;
    case ESkyFormatIq8:
      for (u32 i = 0; i < 2 * count; ++i) out[i] = static_cast<u8>(Clamp8(iq[i] * kSkyIq8Scale));
      break;
    case ESkyFormat1Bit:
      for (u32 b = 0; b < count / 4; ++b) {
        u8 v = 0;
        for (u32 j = 0; j < 4; ++j) {
          const float* s = iq + 2 * (4 * b + j);
          v = static_cast<u8>(v | (SignBit(s[0]) << (2 * j)) | (SignBit(s[1]) << (2 * j + 1)));
        }
        out[b ^ 1u] = v;  // the earlier byte of each halfword in its high byte
      }
      break;
    default:
      for (u32 b = 0; b < count / 2; ++b) {
        u8 v = 0;
        for (u32 j = 0; j < 2; ++j) {
          const float* s = iq + 2 * (2 * b + j);
          v = static_cast<u8>(v | (Code2(s[0], threshold) << (4 * j)) |
                              (Code2(s[1], threshold) << (4 * j + 2)));
        }
        out[b ^ 1u] = v;  // the earlier byte of each halfword in its high byte
      }
      break;
  }
  return bytes;
}

void SkyFormatReadIq8(const u8* in, u32 count, float* iq) {
  for (u32 i = 0; i < 2 * count; ++i) iq[i] = static_cast<float>(static_cast<s8>(in[i])) / kSkyIq8Scale;
}

int SkyFormatFromName(const char* name) {
  static constexpr const char* kNames[] = {"float", "iq8", "bit1", "bit2"};
  if (name == nullptr) return -1;
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, kNames[i]) == 0) return i;
  return -1;
}
