// The engine's door to its property tree: set and get by path, configuration text and files,
// and the tag tables of the configuration files.
#include <cstdio>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"

const TQkPropertyRow gSorvane[] = {
    QK_BRANCH("CONFIG", gSorvaneConfig),     QK_BRANCH("SYSTEM", gSorvaneSystem),
    QK_BRANCH("AIDING", gSorvaneAiding),     QK_BRANCH("RUN-TIME", gSorvaneRunTime),
    QK_BRANCH("HARDWARE", gSorvaneHardware), QK_ROW_END};

namespace {

extern const TQkPropertyRow gLastPositionRows[];
const TQkPropertyRow gLastPositionRows[] = {QK_ROW_END};

// The context of a path: the hardware object for the HARDWARE section.
void* PathContext(TQkAgpsData* data, const char* path) {
  constexpr char kHardware[] = "HARDWARE";
  size_t n = sizeof(kHardware) - 1;
  if (std::strncmp(path, kHardware, n) == 0 && (path[n] == '/' || path[n] == '\0')) {
    return data->hardware;
  }
  return data;
}

}  // namespace

const TQkXmlTag gAgpsXmlTopTagsMainConfig[] = {
    {"CONFIG", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject, nullptr, gSorvaneConfig},
    {"COMM", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject, gCommMgrXmlTags, nullptr},
    {"HARDWARE", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject, nullptr,
     gSorvaneHardware},
    {"SYSTEM", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject, nullptr, gSorvaneSystem},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const TQkXmlTag gAgpsXmlRootTagMainConfig[] = {
    {"SORVANE", QkXmlDefaultWriter, QkXmlDefaultReader, QkAgpsXmlRootObject,
     gAgpsXmlTopTagsMainConfig, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const TQkXmlTag gAgpsXmlTopTagsLastPosition[] = {
    {"LAST-POSITION", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject, nullptr,
     gLastPositionRows},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const TQkXmlTag gAgpsXmlRootTagLastPosition[] = {
    {"SORVANE", QkXmlDefaultWriter, QkXmlDefaultReader, QkXmlDefaultObject,
     gAgpsXmlTopTagsLastPosition, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

int QkAgpsXmlRootObject(void** context, const char* elementName) {
  if (context == nullptr || *context == nullptr || elementName == nullptr) return EQkOk;
  TQkAgpsData* data = static_cast<TQkAgpsData*>(*context);
  if (std::strcmp(elementName, "COMM") == 0) *context = data->commMgr;
  if (std::strcmp(elementName, "HARDWARE") == 0) *context = data->hardware;
  return EQkOk;
}

int QkApiGpsPropertySet(TQkAgpsData* data, const char* path, const TQkVariant* value) {
  if (data == nullptr || path == nullptr) return EQkInvalidArgument;
  int result = QkPropertySet(gSorvane, path, value, PathContext(data, path));
  if (result < 0) {
    if (result == EQkReadOnlyProperty) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "QkAgpsSetProperty", "aOf,%s", path);
    }
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkAgpsSetProperty", "aOe,%s,%d,%s", path,
                          result, QkErrorGetText(result));
  }
  return result;
}

int QkApiGpsPropertyGet(TQkAgpsData* data, const char* path, TQkVariant* out) {
  if (data == nullptr || path == nullptr) return EQkInvalidArgument;
  int result = QkPropertyGet(gSorvane, path, out, PathContext(data, path));
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkAgpsSetProperty", "aOd,%s,%d,%s", path,
                          result, QkErrorGetText(result));
  }
  return result;
}

int QkApiGpsPropertySetXML(TQkAgpsData* data, const char* text, u32 length) {
  if (data == nullptr || text == nullptr) return EQkInvalidArgument;
  if (length == 0) return EQkDataNotValid;
  char* copy = nullptr;
  int result = QkMemoryAllocate(&copy, length + 1, "property", "data");
  if (result < 0 || copy == nullptr) return EQkNoMemory;
  size_t n = strnlen(text, length);  // a terminator inside the length ends the text
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  result = QkXmlParseText(copy, gAgpsXmlRootTagMainConfig, data);
  QkMemoryFree(&copy);
  return result;
}

namespace {

// "<data folder><name>" into path: false when it does not fit.
bool DataPath(const TQkAgpsData* data, const char* name, const char* extension, char* path,
              u32 size) {
  const int n = std::snprintf(path, size, "%s%s%s", data->dataFolder, name, extension);
  return n >= 0 && static_cast<u32>(n) < size;
}

// The main configuration file and its backup (kQkAgpsPathSize bytes each).
bool ConfigPaths(const TQkAgpsData* data, char* mainPath, char* savePath) {
  return DataPath(data, data->mainConfigFileName, "", mainPath, kQkAgpsPathSize) &&
         DataPath(data, data->saveFileName, "", savePath, kQkAgpsPathSize);
}

struct TBackupPaths {
  char mainPath[kQkAgpsPathSize];
  char savePath[kQkAgpsPathSize];
};

// The save's step before the rename: the main file as it is now becomes the backup. A failed
// copy is logged and the save goes on.
int CopyToBackup(void* argument) {
  const auto* paths = static_cast<const TBackupPaths*>(argument);
  if (QkFileIsExists(paths->mainPath) != 1) return EQkOk;
  const int copied = QkFileCopy(paths->mainPath, paths->savePath);
  if (copied < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkAgpsPropertiesSave", "aPx,%s,%d",
                          paths->savePath, copied);
  }
  return EQkOk;
}

}  // namespace

