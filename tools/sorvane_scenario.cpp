// sorvane-scenario: the daemon's run in this process on the simulated receiver of one scenario,
// on the process virtual clock unless --real-time, with the NMEA protocol on a CALLBACK
// interface that this tool reads. It prints each event (status texts, fixes) with its time
// since the start, and for each fix the horizontal and vertical error against the scenario's
// receiver position, the engine clock's error against the sky's GPS time and the drift
// estimate against the scenario's TCXO error, and the error of the snaps' time tags (the
// snapshot they are counted from) against the sky's GPS time; then one summary line and the tracking summary
// (fix rate from the first fix on, horizontal median and 95th percentile, satellites used).
// Each change of the fixes' used satellites (GSA) is printed, and the summary names the
// satellites that joined the fixes after the first one, with the time they joined.
// A scenario that plays a recording without a known position prints each fix's position
// instead of its errors (and the drift without the scenario's when its TCXO is not known).
//
//   sorvane-scenario SCENARIO.xml [--root DIR] [--seconds S] [--until fix|status:TEXT[:N]]
//                    [--clock-error S] [--aiding ephemeris,almanac,position[:ERR_M],time[:ERR_S],drift]
//                    [--nmea] [--real-time] [--fault KIND@SECONDS[:SPAN]]...
//                    [--cpu] [--resources EVERY_S] [--withhold-ephemeris PRN[,PRN]...]
//   sorvane-scenario SCENARIO.xml --ttff ...   (the time-to-first-fix table: tools/ttff_table.h)
//
// --root DIR keeps the engine's files in DIR (by default a temporary folder removed at the
// end); a DIR without system/etc/SorvaneEngine.xml gets the bundled one with its NMEA on the
// tool's interface. --aiding writes the named aiding of the scenario's start into the root
// before the engine starts: ephemeris and almanac into the aiding files, the position (moved
// ERR_M metres north) and the time (ERR_S seconds late) as the engine's messages; time and
// drift give the engine a saved oscillator calibration, drift without any time message. --fault
// injects a fault of the simulated chip at a second of the run (tools/scenario_faults.h).
// --cpu reports the threads' CPU time from the first fix to the end (tools/scenario_cpu.h).
// --resources prints this process's memory, descriptors, threads and the root's bytes every
// EVERY_S seconds and at the end (tools/scenario_soak.h). A fix's errors are against the
// scenario's position at the fix's own time (its GGA time, printed as "at S" seconds from the
// start), not at its arrival.
// --withhold-ephemeris leaves the named satellites' ephemeris out of the aiding files while the
// sky still carries them (a rising satellite the engine must read its ephemeris from).
// Exit status: 0 when --until was met within --seconds (or no --until was given), 1 when not,
// 2 for a bad command line or scenario.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coldstart/modes.h"
#include "common/comm/comm_mgr.h"
#include "common/os/os_clock.h"
#include "common/os/os_path.h"
#include "common/props/context.h"
#include "common/time.h"
#include "config/aiding/aiding_convert.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/ephemeris_store.h"
#include "engine/daemon.h"
#include "engine/engine_api.h"
#include "engine/messages.h"
#include "protocols/protocols.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"
#include "records/message_payloads.h"
#include "sim/driver/sim_setup.h"
#include "tools/scenario_alloc_probe.h"
#include "tools/scenario_cpu.h"
#include "tools/scenario_faults.h"
#include "tools/scenario_measurements.h"
#include "tools/scenario_soak.h"
#include "tools/ttff_table.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/rinex_nav.h"
#include "trackmodes/modes.h"

