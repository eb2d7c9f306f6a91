// The durable save of a property dump: the text goes to a temporary file that replaces the
// old one only when it was written, synced and closed whole.
#include <cstdio>

#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/props/property.h"
#include "common/result_codes.h"

int QkPropertySave(const TQkPropertyRow* root, const char* path, u32 skipWrite,
                   const char* filePath, u32 bufferSize, void* context) {
  if (root == nullptr || path == nullptr || filePath == nullptr || context == nullptr) {
    return EQkInvalidArgument;
  }
  char* text = nullptr;
  int result = QkMemoryAllocate(&text, bufferSize, "PropertySave", "temp");
  u32 length = 0;
  if (result >= 0) result = QkPropertySerialize(root, path, 0, text, bufferSize, &length, context);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkPropertySave", "alc");
    if (text != nullptr) QkMemoryFree(&text);
    return result;
  }
  if (skipWrite) {
    QkMemoryFree(&text);
    return result;
  }

  TQkFileSave save{};
  int opened = QkFileSaveBegin(&save, filePath, kQkFileTypeText);
  if (opened < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkPropertySave", "alb,%s", filePath);
    QkMemoryFree(&text);
    return QkFileSaveFinish(&save, opened);
  }
  result = EQkOk;
  if (QkFileWrite(text, 1, length, save.file) != length) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkPropertySave", "ala,%s", filePath);
    result = EQkGeneralError;
  }
  QkMemoryFree(&text);
  // The temporary file replaces the old one only when written, synced and closed whole.
  return QkFileSaveFinish(&save, result);
}
