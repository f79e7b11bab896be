// The Linux side of image_converter.h: libvips reads the image and writes the composited JPEG.
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/image_conversion.h"
#include "core/jpeg_layout.h"
#include "core/pdf_document.h"
#include "core/pdf_writer.h"

namespace tintora {
namespace {

using namespace image_conversion;

namespace fs = std::filesystem;

// The loaders we mean to run on customers' files. libvips would otherwise open PDFs, SVGs and anything
// ImageMagick reads; every other loader stays blocked.
constexpr const char* ALLOWED_LOADERS[] = {"VipsForeignLoadPng", "VipsForeignLoadJpeg",
                                           "VipsForeignLoadNsgif", "VipsForeignLoadWebp"};

// libvips loader nickname (the file and source variants alike) to the name we report.
struct FormatName {
  const char* loader_prefix;
  const char* name;
};
constexpr FormatName FORMAT_NAMES[] = {
    {"jpegload", "JPEG"},
    {"pngload", "PNG"},
    {"gifload", "GIF"},
    {"webpload", "WEBP"},
};

// What a streamed libvips pipeline holds besides whole-image buffers: some rows of each operation.
std::uint64_t streaming_bytes(std::uint64_t width, std::uint64_t bands) {
  return width * bands * 4 * 256 + (16u << 20);
}

// libvips warns through GLib on standard error. Kept per thread instead: some loaders fail with an empty
// error buffer and say why only in a warning (libpng's "IHDR: CRC error").
thread_local std::string last_vips_warning;

void keep_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  try {
    last_vips_warning = message ? message : "";
  } catch (...) {  // called from C: nothing may escape
  }
}

void start_vips() {
  static std::once_flag once;
  static bool failed = false;
  std::call_once(once, [] {
    if (VIPS_INIT("tintora") != 0) {
      failed = true;
      return;
    }
    // Its operation cache returned the old image after a file at the same path was replaced.
    vips_cache_set_max(0);
    // With worker threads a decode error of a damaged PNG was sometimes lost and the image accepted; the
    // decoders read one stream in order anyway, so one thread costs no time (and less memory).
    vips_concurrency_set(1);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : ALLOWED_LOADERS) vips_operation_block_set(loader, FALSE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      keep_warning, nullptr);
  });
  if (failed) throw std::runtime_error("libvips could not be started");
}

// libvips keeps one error buffer for all threads; the copy takes and clears it in one step.
std::string take_vips_error() {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  if (text.empty()) text = last_vips_warning;
  return text.empty() ? "unknown libvips error" : text;
}

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;

ImagePtr checked(VipsImage* image) {
  if (!image) throw std::runtime_error(take_vips_error());
  return ImagePtr(image);
}

// Through a source rather than vips_image_new_from_file, which reads a name ending in "[...]" as options.
// Only the header is read here; pixels are decoded when an operation asks for them.
ImagePtr open_image(const std::string& path, VipsAccess access) {
  start_vips();
  last_vips_warning.clear();
  SourcePtr source(vips_source_new_from_file(path.c_str()));
  if (!source) throw std::runtime_error(take_vips_error());
  ImagePtr image = checked(
      vips_image_new_from_source(source.get(), "", "fail_on", VIPS_FAIL_ON_ERROR, "access", access, nullptr));
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
  if (pixels > MAX_IMAGE_PIXELS)
    throw ImageLimitError("This image has " + std::to_string(image->Xsize) + " x " +
                          std::to_string(image->Ysize) + " pixels; an image may have at most " +
                          std::to_string(MAX_IMAGE_PIXELS / 1'000'000) + " million pixels.");
  return image;
}

std::string format_name(VipsImage* image) {
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0)
    for (const FormatName& f : FORMAT_NAMES)
      if (std::string_view(loader).starts_with(f.loader_prefix)) return f.name;
  vips_error_clear();
  throw std::runtime_error("unknown image format");
}

// The PNG header's interlace method (Adam7 is 1): libvips decodes an interlaced PNG whole.
bool png_interlaced(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[29];
  return in.read(header, sizeof header) && header[28] == 1;
}

std::optional<JpegLayout> jpeg_layout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return read_jpeg_layout(in);
}

std::uint64_t sample_bytes(VipsImage* image) {
  return static_cast<std::uint64_t>(image->Xsize) * image->Ysize * image->Bands *
         vips_format_sizeof(image->BandFmt);
}