namespace {

constexpr const char* kInterface = "SCENARIO-NMEA";
constexpr u32 kTickUs = 500000;
// The engine's CPU while tracking at 1 Hz: a share of one core.
constexpr double kTrackingCpuTarget = 0.01;
constexpr double kPi = 3.14159265358979323846;
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84F = 1.0 / 298.257223563;

struct TOptions {
  std::string scenario;
  std::string root;
  double seconds = 60.0;
  std::string until;  // "", "fix" or "status"
  std::string untilText;
  int untilCount = 1;
  double clockError = 0.0;
  bool ephemeris = false, almanac = false, position = false, time = false;
  bool timeMessage = true;     // false: the saved calibration alone, the clock the system's
  double positionError = 0.0;  // m
  double timeError = 0.0;      // s
  bool nmea = false;
  bool realTime = false;
  std::vector<TScenarioFault> faults;
  bool cpu = false;
  double resourcesEvery = 0.0;  // s; 0: no resource lines
  bool withheld[33] = {};  // by PRN: ephemeris left out of the aiding files
};

struct TLine {
  double seconds;
  std::string text;
};

// What the CALLBACK interface hands over, with the virtual time of its arrival.
std::mutex gLinesLock;
std::string gPartial;
std::vector<TLine> gLines;
s64 gStartNs = 0;

// The network of --aiding time with ephemeris: it hands its time over the moment the engine
// reports the ephemeris (one assistance delivery), not at this tool's next tick, up to half a
// second later. Set before the start, taken by the first "Ephemeris received".
struct TRun;
void SendTime(TRun* r, TQkAgpsData* d);
std::atomic<TRun*> gTimeHandOverRun{nullptr};
TQkAgpsData* gTimeHandOverData = nullptr;

int NmeaTarget(const void* bytes, u32 length) {
  const double t = static_cast<double>(QkOsClockMonotonicNs() - gStartNs) * 1e-9;
  bool ephemeris = false;
  {
    const TScenarioToolCpu own;
    std::lock_guard<std::mutex> hold(gLinesLock);
    gPartial.append(static_cast<const char*>(bytes), length);
    for (size_t end = gPartial.find('\n'); end != std::string::npos; end = gPartial.find('\n')) {
      std::string line = gPartial.substr(0, end);
      gPartial.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.rfind("$PQKDS,Ephemeris received", 0) == 0) ephemeris = true;
      if (!line.empty()) gLines.push_back({t, line});
    }
  }
  if (ephemeris) {
    if (TRun* r = gTimeHandOverRun.exchange(nullptr)) SendTime(r, gTimeHandOverData);
  }
  return 0;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "sorvane-scenario: %s\n"
               "usage: sorvane-scenario SCENARIO.xml [--root DIR] [--seconds S]\n"
               "         [--until fix|status:TEXT[:N]] [--clock-error S]\n"
               "         [--aiding ephemeris,almanac,position[:ERR_M],time[:ERR_S],drift] [--nmea]\n"
               "         [--real-time] [--fault hang|status|lost|restart|overrun@SECONDS[:SPAN]]\n"
               "         [--cpu] [--resources EVERY_S] [--withhold-ephemeris PRN[,PRN]...]\n",
               why);
  return 2;
}

bool Number(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != nullptr && *end == '\0' && std::isfinite(*out);
}

bool ParseAiding(const std::string& list, TOptions* o) {
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    double value = 0.0;
    if (colon != std::string::npos && !Number(item.c_str() + colon + 1, &value)) return false;
    if (name == "ephemeris" && colon == std::string::npos) {
      o->ephemeris = true;
    } else if (name == "almanac" && colon == std::string::npos) {
      o->almanac = true;
    } else if (name == "position") {
      o->position = true;
      o->positionError = value;
    } else if (name == "time") {
      o->time = true;
      o->timeError = value;
    } else if (name == "drift" && colon == std::string::npos) {
      // A device that calibrated its oscillator before but gets no time: its clock is the
      // system's.
      o->time = true;
      o->timeMessage = false;
    } else {
      return false;
    }
  }
  return true;
}

bool ParsePrns(const std::string& list, bool* prns) {
  std::stringstream in(list);
  std::string item;
  bool any = false;
  while (std::getline(in, item, ',')) {
    double prn = 0;
    if (!Number(item.c_str(), &prn) || prn < 1 || prn > 32 || prn != std::floor(prn)) return false;
    prns[static_cast<int>(prn)] = true;
    any = true;
  }
  return any;
}

bool ParseUntil(const std::string& text, TOptions* o) {
  if (text == "fix") {
    o->until = "fix";
    return true;
  }
  if (text.rfind("status:", 0) != 0 || text.size() <= 7) return false;
  o->until = "status";
  std::string rest = text.substr(7);
  const size_t colon = rest.rfind(':');
  double n = 0;
  if (colon != std::string::npos && Number(rest.c_str() + colon + 1, &n)) {
    if (n < 1 || n != std::floor(n)) return false;
    o->untilCount = static_cast<int>(n);
    rest = rest.substr(0, colon);
  }
  o->untilText = rest;
  return !rest.empty();
}

// 0, or the exit status of a bad command line.
int ParseArguments(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--nmea") {
      o->nmea = true;
    } else if (a == "--real-time") {
      o->realTime = true;
    } else if (a == "--root" && next != nullptr) {
      o->root = argv[++i];
    } else if (a == "--seconds" && next != nullptr) {
      if (!Number(argv[++i], &o->seconds) || o->seconds <= 0) return Usage("bad --seconds");
    } else if (a == "--clock-error" && next != nullptr) {
      if (!Number(argv[++i], &o->clockError)) return Usage("bad --clock-error");
    } else if (a == "--until" && next != nullptr) {
      if (!ParseUntil(argv[++i], o)) return Usage("bad --until");
    } else if (a == "--aiding" && next != nullptr) {
      if (!ParseAiding(argv[++i], o)) return Usage("bad --aiding");
    } else if (a == "--cpu") {
      o->cpu = true;
    } else if (a == "--resources" && next != nullptr) {
      if (!Number(argv[++i], &o->resourcesEvery) || o->resourcesEvery <= 0) return Usage("bad --resources");
    } else if (a == "--withhold-ephemeris" && next != nullptr) {
      if (!ParsePrns(argv[++i], o->withheld)) return Usage("bad --withhold-ephemeris");
    } else if (a == "--fault" && next != nullptr) {
      TScenarioFault f;
      if (!ScenarioFaultParse(argv[++i], &f)) return Usage("bad --fault");
      o->faults.push_back(f);
    } else if (!a.empty() && a[0] != '-' && o->scenario.empty()) {
      o->scenario = a;
    } else {
      return Usage(("unknown or incomplete argument " + a).c_str());
    }
  }
  return o->scenario.empty() ? Usage("no scenario") : 0;
}

