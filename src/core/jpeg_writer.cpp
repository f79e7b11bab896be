#include "core/jpeg_writer.h"

// After cstdio: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tintora {
namespace {

// libjpeg ends a failing call through error_exit, which must not return; it jumps back to encode_into,
// past libjpeg's own C frames only.
struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

void jump_back(j_common_ptr info) {
  Failure* failure = reinterpret_cast<Failure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->back, 1);
}

// Plain C state only between setjmp and longjmp; false (with failure.message) when libjpeg failed.
bool encode_into(const unsigned char* samples, int width, int height, int components, std::ptrdiff_t stride,
                 int quality, unsigned char** out, unsigned long* size, Failure& failure) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jump_back;
  if (setjmp(failure.back)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<unsigned char*>(samples) + stride * static_cast<std::ptrdiff_t>(info.next_scanline);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::string encode_jpeg(const unsigned char* samples, int width, int height, int components,
                        std::ptrdiff_t stride, int quality) {
  if (components != 1 && components != 3)
    throw std::runtime_error("cannot encode a JPEG of " + std::to_string(components) + " components a pixel");
  Failure failure{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool done = encode_into(samples, width, height, components, stride, quality, &out, &size, failure);
  std::string bytes = done ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  std::free(out);
  if (!done) throw std::runtime_error(std::string("cannot encode a JPEG: ") + failure.message);
  return bytes;
}

}  // namespace tintora
