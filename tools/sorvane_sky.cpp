// sorvane-sky: writes a scenario's simulated GPS L1 C/A signal to a file and prints the
// truth table at the start.
//
//   sorvane-sky SCENARIO.xml [--from R] [--seconds S] [--format float|iq8|bit1|bit2] [--out FILE]
//               [--playback PLAY.xml]
//
// The span starts R seconds of receiver time after the scenario start (default 0) and lasts
// S seconds (default 1); the truth table is that of its first sample. Without --out only the
// truth table is printed. A regular file (or a new one) is written under a temporary name,
// synced and renamed over FILE when complete, so it is never left half-written; a FILE that
// exists and is not a regular file (a device such as /dev/null, a pipe, a symbolic link) is
// written in place and never replaced. A FILE in a folder that does not exist is refused.
// --playback (with --out in format iq8) also writes a scenario that plays the recording back
// in place of the sky: the file, the GPS time of its first sample, the receiver position (a
// fixed receiver only: a track's times would not follow --from) and the TCXO error, and the
// ephemeris for aiding; written the same way. --help prints the usage on stdout. Exit code 0 on success or --help, 2 for a bad command
// line (usage on stderr) or a bad scenario or ephemeris, 3 when the output cannot be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"

namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

constexpr char kUsage[] =
    "usage: sorvane-sky SCENARIO.xml [--from R] [--seconds S] [--format float|iq8|bit1|bit2] "
    "[--out FILE] [--playback PLAY.xml]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "sorvane-sky: %s\n%s", why, kUsage);
  return 2;
}

// The folder part of path ("." without one).
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Syncs the folder so a rename inside it survives a power loss.
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void PrintTruth(const TSkyTruth& t) {
  std::printf("truth at receiver time %.6f s: GPS week %d, %.9f s of week\n", t.receiverTime,
              t.gpsTime.week, t.gpsTime.second + t.gpsTime.fraction);
  std::printf("receiver: lat %.7f lon %.7f height %.3f m, ECEF %.3f %.3f %.3f m\n",
              t.lat * kRadToDeg, t.lon * kRadToDeg, t.height, t.pos[0], t.pos[1], t.pos[2]);
  std::printf("receiver clock: bias %.9f s, drift %.3e s/s\n", t.clockBias, t.clockDrift);
  std::printf("PRN vis   elev    azim  C/N0  code(chips)  doppler(Hz)  tow(s)          bitphase(ms) "
              "pseudorange(m)\n");
  for (int i = 0; i < t.count; ++i) {
    const TSkySatTruth& s = t.sat[i];
    std::printf("%3d  %c  %6.2f  %6.2f  %4.1f  %11.4f  %11.3f  %14.7f  %7.4f  %15.3f\n", s.prn,
                s.visible ? 'y' : 'n', s.elevation * kRadToDeg, s.azimuth * kRadToDeg, s.cn0,
                s.codePhase, s.doppler, s.tow, s.bitPhase * 1e3, s.pseudorange);
  }
}

int WriteSignal(TSky* sky, s64 first, double seconds, int format, const char* path) {
  const std::string folder = FolderOf(path);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "sorvane-sky: %s: no such folder\n", folder.c_str());
    return 3;
  }
  // Only a regular file is replaced; anything else that exists is written in place.
  struct stat target {};
  const bool inPlace = ::lstat(path, &target) == 0 && !S_ISREG(target.st_mode);
  char temporary[4096];
  if (std::snprintf(temporary, sizeof(temporary), "%s.tmp", path) >= static_cast<int>(sizeof(temporary))) {
    std::fprintf(stderr, "sorvane-sky: output name too long\n");
    return 3;
  }
  const char* writing = inPlace ? path : temporary;
  std::FILE* f = std::fopen(writing, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "sorvane-sky: %s: %s\n", writing, std::strerror(errno));
    return 3;
  }
  const u32 chunk = 1024 * 100;  // 100 ms
  std::vector<float> iq(2 * chunk);
  std::vector<u8> bytes(8 * chunk);
  const s64 total = static_cast<s64>(std::llround(seconds * 1.024e6));
  bool ok = true;
  for (s64 k = 0; ok && k < total; k += chunk) {
    const u32 n = static_cast<u32>(std::min<s64>(chunk, total - k)) & ~3u;  // whole bytes
    if (n == 0) break;
    SkyRender(sky, first + k, n, iq.data());
    const s64 size = SkyFormatWrite(format, iq.data(), n, kSky2BitThreshold, bytes.data());
    ok = size >= 0 && std::fwrite(bytes.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  }
  ok = ok && std::fflush(f) == 0;
  // A device or a pipe may not sync; a regular file must reach the disk before the rename.
  if (ok && !inPlace) ok = ::fsync(::fileno(f)) == 0;
  ok = (std::fclose(f) == 0) && ok;
  if (inPlace) {
    if (ok) return 0;
    std::fprintf(stderr, "sorvane-sky: cannot write %s: %s\n", path, std::strerror(errno));
    return 3;
  }
  if (!ok || std::rename(temporary, path) != 0) {
    std::fprintf(stderr, "sorvane-sky: cannot write %s: %s\n", path, std::strerror(errno));
    std::remove(temporary);
    return 3;
  }
  SyncFolder(folder);
  return 0;
}

