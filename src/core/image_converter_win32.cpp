// The Windows side of image_converter.h, without libvips (which needs GLib): MuPDF decodes PNG, JPEG and
// GIF, libwebp decodes WebP, libjpeg writes the composited JPEG (and the baseline one of an image too big
// to place as it is). The formats are told by their content.
#include <cstdio>
// After cstdio: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>
#include <mupdf/fitz.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/image_conversion.h"
#include "core/jpeg_layout.h"
#include "core/mupdf_support.h"
#include "core/pdf_document.h"
#include "core/pdf_writer.h"

namespace tintora {
namespace {

using namespace image_conversion;

namespace fs = std::filesystem;

// What read_header learns without decoding pixels. convert takes the page size, the memory to
// reserve and the choice between placing and re-encoding from it.
struct Header {
  std::string format;
  int width = 0;
  int height = 0;
  // Set when the pixels must be flattened onto white; an opaque palette PNG counts too.
  bool palette_or_alpha = false;
  // Horizontal, then vertical. Empty when the file states no physical density, and convert then
  // falls back to DEFAULT_DPI.
  std::optional<std::array<double, 2>> dpi;
  std::uint64_t coefficient_bytes = 0;  ///< what a JPEG decoder holds of the whole image
  std::uint64_t png_sample_bytes = 0;   ///< a PNG's pixels unpacked, as MuPDF decodes them whole
};

std::string read_file(const std::string& path) {
  // Binary mode keeps Windows from translating line ends inside image data, and u8path reads the
  // path as UTF-8 rather than in the system code page.
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) throw std::runtime_error("unable to open file " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads up to 4 bytes, most significant first: 00 00 01 2C gives 300. Because b.at checks its
// index, a file cut short ends in std::out_of_range, not in a read past the buffer.
std::uint32_t big_endian(const std::string& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<size_t>(i)));
  return v;
}

double round_decimals(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// The chunks before the first IDAT: pHYs (pixels per metre when its unit is 1) and tRNS (alpha).
void read_png(const std::string& b, Header& h) {
  // IHDR is the first chunk, so its fields sit at fixed offsets: width 16, height 20, bit depth
  // 24, colour type 25. A width above the int range turns negative here, and read_header refuses
  // it afterwards.
  h.width = static_cast<int>(big_endian(b, 16, 4));
  h.height = static_cast<int>(big_endian(b, 20, 4));
  const unsigned char colour = static_cast<unsigned char>(b.at(25));
  h.palette_or_alpha = colour == 3 || colour == 4 || colour == 6;
  // Types 1 and 5 do not exist in PNG and count as 0. A palette pixel is one index byte.
  static constexpr int CHANNELS[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  // Depths below 8 are counted as a full byte a sample. A 1000 x 1000 RGBA image of 16 bits comes
  // to 1000 * 1000 * 4 * 2 = 8,000,000 bytes.
  const int sample_bytes = static_cast<unsigned char>(b.at(24)) == 16 ? 2 : 1;
  h.png_sample_bytes = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height) *
                       (colour < 7 ? CHANNELS[colour] : 0) * sample_bytes;
  for (size_t at = 8; at + 8 <= b.size();) {
    const std::uint32_t length = big_endian(b, at, 4);
    const std::string type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "tRNS") h.palette_or_alpha = true;
    // The nine data bytes start at at + 8: x, y, then the unit at at + 16. One inch is 0.0254 m,
    // so 11811 pixels per metre become 299.9994 dpi. With another unit the values are only an
    // aspect ratio and dpi stays empty.
    if (type == "pHYs" && length == 9 && at + 17 <= b.size() && b[at + 16] == 1)
      h.dpi = std::array<double, 2>{round_decimals(big_endian(b, at + 8, 4) * 0.0254, 4),
                                    round_decimals(big_endian(b, at + 12, 4) * 0.0254, 4)};
    // Length, type and CRC take 4 bytes each around the data.
    at += 12 + static_cast<size_t>(length);
  }
}

// The JFIF density of APP0 when it names a unit (1 dots per inch, 2 per centimetre).
void read_jpeg_density(const std::string& b, Header& h) {
  // Offset 6 follows the start marker, the APP0 marker and its length, so JFIF is found only as
  // the first segment. The explicit length 5 keeps the terminating zero in the comparison.
  if (b.size() < 18 || b.compare(6, 5, std::string("JFIF\0", 5)) != 0) return;
  const int unit = static_cast<unsigned char>(b[13]);
  const double x = big_endian(b, 14, 2);
  const double y = big_endian(b, 16, 2);
  if (unit == 1) h.dpi = std::array<double, 2>{x, y};
  // 118 dots per centimetre become 299.72 dpi.
  if (unit == 2) h.dpi = std::array<double, 2>{round_decimals(x * 2.54, 4), round_decimals(y * 2.54, 4)};
}

// RGB over white, 3 bytes a pixel, of the whole image; with decode, the pixels come from MuPDF.
std::vector<unsigned char> decode_over_white(const std::string& bytes, const Header& h) {
  std::vector<unsigned char> rgb(static_cast<size_t>(h.width) * static_cast<size_t>(h.height) * 3);
  if (h.format == "WEBP") {
    std::unique_ptr<uint8_t, void (*)(void*)> rgba(
        WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, nullptr),
        WebPFree);
    if (!rgba) throw std::runtime_error("WebP data is damaged");
    for (size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
      const unsigned a = rgba.get()[i * 4 + 3];
      // WebP's colours are not premultiplied, so each is weighted by alpha here; 127 rounds the
      // division to nearest. Black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127.
      for (int c = 0; c < 3; ++c)
        rgb[i * 3 + c] =
            static_cast<unsigned char>((rgba.get()[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
    }
    return rgb;
  }
  const mupdf::ContextPtr owner = mupdf::new_context();
  fz_context* ctx = owner.get();
  // Declared outside the lambda so that whatever was created before a failure can still be dropped
  // below. The fz_drop functions accept null.
  fz_buffer* buffer = nullptr;
  fz_image* image = nullptr;
  fz_pixmap* pix = nullptr;
  fz_pixmap* converted = nullptr;
  std::optional<std::string> error = mupdf::failure_of(ctx, [&] {
    buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size());
    image = fz_new_image_from_buffer(ctx, buffer);
    pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    // Grey, palette and CMYK images end up as RGB here, so the copy loop can rely on three colour
    // samples; the last argument keeps alpha.
    if (fz_pixmap_colorspace(ctx, pix) != fz_device_rgb(ctx))
      converted =
          fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
  });
  const bool failed = error.has_value();
  std::string message = error.value_or("");
  fz_pixmap* p = converted ? converted : pix;
  // The loop below walks the header's dimensions, so a smaller pixmap would be read past its end.
  // After a failure p may be null, hence the test of failed first.
  if (!failed && (fz_pixmap_width(ctx, p) != h.width || fz_pixmap_height(ctx, p) != h.height))
    message = "decoded size differs from the header";
  if (message.empty()) {
    const int n = fz_pixmap_components(ctx, p);
    const bool alpha = fz_pixmap_alpha(ctx, p) != 0;
    const unsigned char* samples = fz_pixmap_samples(ctx, p);
    const ptrdiff_t stride = fz_pixmap_stride(ctx, p);
    for (int y = 0; y < h.height; ++y)
      for (int x = 0; x < h.width; ++x) {
        const unsigned char* s = samples + y * stride + static_cast<ptrdiff_t>(x) * n;
        const unsigned a = alpha ? s[n - 1] : 255;
        // A premultiplied sample is at most its alpha, so adding the white share 255 - a cannot
        // pass 255: black at alpha 128 gives 0 + 127.
        for (int c = 0; c < 3; ++c)  // MuPDF's samples are premultiplied
          rgb[(static_cast<size_t>(y) * h.width + x) * 3 + c] = static_cast<unsigned char>(s[c] + (255 - a));
      }
  }
  // Everything is dropped before the throw, while owner still keeps the context alive.
  fz_drop_pixmap(ctx, converted);
  fz_drop_pixmap(ctx, pix);
  fz_drop_image(ctx, image);
  fz_drop_buffer(ctx, buffer);
  if (!message.empty()) throw std::runtime_error(message);
  return rgb;
}

// Expects rgb to hold width * height * 3 bytes, as decode_over_white returns them. The source's
// dpi is not stored in the JPEG; convert hands the page size to the PDF writer separately.
void write_jpeg(const std::vector<unsigned char>& rgb, const Header& h, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(_wfopen(fs::u8path(path).c_str(), L"wb"), std::fclose);
  if (!out) throw std::runtime_error("cannot write " + path);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  // libjpeg does not expect error_exit to return, and its default one ends the whole process.
  errors.error_exit = [](j_common_ptr) { throw std::runtime_error("JPEG encoding failed"); };
  jpeg_create_compress(&info);
  try {
    jpeg_stdio_dest(&info, out.get());
    info.image_width = static_cast<JDIMENSION>(h.width);
    info.image_height = static_cast<JDIMENSION>(h.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
    // jpeg_set_quality comes after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, JPEG_QUALITY, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      JSAMPROW row =
          const_cast<unsigned char*>(rgb.data()) + static_cast<size_t>(info.next_scanline) * h.width * 3;
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
  } catch (...) {
    jpeg_destroy_compress(&info);
    throw;
  }
  jpeg_destroy_compress(&info);
  // Closed by hand because buffered data may only reach the disk now, and the deleter would
  // discard the error of a full disk.
  if (std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + path);
}

// What decoding holds at once: the file, MuPDF's pixmap (4 bytes a pixel with alpha), its RGB copy and ours.
std::uint64_t decode_bytes(const Header& h, size_t file_bytes) {
  // The 10 is 4 + 3 + 3 bytes a pixel: 4000 x 3000 pixels need 120,000,000 bytes besides the file
  // and any JPEG coefficients.
  return file_bytes + h.coefficient_bytes +
         static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height) * 10;
}

// Returns only headers with a positive size that are within the pixel and memory limits;
// everything else throws. Both convert and verify_image_file go through it, so they refuse the
// same headers.
Header read_header(const std::string& b) {
  Header h;
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    h.format = "JPEG";
    read_jpeg_density(b, h);
  } else if (b.size() >= 33 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    h.format = "PNG";
    read_png(b, h);
  } else if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    h.format = "GIF";
    // GIF stores its size low byte first: 40 01 is 320.
    h.width = static_cast<int>(static_cast<unsigned char>(b[6]) | static_cast<unsigned char>(b[7]) << 8);
    h.height = static_cast<int>(static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8);
    h.palette_or_alpha = true;
  } else if (b.size() >= 16 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
    h.format = "WEBP";
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &h.width, &h.height))
      throw std::runtime_error("WebP header is damaged");
    h.palette_or_alpha = true;
  } else {
    throw std::runtime_error("unknown image format");
  }
  if (h.format == "JPEG") {  // the frame header carries the size
    const std::optional<JpegLayout> layout = read_jpeg_layout(b);
    if (!layout) throw std::runtime_error("not a JPEG that can be read");
    if (layout->scans > MAX_JPEG_SCANS)
      throw ImageLimitError("This JPEG is stored in " + std::to_string(layout->scans) +
                            " scans; a JPEG may have at most " + std::to_string(MAX_JPEG_SCANS) +
                            ". Save it again as an ordinary (baseline) JPEG.");
    h.width = layout->width;
    h.height = layout->height;
    // Left at 0 for a JPEG that can be decoded without keeping all its coefficients.
    if (layout->holds_whole_image()) h.coefficient_bytes = layout->coefficient_bytes();
  }
  if (h.width <= 0 || h.height <= 0) throw std::runtime_error(h.format + " header has no image size");
  const std::uint64_t pixels = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
  // Checked before decode_bytes, whose multiplication by 10 could overflow with unbounded
  // dimensions.
  if (pixels > MAX_IMAGE_PIXELS)
    throw ImageLimitError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                          std::to_string(MAX_IMAGE_PIXELS) + " pixels");
  if (decode_bytes(h, b.size()) > render_memory().context_bytes())
    throw ImageLimitError("This image is too large to be read within the server's memory limit: it needs " +
                          std::to_string(decode_bytes(h, b.size()) >> 20) +
                          " MiB, and one image may take at most " +
                          std::to_string(render_memory().context_bytes() >> 20) + " MiB. Send it smaller.");
  return h;
}

