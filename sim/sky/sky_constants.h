// Physical and signal constants of the simulated sky, one a line with unit and source.
// Standards: IS-GPS-200 (Rev. N) for the signal, the user algorithms and the message scales;
// NIMA TR8350.2 (WGS-84) for the ellipsoid.
#pragma once

namespace sky {

constexpr double kSpeedOfLight = 299792458.0;       // m/s, IS-GPS-200 20.3.4.3
constexpr double kGpsPi = 3.1415926535898;          // semicircle conversion, IS-GPS-200 20.3.3.4.3
constexpr double kMu = 3.986005e14;                 // m^3/s^2, WGS-84 value used by IS-GPS-200
constexpr double kOmegaEarth = 7.2921151467e-5;     // rad/s, WGS-84 Earth rotation rate
constexpr double kRelativityF = -4.442807633e-10;   // s/m^(1/2), IS-GPS-200 20.3.3.3.3.1
constexpr double kWgs84A = 6378137.0;               // m, WGS-84 semi-major axis
constexpr double kWgs84InvF = 298.257223563;        // WGS-84 inverse flattening
constexpr double kL1Hz = 1575.42e6;                 // Hz, L1 carrier, IS-GPS-200 3.3.1.1
constexpr double kChipRate = 1.023e6;               // chip/s, C/A code rate, IS-GPS-200 3.3.2.2
constexpr int kCodeLength = 1023;                   // chips per C/A code period
constexpr double kSampleRate = 1.024e6;             // complex samples per second of receiver time
constexpr int kSamplesPerMs = 1024;                 // complex samples per millisecond
constexpr double kSecondsPerWeek = 604800.0;        // s
constexpr int kMaxPrn = 32;                         // C/A codes 1..32

}  // namespace sky