// The playback scenario of the recording at recording, whose first sample is truth's instant.
int WritePlayback(TSky* sky, const TSkyTruth& truth, const char* recording, const char* path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::absolute(path, ec);
  const fs::path file = fs::absolute(recording, ec);
  // Beside the scenario by its name, elsewhere by its absolute path.
  const std::string named = file.parent_path() == target.parent_path() ? file.filename().string() : file.string();
  const TSkyScenario* s = SkyScenarioOf(sky);
  const TSkyTime at = truth.gpsTime;
  std::string text = "<!-- Playback of " + named + ", written by sorvane-sky from " + s->path + ". -->\n<scenario>\n";
  char line[1024];
  std::snprintf(line, sizeof line, "  <recording file=\"%s\" week=\"%d\" seconds=\"%.9f\"/>\n", named.c_str(),
                at.week, at.second + at.fraction);
  text += line;
  if (!s->hasTrack) {
    std::snprintf(line, sizeof line, "  <receiver latitude=\"%.9f\" longitude=\"%.9f\" height=\"%.3f\"/>\n",
                  s->lat * kRadToDeg, s->lon * kRadToDeg, s->height);
    text += line;
  }
  std::snprintf(line, sizeof line, "  <clock drift-ppm=\"%.6f\"/>\n", s->tcxoPpm);
  text += line;
  if (s->ephemerisPath[0] != '\0') {
    text += "  <ephemeris file=\"" + fs::absolute(s->ephemerisPath, ec).lexically_normal().string() + "\"/>\n";
  }
  text += "</scenario>\n";
  const std::string temporary = target.string() + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr) {
    ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok || std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "sorvane-sky: cannot write %s: %s\n", path, std::strerror(errno));
    std::remove(temporary.c_str());
    return 3;
  }
  SyncFolder(target.parent_path().string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario = nullptr;
  const char* out = nullptr;
  const char* playback = nullptr;
  double seconds = 1.0;
  double from = 0.0;
  int format = ESkyFormatIq8;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(a, "--seconds") == 0 && hasValue) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 0.0) || seconds > 86400.0) return Usage("--seconds takes 0..86400");
    } else if (std::strcmp(a, "--from") == 0 && hasValue) {
      char* end = nullptr;
      from = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(from >= 0.0) || from > 604800.0) return Usage("--from takes 0..604800");
    } else if (std::strcmp(a, "--format") == 0 && hasValue) {
      format = SkyFormatFromName(argv[++i]);
      if (format < 0) return Usage("unknown format");
    } else if (std::strcmp(a, "--out") == 0 && hasValue) {
      out = argv[++i];
    } else if (std::strcmp(a, "--playback") == 0 && hasValue) {
      playback = argv[++i];
    } else if (a[0] == '-' || scenario != nullptr) {
      return Usage("unknown or incomplete argument");
    } else {
      scenario = a;
    }
  }
  if (scenario == nullptr) return Usage("no scenario");
  if (playback != nullptr && (out == nullptr || format != ESkyFormatIq8))
    return Usage("--playback needs --out in format iq8");
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(scenario, &sky, &error) < 0) {
    std::fprintf(stderr, "sorvane-sky: %s\n", error.text);
    return 2;
  }
  const s64 first = static_cast<s64>(std::llround(from * 1.024e6));
  TSkyTruth truth{};
  SkyTruthAt(sky, static_cast<double>(first) / 1.024e6, &truth);
  PrintTruth(truth);
  int rc = 0;
  if (out != nullptr) rc = WriteSignal(sky, first, seconds, format, out);
  if (rc == 0 && playback != nullptr) {
    if (SkyScenarioOf(sky)->hasTrack)
      std::fprintf(stderr, "sorvane-sky: a moving receiver: the playback scenario gives no position\n");
    rc = WritePlayback(sky, truth, out, playback);
  }
  SkyDestroy(&sky);
  return rc;
}
