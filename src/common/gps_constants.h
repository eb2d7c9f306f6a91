// Physical and GPS constants of the engine, each written once with its unit and where it is
// defined. Single-precision copies are the float nearest to the double (the arithmetic that
// runs in float uses them: the float speed of light is 299792448). The simulator keeps its own
// set (sim/sky/sky_constants.h) so that it stays an independent truth.
#pragma once
#include "common/types.h"

// Speed of light in vacuum, m/s (IS-GPS-200 20.3.3.3.3.1 and 20.3.4.3).
inline constexpr double kQkSpeedOfLight = 299792458.0;
inline constexpr float kQkSpeedOfLightF = static_cast<float>(kQkSpeedOfLight);

// L1 carrier, Hz (IS-GPS-200 3.3.1.1: 154 x 10.23 MHz).
inline constexpr double kQkL1Hz = 1575.42e6;
inline constexpr float kQkL1HzF = static_cast<float>(kQkL1Hz);
// L1 carrier wavelength c / L1, m.
inline constexpr double kQkL1Wavelength = kQkSpeedOfLight / kQkL1Hz;
inline constexpr float kQkL1WavelengthF = static_cast<float>(kQkL1Wavelength);

// C/A code: chip rate in chips/s and length in chips, one period per millisecond
// (IS-GPS-200 3.3.2.3).
inline constexpr double kQkCaChipRate = 1.023e6;
inline constexpr int kQkCaCodeLength = 1023;
// One C/A chip of range, c / chip rate, m.
inline constexpr double kQkCaChipMetres = kQkSpeedOfLight / kQkCaChipRate;

// Seconds in a GPS week, s (IS-GPS-200 20.3.3.4.3, the week crossover of t_k).
inline constexpr u32 kQkSecondsPerWeek = 604800;

// Orbit constants of the user algorithm (IS-GPS-200 Table 20-IV and 20.3.3.3.3.1).
inline constexpr double kQkGpsMu = 3.986005e14;               // m^3/s^2, Earth's gravitational constant
inline constexpr double kQkEarthRotationRate = 7.2921151467e-5;  // rad/s, WGS-84 value of Omega_e dot
inline constexpr double kQkRelativisticF = -4.442807633e-10;  // s/m^(1/2), -2 sqrt(mu) / c^2

// WGS-84 ellipsoid (NIMA TR8350.2 table 3.1 and 7.1) and the derived digits the coordinate
// conversions use.
namespace wgs84 {
inline constexpr double kA = 6378137.0;     // m, semi-major axis
inline constexpr double kB = 6356752.3142;  // m, semi-minor axis
inline constexpr double kE2 = 0.006694380004260925;          // first eccentricity squared
inline constexpr double kOneMinusE2 = 0.9933056199957391;
inline constexpr double kEp2 = 0.006739496756587004;         // second eccentricity squared
inline constexpr double kB2 = 40408299984087.055;            // m^2
inline constexpr double kA2OverB = 6399593.625803978;        // m
inline constexpr double kAOneMinusE2 = 6335439.327202763;    // m
inline constexpr double k54B2 = 2182048199140701.0;          // 54 b^2, m^2
inline constexpr double kE4 = 4.4814723641448496e-05;
inline constexpr double k2E4 = 8.962944728289699e-05;
inline constexpr double kE2A2MinusB2 = 1823091262.2998655;   // m^2, a^2 - b^2
inline constexpr double kA2Half = 20340315795384.5;          // m^2, a^2 / 2
inline constexpr double kPi = 3.141592653589793;             // the double nearest pi
}  // namespace wgs84