// How the image becomes the PDF's picture, and the memory each way needs.
struct Plan {
  std::optional<JpegLayout> jpeg;
  bool reencode = false;       // as a baseline JPEG of quality 95
  std::uint64_t decode_bytes;  // reading its pixels (for a check or the re-encoding)
};

Plan plan_for(const std::string& path, const std::string& format, VipsImage* image) {
  Plan plan;
  const std::uint64_t whole = sample_bytes(image);
  std::uint64_t held = 0;  // what a decoder keeps of the whole image
  if (format == "JPEG") {
    plan.jpeg = jpeg_layout(path);
    if (!plan.jpeg) throw std::runtime_error("not a JPEG that can be read");
    if (plan.jpeg->scans > MAX_JPEG_SCANS)
      throw ImageLimitError("This JPEG is stored in " + std::to_string(plan.jpeg->scans) +
                            " scans; a JPEG may have at most " + std::to_string(MAX_JPEG_SCANS) +
                            ". Save it again as an ordinary (baseline) JPEG.");
    if (plan.jpeg->holds_whole_image()) held = plan.jpeg->coefficient_bytes();
    plan.reencode = held > PLACED_JPEG_COEFFICIENT_BYTES;
  } else if (format == "PNG") {
    if (png_interlaced(path)) held = whole;
    plan.reencode = whole > PLACED_PNG_BYTES;
  } else {
    held = 2 * static_cast<std::uint64_t>(image->Xsize) * image->Ysize * 4;  // the frame and its copy
  }
  plan.decode_bytes = held + streaming_bytes(image->Xsize, image->Bands);
  if (plan.decode_bytes > render_memory().context_bytes())
    throw ImageLimitError("This image is too large to be read within the server's memory limit: it needs " +
                          std::to_string(plan.decode_bytes >> 20) + " MiB, and one image may take at most " +
                          std::to_string(render_memory().context_bytes() >> 20) + " MiB. Send it smaller.");
  return plan;
}

MemoryHold hold(std::uint64_t bytes, std::chrono::milliseconds wait) {
  bytes = std::min<std::uint64_t>(bytes, render_memory().context_bytes());
  auto held = hold_memory(render_memory(), static_cast<std::size_t>(bytes), wait);
  if (!held) throw NoRoom{};
  return std::move(*held);
}

// Writing the PDF: MuPDF reads the file whole, keeps a copy for the document and writes it out; a PNG
// it decodes and deflates.
std::uint64_t writing_bytes(const std::string& placed, bool decoded_png, std::uint64_t png_bytes) {
  return 3 * (decoded_png ? png_bytes : fs::file_size(placed)) + (16u << 20);
}

// Dividing by the power of ten (rather than multiplying by its inverse) gives the double nearest the
// decimal, so 299.9994 reads as written.
double round_decimals(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::string short_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::uint32_t big_endian_32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libvips gives every PNG a resolution, so "none stored" is only visible in the file: the pHYs chunk
// (pixels per metre when its unit is 1), which must come before the first IDAT.
std::optional<std::array<double, 2>> png_dpi(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[8];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return std::nullopt;
    const std::uint32_t length = big_endian_32(chunk);
    const std::string_view type(reinterpret_cast<const char*>(chunk + 4), 4);
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    if (type == "pHYs" && length == 9) {
      unsigned char data[9];
      if (!in.read(reinterpret_cast<char*>(data), sizeof data) || data[8] != 1) return std::nullopt;
      return std::array<double, 2>{round_decimals(big_endian_32(data) * 0.0254, 4),
                                   round_decimals(big_endian_32(data + 4) * 0.0254, 4)};
    }
    if (!in.seekg(std::streamoff{length} + 4, std::ios::cur)) return std::nullopt;
  }
}

// A JPEG's own density (JFIF, or EXIF): libvips sets resolution-unit only when the file declares a unit.
// The resolution itself is held in pixels per millimetre.
std::optional<std::array<double, 2>> jpeg_dpi(VipsImage* image) {
  if (vips_image_get_typeof(image, "resolution-unit") == 0) return std::nullopt;
  return std::array<double, 2>{round_decimals(image->Xres * 25.4, 4), round_decimals(image->Yres * 25.4, 4)};
}

