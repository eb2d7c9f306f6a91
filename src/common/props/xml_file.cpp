// Configuration files: reading a whole file into a writable copy for the parser, the file
// name of a configuration, and the writer side of the dialect.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/props/xml.h"
#include "common/result_codes.h"

namespace {

int WriteText(FILE* file, const char* text) {
  u32 length = static_cast<u32>(std::strlen(text));
  return QkFileWrite(text, 1, length, file) == length ? EQkOk : EQkGeneralError;
}

// Writes the pieces in order; the first failure is kept.
int WritePieces(FILE* file, std::initializer_list<const char*> pieces) {
  int result = EQkOk;
  for (const char* piece : pieces) {
    if (result == EQkOk) result = WriteText(file, piece);
  }
  return result;
}

}  // namespace

int QkXmlReadParsed(const char* filePath, const TQkXmlTag* rootTags, void* context,
                    int* parseResult) {
  if (parseResult != nullptr) *parseResult = EQkOk;
  if (filePath == nullptr || rootTags == nullptr) return EQkInvalidArgument;
  u32 size = 0;
  int result = QkFileSize(filePath, &size);
  if (result < 0) return result;
  // Refused before allocating: configuration files are small, and size + 2 must not wrap.
  if (size > kQkXmlMaxFileSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlRead", "amS,%s,%u", filePath, size);
    return EQkInvalidData;
  }
  char* text = nullptr;
  if (QkMemoryAllocate(&text, size + 2, "XmlParser", "buffer") < 0) return EQkNoMemory;
  FILE* file = nullptr;
  result = QkFileOpen(filePath, &file, kQkFileTypeBinary, kQkFileAccessRead);
  if (result < 0) {
    QkMemoryFree(&text);
    return result;
  }
  u32 got = size > 0 ? QkFileRead(text, 1, size, file) : 0;
  // A file past 4 GiB reports only the low 32 bits of its size: more data behind that size
  // means the size was not the whole file.
  char extra = 0;
  bool longer = got == size && QkFileRead(&extra, 1, 1, file) == 1;
  const bool failed = std::ferror(file) != 0;
  QkFileClose(&file);
  if (longer) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlRead", "amS,%s,%u", filePath, size);
    QkMemoryFree(&text);
    return EQkInvalidData;
  }
  // Less than the size (a folder named like the file, a file cut while it was read, a read
  // error) is no configuration: nothing of it is applied, so the settings stay as they are.
  if (got != size || failed) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlRead", "amR,%s,%u,%u", filePath, got, size);
    QkMemoryFree(&text);
    return EQkFileRead;
  }
  text[got] = '\0';
  text[got + 1] = '\0';
  const int parsed = QkXmlParseText(text, rootTags, context);
  if (parsed < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlRead", "amQ,%s", filePath);
  QkMemoryFree(&text);
  if (parseResult != nullptr) *parseResult = parsed;
  return EQkOk;
}

int QkXmlRead(const char* filePath, const TQkXmlTag* rootTags, void* context) {
  return QkXmlReadParsed(filePath, rootTags, context, nullptr);
}

int QkConfigureFromXML(void* context, const char* folder, const char* name,
                       const TQkXmlTag* rootTags) {
  if (name == nullptr || rootTags == nullptr) return EQkInvalidArgument;
  char fileName[kQkFilePathMax];
  int n = folder != nullptr
              ? std::snprintf(fileName, sizeof(fileName), "%s%s.%s", folder, name, "xml")
              : std::snprintf(fileName, sizeof(fileName), "%s.%s", name, "xml");
  // A cut name would read some other file.
  if (n < 0 || static_cast<u32>(n) >= sizeof(fileName)) return EQkInvalidArgument;
  if (!QkFileIsExists(fileName)) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleUtil, "QkConfigureFromXML", "d18,%s", fileName);
    return EQkFileNotFound;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, "QkConfigureFromXML", "d17,%s", fileName);
  return QkXmlRead(fileName, rootTags, context);
}

