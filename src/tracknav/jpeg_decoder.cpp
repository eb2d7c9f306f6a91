// Grey-scale JPEG tiles decoded from memory with libjpeg.
#include "tracknav/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"

namespace {

// libjpeg's error manager extended with the jump back into the decoder and a warning count.
// error_exit must not return to libjpeg, so it jumps back to the setjmp in the decoder.
struct TJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int warnings;
  bool logged;
};

void LogLibjpegMessage(j_common_ptr cinfo, const char* kind) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  reinterpret_cast<TJpegError*>(cinfo->err)->logged = true;
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkJpegDecompressFromBuff", "c1j,%s,%s",
                        kind, text);
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  LogLibjpegMessage(cinfo, "error");
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}

// Level -1 is a warning (corrupt data, premature end); positive levels are trace messages.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  TJpegError* error = reinterpret_cast<TJpegError*>(cinfo->err);
  if (error->warnings++ == 0) LogLibjpegMessage(cinfo, "warning");
}

// libjpeg's default would print to stderr; our lines go through the engine log instead.
void OutputMessage(j_common_ptr) {}

// The body of the decoder between setjmp and the end; nothing in it has a destructor, so a
// longjmp out of libjpeg leaves no object half-destroyed.
int Decode(jpeg_decompress_struct* cinfo, const u8* stream, u32 length, u32 width, u32 height,
           u8* out, u32 outSize, u8** rows, u32 rowCount, u32* written) {
  jpeg_mem_src(cinfo, stream, length);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return EQkInvalidData;
  if (cinfo->image_width != width || cinfo->image_height != height ||
      cinfo->num_components != 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkJpegDecompressFromBuff",
                          "c1j,size,%u,%u,%d", cinfo->image_width, cinfo->image_height,
                          cinfo->num_components);
    reinterpret_cast<TJpegError*>(cinfo->err)->logged = true;
    return EQkInvalidData;
  }
  cinfo->out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 1 || cinfo->output_width != width) return EQkInvalidData;
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, rowCount);
    if (got == 0) return EQkInvalidData;
    for (JDIMENSION i = 0; i < got; ++i) {
      if (outSize - *written < width) return EQkInvalidData;
      std::memcpy(out + *written, rows[i], width);
      *written += width;
    }
  }
  jpeg_finish_decompress(cinfo);
  return EQkOk;
}

}  // namespace

int QkJpegAllocArray(u32 width, u32 rows, u8*** array) {
  if (array == nullptr) return EQkInvalidArgument;
  *array = nullptr;
  if (rows == 0) return EQkOk;
  // Pointers first, then the rows, in the one block.
  const u64 bytes = static_cast<u64>(rows) * (static_cast<u64>(width) + sizeof(u8*));
  if (bytes > 0xFFFFFFF0u) return EQkInvalidArgument;
  u8* block = nullptr;
  const int rc = QkMemoryAllocate(&block, static_cast<u32>(bytes), "JPEG", "ARRAY");
  if (rc != EQkOk) return rc;
  u8** pointers = reinterpret_cast<u8**>(block);
  u8* data = block + rows * sizeof(u8*);
  for (u32 r = 0; r < rows; ++r) pointers[r] = data + static_cast<u64>(r) * width;
  *array = pointers;
  return EQkOk;
}

int QkJpegFreeArray(u8*** array) {
  if (array == nullptr) return EQkInvalidArgument;
  if (*array == nullptr) return EQkNullPointer;
  return QkMemoryFree(array);
}

int QkJpegDecompressFromBuff(const u8* stream, u32 length, u32 width, u32 height, u8* out,
                             u32 outSize, u8** rows, u32 rowCount, u32* written) {
  if (stream == nullptr || out == nullptr || rows == nullptr || written == nullptr ||
      length == 0 || width == 0 || height == 0 || rowCount == 0) {
    return EQkInvalidArgument;
  }
  *written = 0;
  jpeg_decompress_struct cinfo;
  TJpegError error;
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&error, 0, sizeof error);
  cinfo.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = ErrorExit;
  error.pub.emit_message = EmitMessage;
  error.pub.output_message = OutputMessage;
  // `result` is only written before the jump or after it, so it needs no volatile.
  int result = EQkInvalidData;
  if (setjmp(error.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    result = Decode(&cinfo, stream, length, width, height, out, outSize, rows, rowCount, written);
  } else {
    result = EQkInvalidData;
  }
  jpeg_destroy_decompress(&cinfo);
  if (result == EQkOk && error.warnings > 0) result = EQkInvalidData;
  if (result != EQkOk && !error.logged) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, "c1j,rows,%u", *written);
  }
  return result;
}
