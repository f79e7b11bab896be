#include "core/jpeg_writer.h"

// After cstdio: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>
// After jpeglib.h, whose types it uses.
#include <jerror.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tintora {
namespace {

// libjpeg ends a failing call through error_exit, which must not return; it jumps back to encode_into,
// past libjpeg's own C frames only.
struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
  bool too_large;  // the output passed its limit: not an error
};

// The output, in chunks, that gives up once it is longer than max_bytes. The manager comes first, as
// libjpeg hands the callbacks a pointer to it.
struct Output {
  jpeg_destination_mgr manager;
  unsigned char* bytes;  // malloc'ed, as jpeg_mem_dest's were
  std::size_t capacity, max_bytes;
  Failure* failure;
};
constexpr std::size_t FIRST_CHUNK = 16 << 10;

// Doubles, but not past one byte over the limit, at which libjpeg is stopped.
std::size_t next_capacity(std::size_t capacity, std::size_t max_bytes) {
  return capacity > max_bytes - capacity ? max_bytes + 1 : 2 * capacity;
}

void start_output(j_compress_ptr) {}

boolean grow_output(j_compress_ptr info) {
  Output* out = reinterpret_cast<Output*>(info->dest);
  if (out->capacity > out->max_bytes) {
    out->failure->too_large = true;
    std::longjmp(out->failure->back, 1);
  }
  const std::size_t capacity = next_capacity(out->capacity, out->max_bytes);
  auto* grown = static_cast<unsigned char*>(std::realloc(out->bytes, capacity));
  if (!grown) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  out->bytes = grown;
  out->manager.next_output_byte = grown + out->capacity;
  out->manager.free_in_buffer = capacity - out->capacity;
  out->capacity = capacity;
  return TRUE;
}

void end_output(j_compress_ptr) {}

void jump_back(j_common_ptr info) {
  Failure* failure = reinterpret_cast<Failure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->back, 1);
}

// Plain C state only between setjmp and longjmp; false (with failure.message) when libjpeg failed.
bool encode_into(const unsigned char* samples, int width, int height, int components, std::ptrdiff_t stride,
                 int quality, Output& out, Failure& failure) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jump_back;
  if (setjmp(failure.back)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  out.bytes = static_cast<unsigned char*>(std::malloc(out.capacity));
  if (!out.bytes) ERREXIT1(&info, JERR_OUT_OF_MEMORY, 0);
  out.manager = {out.bytes, out.capacity, start_output, grow_output, end_output};
  info.dest = &out.manager;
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

std::optional<std::string> encode_jpeg_within(const unsigned char* samples, int width, int height,
                                              int components, std::ptrdiff_t stride, int quality,
                                              std::size_t max_bytes) {
  if (components != 1 && components != 3)
    throw std::runtime_error("cannot encode a JPEG of " + std::to_string(components) + " components a pixel");
  Failure failure{};
  Output out{{}, nullptr, max_bytes < FIRST_CHUNK ? max_bytes + 1 : FIRST_CHUNK, max_bytes, &failure};
  const bool done = encode_into(samples, width, height, components, stride, quality, out, failure);
  const std::size_t size = out.capacity - out.manager.free_in_buffer;
  std::optional<std::string> bytes;
  if (done && size <= max_bytes) bytes.emplace(reinterpret_cast<const char*>(out.bytes), size);
  std::free(out.bytes);
  if (!done && !failure.too_large)
    throw std::runtime_error(std::string("cannot encode a JPEG: ") + failure.message);
  return bytes;
}

std::string encode_jpeg(const unsigned char* samples, int width, int height, int components,
                        std::ptrdiff_t stride, int quality) {
  return *encode_jpeg_within(samples, width, height, components, stride, quality,
                             std::numeric_limits<std::size_t>::max());
}

}  // namespace tintora