int LoadConfigFile(TQkAgpsData* data, const char* name) {
  if (data == nullptr || name == nullptr) return EQkInvalidArgument;
  char path[kQkAgpsPathSize];
  if (!DataPath(data, name, ".xml", path, sizeof(path))) return EQkInvalidArgument;
  int result = QkXmlRead(path, gAgpsXmlRootTagMainConfig, data);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "LoadConfigFile", "aPu,%s", path);
  }
  return result;
}

int QkAgpsLoadConfigurationFile(TQkAgpsData* data, const char* path) {
  QkXmlRead(path, gAgpsXmlRootTagMainConfig, data);
  return EQkOk;
}

int QkAgpsPropertiesLoad(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  char mainPath[kQkAgpsPathSize];
  char savePath[kQkAgpsPathSize];
  if (!ConfigPaths(data, mainPath, savePath)) return EQkInvalidArgument;
  int parsed = EQkOk;
  int result = QkXmlReadParsed(mainPath, gAgpsXmlRootTagMainConfig, data, &parsed);
  if (result >= 0 && parsed >= 0) return EQkOk;
  // The main file is missing, unreadable or does not parse: the backup made before the last
  // save holds the settings before it. Read over what the main file set, so its values win.
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkAgpsPropertiesLoad", "aPv,%s,%d,%d",
                        mainPath, result, parsed);
  int backupParsed = EQkOk;
  const int backup = QkXmlReadParsed(savePath, gAgpsXmlRootTagMainConfig, data, &backupParsed);
  if (backup >= 0 && backupParsed >= 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsPropertiesLoad", "aPw,%s", savePath);
    return EQkOk;
  }
  return result < 0 ? result : parsed;
}

int QkAgpsPropertiesSave(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TBackupPaths paths{};
  if (!ConfigPaths(data, paths.mainPath, paths.savePath)) return EQkInvalidArgument;
  // The main file is never missing: the new text replaces it in one rename once it is whole
  // on the disk. The backup copy of the file it replaces is made only then, so a save that
  // cannot be written leaves the backup as it was (it may be the only good copy when the
  // main file is damaged).
  return QkXmlWriteBeforeReplace(paths.mainPath, gAgpsXmlRootTagMainConfig, data, CopyToBackup,
                                 &paths);
}
