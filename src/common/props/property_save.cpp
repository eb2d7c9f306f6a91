// The atomic save of a property dump: the text goes to a temporary file that replaces the
// old one only when it was written whole.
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
  char temporary[260];
  int n = std::snprintf(temporary, sizeof(temporary), "%s.tmp", filePath);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(temporary)) return EQkInvalidArgument;

  char* text = nullptr;
  int result = QkMemoryAllocate(&text, bufferSize, "PropertySave", "temp");
  u32 length = 0;
  if (result >= 0) result = QkPropertySerialize(root, path, 0, text, bufferSize, &length, context);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, 0, "QkPropertySave", "alc");
    if (text != nullptr) QkMemoryFree(&text);
    return result;
  }
  if (skipWrite) {
    QkMemoryFree(&text);
    return result;
  }

  FILE* file = nullptr;
  int opened = QkFileOpen(temporary, &file, kQkFileTypeText, kQkFileAccessWrite);
  if (opened < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, 0, "QkPropertySave", "alb,%s", filePath);
    QkMemoryFree(&text);
    return opened;
  }
  bool failed = false;
  if (QkFileWrite(text, 1, length, file) != length) {
    qkxlog_with_arguments(QKLOG_ERROR, 0, "QkPropertySave", "ala,%s", filePath);
    failed = true;
  }
  if (QkFileFlush(file) < 0) failed = true;
  if (QkFileClose(&file) < 0) failed = true;
  QkMemoryFree(&text);
  if (failed) {
    QkFileDelete(temporary);
    return EQkGeneralError;
  }
  result = QkFileRename(temporary, filePath);
  if (result < 0) QkFileDelete(temporary);
  return result;
}