// ---- geodesy of the report (WGS-84, independent of the engine's) ---------------------------

void Ecef(double lat, double lon, double h, double out[3]) {
  const double e2 = kWgs84F * (2.0 - kWgs84F);
  const double n = kWgs84A / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  out[0] = (n + h) * std::cos(lat) * std::cos(lon);
  out[1] = (n + h) * std::cos(lat) * std::sin(lon);
  out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

// Horizontal and vertical distance of (lat, lon, h) from the truth, in the truth's local frame.
void Errors(double lat, double lon, double h, double tLat, double tLon, double tH,
            double* horizontal, double* vertical) {
  double p[3], t[3];
  Ecef(lat, lon, h, p);
  Ecef(tLat, tLon, tH, t);
  const double d[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
  const double sp = std::sin(tLat), cp = std::cos(tLat), sl = std::sin(tLon), cl = std::cos(tLon);
  const double north = -sp * cl * d[0] - sp * sl * d[1] + cp * d[2];
  const double east = -sl * d[0] + cl * d[1];
  const double up = cp * cl * d[0] + cp * sl * d[1] + sp * d[2];
  *horizontal = std::hypot(north, east);
  *vertical = std::fabs(up);
}

std::vector<std::string> Fields(const std::string& sentence) {
  std::vector<std::string> out;
  const std::string body = sentence.substr(0, sentence.find('*'));
  std::stringstream in(body);
  std::string f;
  while (std::getline(in, f, ',')) out.push_back(f);
  if (!body.empty() && body.back() == ',') out.emplace_back();
  return out;
}

// "ddmm.mmmm" with its hemisphere into radians; false when empty or malformed.
bool Angle(const std::string& value, const std::string& hemisphere, int degreeDigits,
           double* out) {
  if (value.size() < static_cast<size_t>(degreeDigits) + 2) return false;
  double degrees = 0, minutes = 0;
  if (!Number(value.substr(0, degreeDigits).c_str(), &degrees) ||
      !Number(value.substr(degreeDigits).c_str(), &minutes)) {
    return false;
  }
  double a = (degrees + minutes / 60.0) * kPi / 180.0;
  if (hemisphere == "S" || hemisphere == "W") a = -a;
  *out = a;
  return true;
}

// ---- aiding of the scenario's start --------------------------------------------------------

std::string HostPath(const std::string& root, const char* handsetPath) { return root + handsetPath; }

int MakeFolders(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return std::filesystem::is_directory(path, ignored) ? 0 : -1;
}

// An ephemeris record of the aiding store from the broadcast ephemeris, through the engine's
// conversion of engineering units.
bool EphemerisRecord(const TSkyEphemeris& e, TQkEphemerisRecord* out) {
  TQkDmbEphemeris m{};
  m.satellite = static_cast<s16>(e.prn);
  m.week = static_cast<u16>(e.week % 1024);
  m.iode = static_cast<u8>(static_cast<int>(e.iode) & 0xFF);
  m.iode2 = m.iode;
  m.M0 = e.m0;
  m.deltaN = e.deltaN;
  m.e = e.e;
  m.sqrtA = e.sqrtA;
  m.OMEGA0 = e.omega0;
  m.i0 = e.i0;
  m.omega = e.omega;
  m.OMEGAdot = e.omegaDot;
  m.IDOT = e.idot;
  m.C_uc = e.cuc;
  m.C_us = e.cus;
  m.C_rc = e.crc;
  m.C_rs = e.crs;
  m.C_ic = e.cic;
  m.C_is = e.cis;
  m.T_GD = e.tgd;
  m.a_f0 = e.af0;
  m.a_f1 = e.af1;
  m.a_f2 = e.af2;
  m.health = static_cast<u32>(e.health);
  m.t_oe = static_cast<u32>(e.toe);
  m.t_oc = static_cast<u32>(std::lround(SkyTimeSecondsOfWeek(e.toc)));
  if (QkDmbEphemerisReadFromBuf(&m, sizeof m, out) < 0) return false;
  out->week = static_cast<u16>(e.week);
  return true;
}

bool AlmanacSlot(const TSkyAlmanac& a, TQkAlmanacSlot* out) {
  TQkAlmanacSlot s{};
  s.satellite = static_cast<u8>(a.prn);
  s.health = static_cast<u8>(a.health);
  s.week = static_cast<u16>(a.weekFull);
  bool ok = QkAidingTruncToField(a.toa / 4096.0, &s.t_oa);
  ok = ok && QkAidingTruncToField(std::round(a.e * std::ldexp(1.0, 21)), &s.e);
  ok = ok && QkAidingTruncToField(std::round(a.deltaI * std::ldexp(1.0, 19)), &s.deltaI);
  ok = ok && QkAidingTruncToField(std::round(a.m0 * std::ldexp(1.0, 23)), &s.M0);
  ok = ok && QkAidingTruncToField(std::round(a.sqrtA * std::ldexp(1.0, 11)), &s.sqrtA);
  ok = ok && QkAidingTruncToField(std::round(a.omega0 * std::ldexp(1.0, 23)), &s.OMEGA0);
  ok = ok && QkAidingTruncToField(std::round(a.omegaDot * std::ldexp(1.0, 38)), &s.OMEGAdot);
  ok = ok && QkAidingTruncToField(std::round(a.omega * std::ldexp(1.0, 23)), &s.omega);
  ok = ok && QkAidingTruncToField(std::round(a.af0 * std::ldexp(1.0, 20)), &s.a_f0);
  ok = ok && QkAidingTruncToField(std::round(a.af1 * std::ldexp(1.0, 38)), &s.a_f1);
  if (ok) *out = s;
  return ok;
}

// The ephemeris and almanac files of the root from the scenario's navigation data.
// The saved oscillator calibration of --aiding time/drift: the "drift" file a device that
// calibrated against the scenario's clock before holds (the scenario's drift, calibrated at
// the start), so that a later run in the same root finds it as the engine would have left it.
int WriteDriftFile(const std::string& root, const TSkyScenario& s, double gpsNow) {
  if (MakeFolders(HostPath(root, "/data/qk/online")) < 0) return -1;
  const unsigned week = static_cast<unsigned>(gpsNow / 604800.0);
  const unsigned seconds = static_cast<unsigned>(gpsNow - week * 604800.0);
  std::ofstream out(HostPath(root, "/data/qk/online/drift.xml"));
  out << "<SORVANE>\n\t<CONFIG>\n\t\t<HARDWARE>\n\t\t\t<TCXO>\n\t\t\t\t<CALIBRATION>\n"
      << "\t\t\t\t\t<PROPERTY NAME = \"INITIAL-DRIFT\" VALUE = \"" << s.tcxoPpm << "\"/>\n"
      << "\t\t\t\t\t<PROPERTY NAME = \"TIME\" VALUE = \"" << week << ":" << seconds << ".000000000\"/>\n"
      << "\t\t\t\t</CALIBRATION>\n\t\t\t</TCXO>\n\t\t</HARDWARE>\n\t</CONFIG>\n</SORVANE>\n";
  return out ? 0 : -1;
}

int WriteAidingFiles(const TOptions& o, const TSkyScenario& s) {
  auto file = std::make_unique<TSkyNavFile>();
  TSkyError error{};
  if (SkyRinexNavRead(s.ephemerisPath, file.get(), &error) < 0) {
    std::fprintf(stderr, "sorvane-scenario: %s\n", error.text);
    return -1;
  }
  auto data = std::make_unique<TSkyNavData>();
  SkyNavDataBuild(file.get(), s.start, data.get());
  if (o.ephemeris) {
    auto set = std::make_unique<TQkEphemerisData>();
    *set = {};
    for (int prn = 1; prn <= kQkAidingMaxPrn; ++prn) {
      if (data->present[prn] && !s.exclude[prn] && !o.withheld[prn]) {
        EphemerisRecord(data->eph[prn], &set->records[prn]);
      }
    }
    SetEphCollCount(set.get());
    if (QkAidingEphemerisSave(set.get(), "/data/qk/online/Ephemeris.qk", 0) < 0) return -1;
  }
  if (o.almanac) {
    auto set = std::make_unique<TQkAlmanacData>();
    *set = {};
    for (int prn = 1; prn <= kQkAidingMaxPrn; ++prn) {
      if (data->alm[prn].present && AlmanacSlot(data->alm[prn], &set->slots[prn])) {
        ++set->count;
        set->week = set->slots[prn].week;
      }
    }
    set->valid = set->count > 0 ? 1 : 0;
    if (QkAidingAlmanacSaveQkBinary(set.get(), "/data/qk/online/Almanac.qk") < 0) return -1;
  }
  return 0;
}

// ---- the run -------------------------------------------------------------------------------

struct TRun {
  const TOptions* options = nullptr;
  TSimDrvSetup* sim = nullptr;
  const TSkyScenario* scenario = nullptr;
  int events = 0;
  int fixes = 0;
  int statusMatches = 0;
  bool met = false;
  double metAt = -1;
  double lastClockError = 0.0;
  double lastSeconds = 0.0;
  // the tracking summary: the fixes' horizontal errors (in fixed memory: a day's run keeps
  // its resident memory flat) and satellites used, and the first fix
  TScenarioErrors horizontal;
  double satellitesUsed = 0.0;
  double firstFixAt = -1;
  std::vector<TScenarioFault> faults;  // the run's copy of --fault, with their progress
  // --cpu: the threads' CPU time at the first tick after the first fix and at the end
  std::vector<TThreadCpu> cpuStart, cpuEnd;
  double cpuStartSeconds = -1;
  double nextResources = 0.0;  // s: the next --resources line
  // the fixes' used satellites (GSA): the latest set, the first fix's, and when each was first used
  std::vector<int> used;
  std::vector<int> firstSet;
  bool haveFirstSet = false;
  double firstUsed[33] = {};
};

// Fix rate over the seconds from the first fix on, the horizontal error's median and 95th
// percentile, and the mean of the satellites used.
void PrintTrackingSummary(const TRun& r) {
  if (!r.scenario->positionKnown) {
    const double span = r.firstFixAt < 0 ? 0.0 : std::floor(r.lastSeconds - r.firstFixAt) + 1.0;
    std::printf("tracking: fix rate %.1f %% (%d fixes over %.0f s), position unknown, satellites used %.1f\n",
                span > 0 ? 100.0 * std::min(1.0, r.fixes / span) : 0.0, r.fixes, span,
                r.fixes > 0 ? r.satellitesUsed / r.fixes : 0.0);
    return;
  }
  const double span = r.firstFixAt < 0 ? 0.0 : std::floor(r.lastSeconds - r.firstFixAt) + 1.0;
  const double rate = span > 0 ? 100.0 * std::min(1.0, r.fixes / span) : 0.0;
  std::printf("tracking: fix rate %.1f %% (%d fixes over %.0f s), horizontal median %.1f m, "
              "95th percentile %.1f m, satellites used %.1f\n",
              rate, r.fixes, span, r.horizontal.Percentile(0.5), r.horizontal.Percentile(0.95),
              r.fixes > 0 ? r.satellitesUsed / r.fixes : 0.0);
}

// The satellites that joined the fixes after the first one, with the seconds they joined.
void PrintJoined(const TRun& r) {
  std::string text;
  char item[32];
  for (int prn = 1; prn <= 32; ++prn) {
    if (r.firstUsed[prn] <= 0 ||
        std::find(r.firstSet.begin(), r.firstSet.end(), prn) != r.firstSet.end()) {
      continue;
    }
    std::snprintf(item, sizeof item, "%s%d at %.1f s", text.empty() ? "" : ", ", prn, r.firstUsed[prn]);
    text += item;
  }
  std::printf("tracking: satellites joined after the first fix: %s\n", text.empty() ? "none" : text.c_str());
}

// A GSA sentence with a fix: its used satellites; a change of the set is printed.
void HandleUsed(TRun* r, const TLine& line) {
  const std::vector<std::string> f = Fields(line.text);
  if (f.size() < 15 || f[2] == "1") return;
  std::vector<int> prns;
  for (size_t i = 3; i < 15; ++i) {
    double prn = 0;
    if (Number(f[i].c_str(), &prn) && prn >= 1 && prn <= 32) prns.push_back(static_cast<int>(prn));
  }
  if (prns.empty()) return;
  for (int prn : prns) {
    if (r->firstUsed[prn] <= 0) r->firstUsed[prn] = std::max(line.seconds, 1e-3);
  }
  if (!r->haveFirstSet) {
    r->firstSet = prns;
    r->haveFirstSet = true;
  }
  if (prns == r->used) return;
  r->used = prns;
  std::string text;
  for (int prn : prns) text += " " + std::to_string(prn);
  std::printf("%9.3f used %zu:%s\n", line.seconds, prns.size(), text.c_str());
}

// Seconds of a GPS time after the scenario's start (in parts: seconds since the GPS epoch in a
// double keep only a quarter of a microsecond).
double SinceStart(const TRun& r, const TQkAgpsTime& t) {
  const TSkyTime& start = r.scenario->start;
  return (static_cast<double>(t.week) - start.week) * 604800.0 +
         (static_cast<double>(t.seconds) - start.second) + t.nanoseconds * 1e-9 - start.fraction;
}

double EngineClockError(const TRun& r) {
  TQkAgpsTime now{};
  if (QkTimeSystemGet(&now) < 0) return NAN;
  const double elapsed = static_cast<double>(QkOsClockMonotonicNs() - SimDrvSetupStartNs(r.sim)) * 1e-9;
  return SinceStart(r, now) - elapsed;
}

// The snaps' time tags against the sky's GPS time: the calibration snapshot they are counted
// from (the latest snap start while tracking) at its counter value. NaN before it has one.
double TagError(const TRun& r, const TQkAgpsData* d) {
  const TQkHwTimePoint p = d->calibrationSnapshot;
  if (p.ticks == 0 || p.time.week == 0) return NAN;
  return SinceStart(r, p.time) - SimDrvSetupSecondsAtTicks(r.sim, p.ticks);
}

// The fine time, as a network hands it over after the ephemeris: a time that arrives while
// the engine has no ephemeris yet would be taken before the satellites it is needed for.
void SendTime(TRun* r, TQkAgpsData* d) {
  const TOptions& o = *r->options;
  TQkTimeMessage t{};
  const double gps = SimDrvSetupGpsSecondsNow(r->sim) + o.timeError;
  t.time.week = static_cast<u16>(gps / 604800.0);
  const double sow = gps - t.time.week * 604800.0;
  t.time.seconds = static_cast<u32>(sow);
  t.time.nanoseconds = static_cast<u32>((sow - t.time.seconds) * 1e9);
  t.accuracy = std::fabs(o.timeError) + 0.0005;  // s, with half a millisecond margin
  TQkCommMessageData message{kQkTimeKindWithDrift, 2, &t};
  QkApgsHandleNewTime(d, EQkMsgTime, 0, &message);
}

int BeforeStart(TQkAgpsData* d, void* user) {
  auto* r = static_cast<TRun*>(user);
  const TOptions& o = *r->options;
  QkContextRegister(kInterface, reinterpret_cast<void*>(NmeaTarget));
  gStartNs = QkOsClockMonotonicNs();
  if (o.position) {
    double lat = 0, lon = 0, h = 0, ecef[3], vel[3];
    SkyScenarioPosition(r->scenario, 0.0, &lat, &lon, &h, ecef, vel);
    lat += o.positionError / kWgs84A;  // moved north
    TQkAgpsPosition p{lat * 180.0 / kPi, lon * 180.0 / kPi, h, {}};
    QkTimeSystemGet(&p.timestamp);
    TQkCommMessageData message{1, 2, &p};
    QkApgsHandleNewPosition(d, EQkMsgPosition, 0, &message);
  }
  if (o.time) {
    // A fine time is only taken on top of a saved TCXO calibration: the run starts as a device
    // that calibrated its oscillator against the scenario's clock before.
    const double gpsNow = SimDrvSetupGpsSecondsNow(r->sim);
    d->lastCalibrationTime.week = static_cast<u16>(gpsNow / 604800.0);
    d->lastCalibrationTime.seconds =
        static_cast<u32>(gpsNow - d->lastCalibrationTime.week * 604800.0);
    d->lastCalibrationTime.nanoseconds = 0;
    d->initialDrift = static_cast<float>(r->scenario->tcxoPpm);
    d->savedDrift = d->initialDrift + d->driftOffset;
    d->activeDrift = d->savedDrift;
    d->snapRequest.tcxoDrift = d->savedDrift;
    d->driftValid = 1;
    d->driftOutOfDate = 0;
    if (!o.ephemeris && o.timeMessage) SendTime(r, d);
    if (o.ephemeris && o.timeMessage) {
      gTimeHandOverData = d;
      gTimeHandOverRun.store(r);
    }
  }
  return 0;
}

// Seconds from the scenario's start at which a fix was taken: its GGA time of day (UTC, turned
// into GPS time with the engine's own GPS-UTC difference) on the day of its arrival; the
// arrival when the time field is malformed. A moving receiver is half a second further on
// when the sentence arrives.
double FixSeconds(const TRun& r, const std::string& utc, double arrival) {
  double hhmmss = 0;
  if (utc.size() < 6 || !Number(utc.c_str(), &hhmmss)) return arrival;
  const double hours = std::floor(hhmmss / 10000.0);
  const double minutes = std::floor((hhmmss - hours * 10000.0) / 100.0);
  const double utcOfDay = hours * 3600.0 + minutes * 60.0 + (hhmmss - hours * 10000.0 - minutes * 100.0);
  TQkUtcGpsTime leap{};
  const double gpsMinusUtc = QkTimeUtcGpsGet(&leap) >= 0 ? leap.gpsMinusUtc : QKAGPS_DEFAULT_UTC_GPS_TIME_DIFF;
  const double start = r.scenario->start.week * 604800.0 + SkyTimeSecondsOfWeek(r.scenario->start);
  const double arrivalGps = start + arrival;
  double late = std::fmod(std::fmod(arrivalGps, 86400.0) - (utcOfDay + gpsMinusUtc), 86400.0);
  if (late < -43200.0) late += 86400.0;
  if (late >= 43200.0) late -= 86400.0;
  return arrival - late;
}

void HandleLine(TRun* r, TQkAgpsData* d, const TLine& line) {
  const TOptions& o = *r->options;
  if (o.nmea) std::printf("%s\n", line.text.c_str());
  if (line.text.rfind("$PQKDS,", 0) == 0) {
    const std::string text = line.text.substr(7, line.text.find('*') - 7);
    ++r->events;
    std::printf("%9.3f status %s\n", line.seconds, text.c_str());
    if (o.until == "status" && text.rfind(o.untilText, 0) == 0 && ++r->statusMatches >= o.untilCount &&
        !r->met) {
      r->met = true;
      r->metAt = line.seconds;
    }
    return;
  }
  if (line.text.rfind("$GPGSA,", 0) == 0) {
    HandleUsed(r, line);
    return;
  }
  if (line.text.rfind("$GPGGA,", 0) != 0) return;
  const std::vector<std::string> f = Fields(line.text);
  double lat = 0, lon = 0, h = 0;
  if (f.size() < 10 || f[6].empty() || f[6] == "0" || !Angle(f[2], f[3], 2, &lat) ||
      !Angle(f[4], f[5], 3, &lon) || !Number(f[9].c_str(), &h)) {
    return;
  }
  ++r->events;
  ++r->fixes;
  double used = 0;
  if (Number(f[7].c_str(), &used)) r->satellitesUsed += used;
  if (r->firstFixAt < 0) r->firstFixAt = line.seconds;
  if (!r->scenario->positionKnown) {
    // A recording without its position: the fix itself (degrees, metres).
    std::printf("%9.3f fix latitude %.7f longitude %.7f height %.1f m clock %+.6f s drift %.4f ppm\n",
                line.seconds, lat * 180.0 / kPi, lon * 180.0 / kPi, h, EngineClockError(*r), d->driftEstimate);
  } else {
    double tLat = 0, tLon = 0, tH = 0, ecef[3], vel[3];
    const double fixAt = FixSeconds(*r, f[1], line.seconds);
    SkyScenarioPosition(r->scenario, fixAt, &tLat, &tLon, &tH, ecef, vel);
    double horizontal = 0, vertical = 0;
    Errors(lat, lon, h, tLat, tLon, tH, &horizontal, &vertical);
    r->horizontal.Add(horizontal);
    char known[48] = "";
    if (r->scenario->tcxoKnown) std::snprintf(known, sizeof known, " (scenario %.4f ppm)", r->scenario->tcxoPpm);
    std::printf("%9.3f fix horizontal %.1f m vertical %.1f m clock %+.9f s drift %.4f ppm%s at %.3f tags %+.9f s\n",
                line.seconds, horizontal, vertical, EngineClockError(*r), d->driftEstimate, known, fixAt,
                TagError(*r, d));
  }
  if (o.until == "fix" && !r->met) {
    r->met = true;
    r->metAt = line.seconds;
  }
}

int Tick(TQkAgpsData* d, void* user) {
  const TScenarioToolCpu own;
  auto* r = static_cast<TRun*>(user);
  std::vector<TLine> lines;
  {
    std::lock_guard<std::mutex> hold(gLinesLock);
    lines.swap(gLines);
  }
  for (const TLine& line : lines) HandleLine(r, d, line);
  std::fflush(stdout);
  r->lastSeconds = static_cast<double>(QkOsClockMonotonicNs() - gStartNs) * 1e-9;
  ScenarioAllocProbeTick(r->lastSeconds);
  ScenarioFaultsApply(&r->faults, r->lastSeconds);
  r->lastClockError = EngineClockError(*r);
  const bool end = r->met || r->lastSeconds >= r->options->seconds;
  if (r->options->resourcesEvery > 0 && (r->lastSeconds >= r->nextResources || end)) {
    TScenarioResources resources;
    ScenarioResourcesRead(r->options->root, &resources);
    ScenarioResourcesPrint(r->lastSeconds, resources);
    while (r->nextResources <= r->lastSeconds) r->nextResources += r->options->resourcesEvery;
  }
  if (r->options->cpu && r->firstFixAt >= 0 && r->cpuStartSeconds < 0) {
    r->cpuStart = ScenarioThreadCpu();
    r->cpuStartSeconds = r->lastSeconds;
  } else if (r->options->cpu && end && r->cpuStartSeconds >= 0) {
    r->cpuEnd = ScenarioThreadCpu();
  }
  return end ? 1 : 0;
}

// The bundled configuration with its NMEA protocol on this tool's interface.
int WriteConfiguration(const std::string& root) {
  const std::string target = HostPath(root, "/system/etc/SorvaneEngine.xml");
  if (std::filesystem::exists(target)) return 0;
  std::ifstream in(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml");
  if (!in) return -1;
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  const auto swap = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  swap("<INTERFACE NAME=\"STDOUT\" TYPE=\"STDIO\"/>",
       std::string("<INTERFACE NAME=\"") + kInterface + "\" TYPE=\"CALLBACK\"/>");
  swap("INTERFACE=\"STDOUT\"", std::string("INTERFACE=\"") + kInterface + "\"");
  if (MakeFolders(HostPath(root, "/system/etc")) < 0) return -1;
  std::ofstream out(target);
  out << text;
  return out ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The tracking navigation alone on generated measurements.
  if (argc > 1 && std::string(argv[1]) == "--measurements")
    return ScenarioMeasurementsMain(argc - 1, argv + 1);
  // The time-to-first-fix table: runs of this tool in child processes.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ttff") return TtffTableMain(argc, argv);
  }
  TOptions o;
  if (const int bad = ParseArguments(argc, argv, &o); bad != 0) return bad;

  bool temporary = false;
  if (o.root.empty()) {
    char folder[] = "/tmp/sorvane-scenario-XXXXXX";
    if (mkdtemp(folder) == nullptr) return Usage("cannot make a temporary root");
    o.root = folder;
    temporary = true;
  } else {
    std::error_code ignored;
    o.root = std::filesystem::absolute(o.root, ignored).string();
    if (MakeFolders(o.root) < 0) return Usage("cannot make the root folder");
  }
  const auto cleanup = [&] {
    std::error_code ignored;
    if (temporary) std::filesystem::remove_all(o.root, ignored);
  };
  QkOsPathRootSet(o.root.c_str());
  setenv("SORVANE_DRIVER", "sim", 1);

  if (o.realTime) {
    QkOsClockUseHost();
  } else {
    QkOsClockUseVirtual();
    QkOsClockThreadRegister("scenario");
  }

  TSimDrvSetup* sim = nullptr;
  TSkyError error{};
  if (SimDrvSetupScenario(o.scenario.c_str(), !o.realTime, &sim, &error) < 0) {
    std::fprintf(stderr, "sorvane-scenario: %s\n", error.text);
    cleanup();
    return 2;
  }
  SimDrvSetupSetRealtime(sim, QKAGPS_DEFAULT_UTC_GPS_TIME_DIFF, o.clockError);
  const TSkyScenario* scenario = SimDrvSetupScenarioOf(sim);

  int rc = WriteConfiguration(o.root);
  // Aiding from a recording's scenario needs what it names.
  if (rc >= 0 && o.position && !scenario->positionKnown) {
    std::fprintf(stderr, "sorvane-scenario: --aiding position: the scenario gives no position\n");
    rc = -1;
  }
  if (rc >= 0 && (o.ephemeris || o.almanac) && scenario->ephemerisPath[0] == '\0') {
    std::fprintf(stderr, "sorvane-scenario: --aiding ephemeris/almanac: the scenario names no ephemeris\n");
    rc = -1;
  }
  if (rc < 0) std::fprintf(stderr, "sorvane-scenario: cannot write the configuration\n");
  if (rc >= 0 && (o.ephemeris || o.almanac)) {
    MakeFolders(HostPath(o.root, "/data/qk/online"));
    rc = WriteAidingFiles(o, *scenario);
    if (rc < 0) std::fprintf(stderr, "sorvane-scenario: cannot write the aiding files\n");
  }
  if (rc >= 0 && o.time) {
    rc = WriteDriftFile(o.root, *scenario, SimDrvSetupGpsSecondsNow(sim));
    if (rc < 0) std::fprintf(stderr, "sorvane-scenario: cannot write the drift file\n");
  }
  if (rc < 0) {
    SimDrvSetupDestroy(&sim);
    cleanup();
    return 2;
  }

  QkApiGpsSetProtocolsRegistration(QkProtocolsRegister);
  QkColdStartModesInstall();
  QkTrackModesInstall();
  QkDaemonInstallSignals();

  TRun run;
  run.options = &o;
  run.sim = sim;
  run.scenario = scenario;
  run.faults = o.faults;
  TQkDaemonHooks hooks{};
  hooks.beforeStart = BeforeStart;
  hooks.tick = Tick;
  hooks.user = &run;
  hooks.tickUs = kTickUs;
  const int code = QkDaemonRun(&hooks);
  gTimeHandOverRun.store(nullptr);
  const bool met = o.until.empty() || run.met;
  char until[64] = "none";
  if (!o.until.empty()) {
    if (run.met) {
      std::snprintf(until, sizeof until, "met at %.3f s", run.metAt);
    } else {
      std::snprintf(until, sizeof until, "not met");
    }
  }
  std::printf("summary: %.1f s, %d events, %d fixes, engine clock error %+.6f s, daemon exit %d, "
              "until %s\n",
              run.lastSeconds, run.events, run.fixes, run.lastClockError, code, until);
  PrintTrackingSummary(run);
  PrintJoined(run);
  if (o.cpu) {
    ScenarioCpuReport(run.cpuStart, run.cpuEnd, run.cpuEnd.empty() ? 0.0 : run.lastSeconds - run.cpuStartSeconds,
                      kTrackingCpuTarget);
  }
  std::fflush(stdout);

  SimDrvSetupDestroy(&sim);
  if (!o.realTime) QkOsClockThreadUnregister();
  cleanup();
  return met && code == 0 ? 0 : 1;
}