// %g drops trailing zeros and keeps six significant digits: 72.0 prints as 72.
std::string short_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

ImageMetadata image_conversion::convert(const std::string& image_path, const std::string& output_path,
                                        std::chrono::milliseconds wait) {
  const std::string bytes = read_file(image_path);
  const Header h = read_header(bytes);
  // The decode's memory comes from the render budget, as previews' does.
  const std::optional<MemoryHold> held =
      hold_memory(render_memory(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(decode_bytes(h, bytes.size()),
                                                                   render_memory().context_bytes())),
                  wait);
  if (!held) throw NoRoom{};
  ImageMetadata metadata;
  metadata.original_format = h.format;
  metadata.dimensions = {h.width, h.height};
  metadata.dpi = h.dpi.value_or(std::array<double, 2>{DEFAULT_DPI, DEFAULT_DPI});
  const auto& dpi = metadata.dpi;
  // A file may state a density of 0, which would otherwise give an infinite page size.
  if (!(dpi[0] > 0) || !(dpi[1] > 0))
    throw std::runtime_error("division by zero: resolution of " + short_number(dpi[0]) + " x " +
                             short_number(dpi[1]) + " dpi");
  // Page size in points, 72 to the inch: 2480 pixels at 300 dpi are 595.2.
  const double width = round_decimals(h.width * 72.0 / dpi[0], 2);
  const double height = round_decimals(h.height * 72.0 / dpi[1], 2);
  const bool composite = h.palette_or_alpha || (h.format != "JPEG" && h.format != "PNG");
  // Each figure is 0 for the other format, so one test concerns JPEGs and the other PNGs. A file
  // exactly at its limit is still placed as it is.
  const bool reencode =
      h.coefficient_bytes > PLACED_JPEG_COEFFICIENT_BYTES || h.png_sample_bytes > PLACED_PNG_BYTES;
  if (!composite && !reencode) {
    decode_over_white(bytes, h);  // damaged pixel data fails here, before anything is written
    write_image_page_pdf(image_path, output_path, width, height);
    return metadata;
  }
  // The name derives from output_path, so conversions running at once need different output paths.
  const std::string jpeg = output_path + ".temp.jpg";
  try {
    write_jpeg(decode_over_white(bytes, h), h, jpeg);
    write_image_page_pdf(jpeg, output_path, width, height);
  } catch (...) {
    // The error_code overload does not throw, so a failed removal cannot replace the exception
    // being passed on.
    std::error_code ignored;
    fs::remove(fs::u8path(jpeg), ignored);
    throw;
  }
  fs::remove(fs::u8path(jpeg));
  return metadata;
}

// Signals refusal by throwing. No pixels are decoded and no memory is reserved, so an image with a
// good header and damaged data passes here and fails in convert.
void verify_image_file(const std::string& path) {
  read_header(read_file(path));
}

}  // namespace tintora