int QkConfigure(void* context, const char* folder, const char* name, const TQkXmlTag* rootTags) {
  return QkConfigureFromXML(context, folder, name, rootTags);
}

int QkXmlIndent(FILE* file, u32 depth) {
  if (file == nullptr) return EQkInvalidArgument;
  for (u32 i = 0; i < depth; ++i) {
    if (QkFileWrite("\t", 1, 1, file) != 1) return EQkGeneralError;
  }
  return EQkOk;
}

int QkXmlWriteProperties(FILE* file, const TQkPropertyRow* table, u32 depth, void* context) {
  if (file == nullptr || table == nullptr) return EQkInvalidArgument;
  int result = EQkOk;
  for (const TQkPropertyRow* row = table; row->name != nullptr && result == EQkOk; ++row) {
    if (row->subTable != nullptr) {
      result = QkXmlIndent(file, depth);
      if (result == EQkOk) result = WritePieces(file, {"<", row->name, ">\n"});
      if (result == EQkOk) result = QkXmlWriteProperties(file, row->subTable, depth + 1, context);
      if (result == EQkOk) result = QkXmlIndent(file, depth);
      if (result == EQkOk) result = WritePieces(file, {"</", row->name, ">\n"});
      continue;
    }
    char buffer[512];
    const char* text = nullptr;
    u32 kind = 0;
    if (QkPropertyRowValueText(row, context, buffer, sizeof(buffer), &text, &kind) < 0) continue;
    if (kind == EQkVariantGpsTime) text = "";
    result = QkXmlIndent(file, depth);
    if (result == EQkOk) {
      result = WritePieces(file, {"<PROPERTY NAME=\"", row->name, "\" VALUE=\"", text, "\"/>\n"});
    }
  }
  return result;
}

int QkXmlDefaultWriter(const TQkXmlTag* tag, FILE* file, u32 depth, void** context) {
  if (tag == nullptr || file == nullptr || context == nullptr) return EQkInvalidArgument;
  int result = QkXmlIndent(file, depth);
  if (tag->childTags == nullptr && tag->properties == nullptr) {
    return result == EQkOk ? WritePieces(file, {"<", tag->name, "/>\n"}) : result;
  }
  if (result == EQkOk) result = WritePieces(file, {"<", tag->name, ">\n"});
  if (result == EQkOk && tag->properties != nullptr) {
    result = QkXmlWriteProperties(file, tag->properties, depth + 1, *context);
  }
  for (const TQkXmlTag* child = tag->childTags;
       result == EQkOk && child != nullptr && child->name != nullptr; ++child) {
    void* childContext = *context;
    if (tag->object != nullptr) tag->object(&childContext, child->name);
    if (child->writer != nullptr) result = child->writer(child, file, depth + 1, &childContext);
  }
  if (result == EQkOk) result = QkXmlIndent(file, depth);
  if (result == EQkOk) result = WritePieces(file, {"</", tag->name, ">\n"});
  return result;
}

int QkXmlWrite(const char* filePath, const TQkXmlTag* rootTags, void* context) {
  return QkXmlWriteBeforeReplace(filePath, rootTags, context, nullptr, nullptr);
}

int QkXmlWriteBeforeReplace(const char* filePath, const TQkXmlTag* rootTags, void* context,
                            TQkXmlBeforeReplace step, void* argument) {
  if (filePath == nullptr || rootTags == nullptr) return EQkInvalidArgument;
  TQkFileSave save{};
  int result = QkFileSaveBegin(&save, filePath, kQkFileTypeText);
  if (result < 0) return QkFileSaveFinish(&save, result);
  void* rootContext = context;
  result = rootTags->writer != nullptr ? rootTags->writer(rootTags, save.file, 0, &rootContext)
                                       : EQkGeneralError;
  if (step != nullptr && result >= 0) {
    // The buffered tail fails here when the disk is full, before the step touches anything.
    result = QkFileFlush(save.file) < 0 ? EQkGeneralError : step(argument);
  }
  return QkFileSaveFinish(&save, result);
}