std::array<double, 2> resolution(const std::string& path, const std::string& format, VipsImage* image) {
  std::optional<std::array<double, 2>> dpi;
  if (format == "JPEG") dpi = jpeg_dpi(image);
  if (format == "PNG") dpi = png_dpi(path);
  return dpi.value_or(std::array<double, 2>{DEFAULT_DPI, DEFAULT_DPI});
}

std::array<double, 2> page_size(const std::array<int, 2>& pixels, const std::array<double, 2>& dpi) {
  if (!(dpi[0] > 0) || !(dpi[1] > 0))
    throw std::runtime_error("division by zero: resolution of " + short_number(dpi[0]) + " x " +
                             short_number(dpi[1]) + " dpi");
  return {round_decimals(pixels[0] * 72.0 / dpi[0], 2), round_decimals(pixels[1] * 72.0 / dpi[1], 2)};
}

// Palette images (PNG colour type 3, GIF) are expanded on load and keep this field.
bool is_palette(VipsImage* image) {
  return vips_image_get_typeof(image, "palette-bit-depth") != 0;
}

// The PDF writer places JPEG and PNG files as they are; any other format is re-encoded.
bool needs_composite(VipsImage* image, const std::string& format) {
  return is_palette(image) || vips_image_hasalpha(image) || (format != "JPEG" && format != "PNG");
}

// Over white, 8-bit sRGB, as a JPEG of quality 95 at path.
void save_composite(VipsImage* image, const std::string& path) {
  VipsImage* out = nullptr;
  if (vips_colourspace(image, &out, VIPS_INTERPRETATION_sRGB, nullptr))
    throw std::runtime_error(take_vips_error());
  ImagePtr rgb(out);
  if (vips_image_hasalpha(rgb.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int failed = vips_flatten(rgb.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed) throw std::runtime_error(take_vips_error());
    rgb.reset(out);
  }
  if (rgb->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(rgb.get(), &out, nullptr)) throw std::runtime_error(take_vips_error());
    rgb.reset(out);
  }
  if (vips_jpegsave(rgb.get(), path.c_str(), "Q", JPEG_QUALITY, nullptr))
    throw std::runtime_error(take_vips_error());
}

// Decodes every pixel so that damaged pixel data fails the conversion; the pixels are not kept.
void decode_all(VipsImage* image) {
  double average = 0;
  if (vips_avg(image, &average, nullptr)) throw std::runtime_error(take_vips_error());
}

// Removes the temporary JPEG on every way out; the success path removes it first and reports a failure.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void remove() { fs::remove(path_); }

 private:
  std::string path_;
};

}  // namespace

ImageMetadata image_conversion::convert(const std::string& image_path, const std::string& output_path,
                                        std::chrono::milliseconds wait) {
  ImagePtr image = open_image(image_path, VIPS_ACCESS_SEQUENTIAL);
  ImageMetadata metadata;
  metadata.original_format = format_name(image.get());
  metadata.dpi = resolution(image_path, metadata.original_format, image.get());
  metadata.dimensions = {image->Xsize, image->Ysize};
  // Sized before anything is decoded or written, so a 0 dpi file fails at once.
  const std::array<double, 2> page = page_size(metadata.dimensions, metadata.dpi);
  const Plan plan = plan_for(image_path, metadata.original_format, image.get());
  const std::uint64_t png_bytes = sample_bytes(image.get());
  if (!plan.reencode && !needs_composite(image.get(), metadata.original_format)) {
    const bool is_png = metadata.original_format == "PNG";
    if (image->Bands != 3) {
      const MemoryHold decoding = hold(plan.decode_bytes, wait);
      decode_all(image.get());
    }
    image.reset();
    const MemoryHold writing = hold(writing_bytes(image_path, is_png, png_bytes), wait);
    write_image_page_pdf(image_path, output_path, page[0], page[1]);
    return metadata;
  }
  TemporaryFile jpeg(output_path + ".temp.jpg");
  {
    const MemoryHold decoding = hold(plan.decode_bytes, wait);
    save_composite(image.get(), jpeg.path());
    image.reset();
  }
  const MemoryHold writing = hold(writing_bytes(jpeg.path(), false, 0), wait);
  write_image_page_pdf(jpeg.path(), output_path, page[0], page[1]);
  jpeg.remove();
  return metadata;
}

void verify_image_file(const std::string& path) {
  ImagePtr image = open_image(path, VIPS_ACCESS_SEQUENTIAL);
  plan_for(path, format_name(image.get()), image.get());
}

}  // namespace tintora
