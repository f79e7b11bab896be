#include "core/pdf_document.h"

#include <zlib.h>

#ifdef TINTORA_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "core/jpeg_layout.h"
#include "core/jpeg_writer.h"
#include "core/mupdf_support.h"
#include "core/page_limits.h"

namespace tintora {
namespace {

using mupdf::silence;
using mupdf::temporary_beside;

// Each context is independent. Clones of one base context would share its glyph cache, resource store
// and allocator behind MuPDF's locks, which it takes for every allocation and every glyph drawn: 100 text
// pages on 15 threads took 0.73 s with clones and 0.17 s with independent contexts (0.44 and 0.33 s on 4).
// And the shared caches would serve no other thread anyway: MuPDF keys fonts, images and glyphs by the
// objects of one open document, and each thread opens its own. The store is a cache of those; 64 MB each
// bounds it for a pool of workers (a preview page needs its fonts and images, far less).
constexpr std::size_t RENDER_STORE_BYTES = 64u << 20;

// PNG encoding is most of a preview's cost, so the encoder is ours, over the zlib that MuPDF links
// anyway, and judges each band of rows by what it holds. Text and drawings repeat from row to row: stored
// unfiltered and deflated at level 1. Photos are noise to LZ77: filtered "up" (each row minus the one
// above) and run-length coded, faster and smaller than at level 1 (a 300 dpi photo page: 17 ms and 706 KB
// against 30 ms and 832 KB). A band is flat when at least half of its "up" differences are zero.
constexpr int BAND_ROWS = 32;
constexpr std::size_t IDAT_BYTES = 1 << 20;  // a chunk holds less than 2 GB; the usual size is far smaller
struct BandCoding {
  unsigned char filter;  // PNG filter type: 0 none, 2 up
  int level, strategy;   // zlib's
};
constexpr BandCoding FLAT_BAND{0, 1, Z_DEFAULT_STRATEGY};
constexpr BandCoding NOISY_BAND{2, 1, Z_RLE};

void put_big_endian(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, const char type[4], const std::string& data) {
  put_big_endian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  put_big_endian(out, static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

// pHYs counts pixels per metre; MuPDF's own PNG writer rounds the same way (72 dpi is 2835).
std::uint32_t pixels_per_metre(int dpi) {
  return static_cast<std::uint32_t>(dpi * 100 / 2.54 + 0.5);
}

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, NOISY_BAND.level, Z_DEFLATED, 15, 8, NOISY_BAND.strategy) != Z_OK)
      throw std::runtime_error("cannot start zlib");
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void use(const BandCoding& d) {
    if (d.level == current_.level && d.strategy == current_.strategy) return;
    // deflateParams first compresses what it holds with the old settings, and says when it lacks room.
    int status = Z_BUF_ERROR;
    for (std::size_t room = MIN_ROOM; status == Z_BUF_ERROR; room *= 2) {
      make_room(room);
      status = deflateParams(&z_, d.level, d.strategy);
      used_ = out_.size() - z_.avail_out;
    }
    if (status != Z_OK) throw std::runtime_error("zlib refused its settings");
    current_ = d;
  }

  void add(const std::vector<unsigned char>& in, bool last) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    while (z_.avail_in > 0 || (last && status != Z_STREAM_END)) {
      make_room(MIN_ROOM);
      status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      used_ = out_.size() - z_.avail_out;
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        throw std::runtime_error("zlib failed");
    }
  }

  std::string take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  void make_room(std::size_t bytes) {
    if (out_.size() - used_ < bytes) out_.resize(std::max(2 * out_.size(), used_ + bytes));
    z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
    z_.avail_out = static_cast<uInt>(out_.size() - used_);
  }
  static constexpr std::size_t MIN_ROOM = 256 << 10;
  z_stream z_{};
  BandCoding current_ = NOISY_BAND;
  std::string out_;
  std::size_t used_ = 0;
};

// Writes row minus above (the filter "up") to out; the number of zero bytes written.
std::size_t filter_up(const unsigned char* row, const unsigned char* above, std::size_t n,
                      unsigned char* out) {
  std::uint32_t zeros = 0;  // 32 bits and no branch in the loop, so that it vectorises
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<unsigned char>(row[i] - above[i]);
    out[i] = d;
    zeros += d == 0;
  }
  return zeros;
}

// The rows of an image as stored: a pixmap's RGB rows, or their grey channel alone.
struct Rows {
  const unsigned char* samples;
  std::size_t stride, bytes;  // from one row to the next; of one row
  int height;
};

// Counts the bytes of row equal to those above: the zeros filter_up would write.
std::size_t same_bytes(const unsigned char* row, const unsigned char* above, std::size_t n) {
  std::uint32_t same = 0;  // as in filter_up
  for (std::size_t i = 0; i < n; ++i) same += row[i] == above[i];
  return same;
}

// A level of libdeflate's, and the zlib level that stands for it where libdeflate is not built in.
struct WholeLevel {
  int libdeflate, zlib;
};
// libdeflate deflates a text page's rows in two thirds of zlib's level 1 time, and smaller (its level 2
// is both faster and smaller than its level 1 there). It has no run-length coding, which noisy bands need.
constexpr WholeLevel FLAT_IMAGE{2, FLAT_BAND.level};
// A thumbnail's grey levels: 0.35 ms a text page, 6 % larger than zlib's level 9, which took 9 ms.
constexpr WholeLevel GREY_LEVELS{6, 6};

std::string deflate_whole(const std::vector<unsigned char>& in, WholeLevel level) {
#ifdef TINTORA_LIBDEFLATE
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  const std::unique_ptr<libdeflate_compressor, Free> compressor(
      libdeflate_alloc_compressor(level.libdeflate));
  if (!compressor) throw std::runtime_error("cannot start libdeflate");
  // Not zeroed first: a text page's bound is ten times what it needs.
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), in.size());
  const std::unique_ptr<char[]> out(new char[bound]);
  const std::size_t size = libdeflate_zlib_compress(compressor.get(), in.data(), in.size(), out.get(), bound);
  if (size == 0) throw std::runtime_error("libdeflate failed");
  return std::string(out.get(), size);
#else
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, in.data(), static_cast<uLong>(in.size()),
                level.zlib) != Z_OK)
    throw std::runtime_error("zlib failed");
  out.resize(size);
  return out;
#endif
}

// The IDAT data, band by band: a band is filtered "up" when noisy, else stored unfiltered. While every
// band is flat, the rows are kept, and an image of flat bands alone (text, drawings) is deflated whole;
// from the first noisy band on, zlib takes them band by band with the settings of each.
std::string compress_rows(const Rows& image) {
  const std::size_t row_bytes = image.bytes, line = row_bytes + 1;
  const std::vector<unsigned char> blank(row_bytes, 0);  // above the first row
  std::vector<unsigned char> flat_lines;                 // the bands so far, while all are flat
  flat_lines.reserve(line * image.height);
  std::optional<Deflater> deflater;
  std::vector<unsigned char> band;
  // Bands tend to be like the one before: after a noisy one, the rows are filtered while being judged;
  // after a flat one, they are only compared, so that a flat band is not written twice.
  bool noisy_before = false;
  for (int top = 0; top < image.height; top += BAND_ROWS) {
    const int rows = std::min(BAND_ROWS, image.height - top);
    band.resize(rows * line);
    const auto row_at = [&](int r) { return image.samples + (top + r) * image.stride; };
    const auto above = [&](int r) { return top + r > 0 ? row_at(r) - image.stride : blank.data(); };
    std::size_t zeros = 0;
    for (int r = 0; r < rows; ++r)
      zeros += noisy_before ? filter_up(row_at(r), above(r), row_bytes, &band[r * line + 1])
                            : same_bytes(row_at(r), above(r), row_bytes);
    const bool flat = 2 * zeros >= band.size();
    for (int r = 0; r < rows; ++r) {
      band[r * line] = flat ? FLAT_BAND.filter : NOISY_BAND.filter;
      if (flat)
        std::memcpy(&band[r * line + 1], row_at(r), row_bytes);
      else if (!noisy_before)
        filter_up(row_at(r), above(r), row_bytes, &band[r * line + 1]);
    }
    noisy_before = !flat;
    const bool last = top + rows >= image.height;
    if (flat && !deflater) {
      flat_lines.insert(flat_lines.end(), band.begin(), band.end());
      continue;
    }
    if (!deflater) {
      deflater.emplace();
      deflater->use(FLAT_BAND);
      deflater->add(flat_lines, false);
      flat_lines = {};
    }
    deflater->use(flat ? FLAT_BAND : NOISY_BAND);
    deflater->add(band, last);
  }
  return deflater ? deflater->take() : deflate_whole(flat_lines, FLAT_IMAGE);
}

// Whether every pixel is grey (red = green = blue): text, line art, black-and-white scans. Compared as
// byte i against byte i + 1 of the row, where i is a pixel's red or green, the loop reads the row in
// order and vectorises, which three bytes a pixel at a time does not.
bool is_grey(const fz_pixmap* pix) {
  const std::size_t pairs = 3 * static_cast<std::size_t>(pix->w) - 1, stride = pix->stride;
  const unsigned char* samples = pix->samples;
  std::vector<unsigned char> checked(pairs);
  for (std::size_t i = 0; i < pairs; ++i) checked[i] = i % 3 == 2 ? 0 : 0xff;
  for (int y = 0; y < pix->h; ++y) {
    const unsigned char* p = samples + y * stride;
    unsigned char differ = 0;  // no branch inside the row
    for (std::size_t i = 0; i < pairs; ++i) differ |= (p[i] ^ p[i + 1]) & checked[i];
    if (differ) return false;
  }
  return true;
}

// The red bytes of eight RGB pixels, from the three words that hold them (little-endian): bytes 0, 3 and
// 6 of the first, 1, 4 and 7 of the second, 2 and 5 of the third. A third of the time of eight byte copies.
std::uint64_t reds_of_eight(const unsigned char* rgb) {
  std::uint64_t a, b, c;
  std::memcpy(&a, rgb, 8);
  std::memcpy(&b, rgb + 8, 8);
  std::memcpy(&c, rgb + 16, 8);
  return (a & 0xff) | ((a >> 16) & 0xff00) | ((a >> 32) & 0xff0000) | ((b << 16) & 0xff000000) |
         (b & 0xff00000000) | ((b >> 16) & 0xff0000000000) | ((c << 32) & 0xff000000000000) |
         ((c << 16) & 0xff00000000000000);
}

// The pixmap's fields are read once: a byte stored through `out` could alias them, and reloading them
// for every pixel took most of this loop's time. Not zeroed first, as every byte is written.
std::unique_ptr<unsigned char[]> grey_channel(const fz_pixmap* pix) {
  const std::size_t w = pix->w, h = pix->h, stride = pix->stride;
  const unsigned char* samples = pix->samples;
  std::unique_ptr<unsigned char[]> grey(new unsigned char[w * h]);
  unsigned char* out = grey.get();
  for (std::size_t y = 0; y < h; ++y, out += w) {
    const unsigned char* row = samples + y * stride;
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little)
      for (; x + 8 <= w; x += 8) {
        const std::uint64_t eight = reds_of_eight(row + 3 * x);
        std::memcpy(out + x, &eight, 8);
      }
    for (; x < w; ++x) out[x] = row[3 * x];
  }
  return grey;
}

// An 8-bit PNG of the pixmap, with its resolution: greyscale when every pixel is grey, else RGB. Both
// decode to the same pixels; a grey page (most text) gives zlib a third of the bytes, and zlib was most of
// its cost.
std::string encode_png(const fz_pixmap* pix) {
  const bool grey = is_grey(pix);
  const std::unique_ptr<unsigned char[]> channel = grey ? grey_channel(pix) : nullptr;
  const Rows rows =
      grey ? Rows{channel.get(), static_cast<std::size_t>(pix->w), static_cast<std::size_t>(pix->w), pix->h}
           : Rows{pix->samples, static_cast<std::size_t>(pix->stride), static_cast<std::size_t>(pix->w) * 3,
                  pix->h};
  std::string header;
  put_big_endian(header, static_cast<std::uint32_t>(pix->w));
  put_big_endian(header, static_cast<std::uint32_t>(pix->h));
  // depth 8, grey or RGB, deflate, adaptive filters, no interlace
  header += std::string{8, static_cast<char>(grey ? 0 : 2), 0, 0, 0};
  std::string phys;
  put_big_endian(phys, pixels_per_metre(pix->xres));
  put_big_endian(phys, pixels_per_metre(pix->yres));
  phys += '\1';  // per metre
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "pHYs", phys);
  const std::string data = compress_rows(rows);
  for (std::size_t at = 0; at < data.size(); at += IDAT_BYTES)
    put_chunk(png, "IDAT", data.substr(at, IDAT_BYTES));
  put_chunk(png, "IEND", "");
  return png;
}

// The reason the image could not be written, if any; the caller names the page.
std::optional<std::string> write_file(const std::string& png, const std::filesystem::path& out_path) {
  const std::filesystem::path temp = temporary_beside(out_path);
  std::ofstream file(temp, std::ios::binary | std::ios::trunc);
  if (!file) return std::system_category().message(errno);
  std::optional<std::string> error;
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  file.close();
  if (!file) error = std::system_category().message(errno);
  std::error_code ec;
  if (!error) std::filesystem::rename(temp, out_path, ec);
  if (ec) error = ec.message();
  if (error) std::filesystem::remove(temp, ec);
  return error;
}

// Memory: a refused allocation is an ordinary MuPDF error (after MuPDF has emptied the context's store
// and tried again), so the page fails and the process goes on; no allocation MuPDF asks for reaches
// malloc unchecked, however large a size a file declares.
constexpr std::size_t HEADER_BYTES = alignof(std::max_align_t);  // keeps MuPDF's blocks aligned
// The shared budget is taken in chunks, so that contexts rarely touch its counter.
constexpr std::size_t CHUNK_BYTES = 4u << 20;

void* budget_malloc(void* user, std::size_t size) {
  auto& b = *static_cast<RenderBudget*>(user);
  if (size > b.memory->context_bytes() || !b.reserve(size + HEADER_BYTES)) {
    b.refused = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER_BYTES));
  if (!block) {
    b.release(size + HEADER_BYTES);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + HEADER_BYTES;
}

std::size_t size_of(void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(p) - HEADER_BYTES, sizeof size);
  return size;
}

void budget_free(void* user, void* p) {
  if (!p) return;
  static_cast<RenderBudget*>(user)->release(size_of(p) + HEADER_BYTES);
  std::free(static_cast<unsigned char*>(p) - HEADER_BYTES);
}

void* budget_realloc(void* user, void* p, std::size_t size) {
  if (!p) return budget_malloc(user, size);
  auto& b = *static_cast<RenderBudget*>(user);
  const std::size_t old_size = size_of(p);
  if (size > old_size && (size > b.memory->context_bytes() || !b.reserve(size - old_size))) {
    b.refused = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(
      std::realloc(static_cast<unsigned char*>(p) - HEADER_BYTES, size + HEADER_BYTES));
  if (!block) {
    if (size > old_size) b.release(size - old_size);
    return nullptr;
  }
  if (size < old_size) b.release(old_size - size);
  std::memcpy(block, &size, sizeof size);
  return block + HEADER_BYTES;
}

// `zoom` pixels per point, but no side longer than max_side: a 40000-point page would otherwise be 4.8 GB
// of pixels at 72 dpi, and a phone shows no more anyway. A side that the scale would shrink below one
// pixel keeps one (an image needs both), so only pages of absurd shape lose their proportions.
fz_matrix page_scale(fz_rect bounds, float zoom, int max_side) {
  const float width = bounds.x1 - bounds.x0, height = bounds.y1 - bounds.y0;
  const float longest = std::max(width, height);
  if (!(longest * zoom > static_cast<float>(max_side))) return fz_scale(zoom, zoom);
  // One pixel short of the limit, as rounding the box outwards can add one.
  const float scale = static_cast<float>(max_side - 1) / longest;
  return fz_scale(width * scale < 1 ? 1 / width : scale, height * scale < 1 ? 1 / height : scale);
}

// Some pixel's largest and smallest components differ by more than the tolerance.
bool has_chroma(const fz_pixmap* pix) {
  const int n = pix->n;
  for (int y = 0; y < pix->h; ++y) {
    const unsigned char* p = pix->samples + static_cast<std::ptrdiff_t>(y) * pix->stride;
    // No early exit inside a row, so that the loop vectorises.
    int most = 0;
    for (int x = 0; x < pix->w; ++x, p += n) {
      const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
      most = std::max(most, hi - lo);
    }
    if (most > COLOUR_TOLERANCE) return true;
  }
  return false;
}

int dpi_of(float scale) {
  return std::max(1, static_cast<int>(72 * scale + 0.5f));
}

// A thumbnail fills the grid's cell at twice the pixel ratio: as wide as THUMBNAIL_WIDTH, up or down, but
// a tall page no taller than THUMBNAIL_MAX_HEIGHT; one pixel short, as rounding the box outwards can add one.
float thumbnail_zoom(float width, float height) {
  if (!(width > 0 && height > 0)) return 1;
  return std::min((THUMBNAIL_WIDTH - 1) / width, (THUMBNAIL_MAX_HEIGHT - 1) / height);
}

// A grey page in 2^GREY_BITS levels, 8 / GREY_BITS pixels a byte, deflated well: a page of small text is
// much smaller than as a JPEG, and its letters stay sharp.
constexpr unsigned GREY_BITS = 2;
std::string encode_grey_png(const unsigned char* grey, int width, int height) {
  constexpr unsigned per_byte = 8 / GREY_BITS, top = (1u << GREY_BITS) - 1;
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + per_byte - 1) / per_byte;
  std::vector<unsigned char> rows(height * (row_bytes + 1), 0);
  for (int y = 0; y < height; ++y) {
    unsigned char* out = &rows[y * (row_bytes + 1) + 1];  // after the filter byte, 0: none
    for (int x = 0; x < width; ++x) {
      const unsigned level = (grey[static_cast<std::size_t>(y) * width + x] * top + 127u) / 255u;
      out[x / per_byte] |= static_cast<unsigned char>(level << (8 - GREY_BITS * (x % per_byte + 1)));
    }
  }
  const std::string data = deflate_whole(rows, GREY_LEVELS);
  std::string header;
  put_big_endian(header, static_cast<std::uint32_t>(width));
  put_big_endian(header, static_cast<std::uint32_t>(height));
  header += std::string{static_cast<char>(GREY_BITS), 0, 0, 0, 0};  // grey, deflate, filters, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", data);
  put_chunk(png, "IEND", "");
  return png;
}

// A colour page as a JPEG; a grey one as the smaller of a grey PNG (text) and a grey JPEG (a photo). The
// JPEG is given up as soon as it is no smaller than the PNG: for text, a fraction of it is written.
std::string encode_thumbnail(const fz_pixmap* pix) {
  if (!is_grey(pix)) return encode_jpeg(pix->samples, pix->w, pix->h, 3, pix->stride, THUMBNAIL_QUALITY);
  const std::unique_ptr<unsigned char[]> grey = grey_channel(pix);
  std::string png = encode_grey_png(grey.get(), pix->w, pix->h);
  std::optional<std::string> jpeg =
      encode_jpeg_within(grey.get(), pix->w, pix->h, 1, pix->w, THUMBNAIL_QUALITY, png.size() - 1);
  return jpeg ? std::move(*jpeg) : png;
}

// What a JPEG stream's decoder will set aside, from its markers. Plain values only: MuPDF's errors are
// raised where this is called, by longjmp, which must find no C++ object to destroy.
struct DctCost {
  int scans = 0;
  std::uint64_t held_bytes = 0;
};

DctCost dct_cost(const unsigned char* data, std::size_t size) noexcept {
  try {
    const auto layout = read_jpeg_layout(std::string_view(reinterpret_cast<const char*>(data), size));
    if (layout) return {layout->scans, layout->holds_whole_image() ? layout->coefficient_bytes() : 0};
  } catch (...) {  // out of memory: the decoder's own checks remain
  }
  return {};
}

// A JPEG decoder and the bytes of the budget it holds until it is dropped.
struct HeldDecoder {
  fz_stream* dct;
  RenderBudget* budget;
  std::size_t bytes;
};

int next_held(fz_context* ctx, fz_stream* stm, std::size_t max) {
  auto* held = static_cast<HeldDecoder*>(stm->state);
  const std::size_t n = fz_available(ctx, held->dct, max);
  if (n == 0) return EOF;
  stm->rp = held->dct->rp;
  stm->wp = held->dct->rp + n;
  held->dct->rp += n;
  stm->pos += static_cast<int64_t>(n);
  return *stm->rp++;
}

void drop_held(fz_context* ctx, void* state) {
  auto* held = static_cast<HeldDecoder*>(state);
  fz_drop_stream(ctx, held->dct);
  if (held->bytes) held->budget->release(held->bytes);
  fz_free(ctx, held);
}

}  // namespace

bool RenderBudget::reserve(std::size_t bytes) {
  if (bytes > memory->context_bytes_ || used > memory->context_bytes_ - bytes) return false;
  const std::size_t need = used + bytes;
  while (reserved < need) {
    if (memory->reserved_.fetch_add(CHUNK_BYTES) + CHUNK_BYTES > memory->total_bytes_) {
      memory->reserved_.fetch_sub(CHUNK_BYTES);
      return false;
    }
    reserved += CHUNK_BYTES;
  }
  used = need;
  return true;
}

void RenderBudget::release(std::size_t bytes) {
  used -= bytes;
  while (reserved >= used + 2 * CHUNK_BYTES) {
    reserved -= CHUNK_BYTES;
    memory->reserved_.fetch_sub(CHUNK_BYTES);
  }
}

void RenderBudget::release_all() {
  memory->reserved_.fetch_sub(reserved);
  reserved = used = 0;
}

bool RenderMemory::try_take(std::size_t bytes) {
  if (reserved_.fetch_add(bytes) + bytes <= total_bytes_) return true;
  reserved_.fetch_sub(bytes);
  return false;
}

std::optional<MemoryHold> hold_memory(RenderMemory& memory, std::size_t bytes,
                                      std::chrono::milliseconds wait) {
  if (bytes > memory.context_bytes()) return std::nullopt;
  // Room comes back as renders and other conversions end; a short poll is cheaper than waking waiters from
  // the allocator's every release.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!memory.try_take(bytes)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return MemoryHold(memory, bytes);
}

RenderMemory& render_memory() {
  static RenderMemory* const memory = new RenderMemory(RENDER_TOTAL_BYTES, RENDER_CONTEXT_BYTES);
  return *memory;
}

RenderContext::RenderContext(RenderMemory& memory)
    : budget_(std::make_unique<RenderBudget>(RenderBudget{&memory})) {
  const fz_alloc_context alloc{budget_.get(), budget_malloc, budget_realloc, budget_free};
  ctx_ = fz_new_context(&alloc, nullptr, RENDER_STORE_BYTES);
  if (!ctx_) throw std::runtime_error("cannot create a MuPDF context");
  silence(ctx_);
}

RenderContext::RenderContext(RenderContext&& other) noexcept
    : ctx_(other.ctx_), budget_(std::move(other.budget_)) {
  other.ctx_ = nullptr;
}

void RenderContext::drop_caches() noexcept {
  fz_empty_store(ctx_);
  fz_purge_glyph_cache(ctx_);
}

RenderContext::~RenderContext() {
  fz_drop_context(ctx_);
  if (budget_) budget_->release_all();  // what MuPDF never freed
}

PdfDocument::PdfDocument(RenderContext& context, const std::string& path)
    : ctx_(context.ctx_), budget_(context.budget_.get()), doc_(nullptr), path_(path) {
  pdf_document* pdf = nullptr;
  if (const auto error = mupdf::failure_of(ctx_, [&] { pdf = pdf_open_document(ctx_, path_.c_str()); }))
    throw std::runtime_error("cannot open " + path_ + " as a PDF document: " + *error);
  doc_ = &pdf->super;
  try {
    page_count_ = walk_page_tree(pdf);
  } catch (...) {
    fz_drop_document(ctx_, doc_);
    throw;
  }
}

PdfDocument::~PdfDocument() {
  fz_drop_document(ctx_, doc_);
}

// MuPDF counts and finds pages by the /Count each node states (a 420-byte file can claim 2^31 pages),
// so the counts are set from the walk, and MuPDF's lookup of page n then finds the walk's page n.
int PdfDocument::walk_page_tree(pdf_document* pdf) const {
  mupdf::PageTreeWalk walk{ctx_, MAX_PAGES_PER_FILE};
  walk.cycle_is_page = true;  // fails when that page is rendered, as MuPDF's own lookup does
  walk.set_counts = true;
  bool whole = false;
  if (const auto error = mupdf::failure_of(
          ctx_, [&] { whole = walk.walk(pdf_dict_getp(ctx_, pdf_trailer(ctx_, pdf), "Root/Pages")); }))
    throw std::runtime_error("cannot read the page tree of " + path_ + ": " + *error);
  if (walk.end == mupdf::TreeWalkEnd::too_many_pages) throw too_many_pages_in_file(path_);
  if (!whole)
    throw std::runtime_error("cannot read the page tree of " + path_ + ": " +
                             mupdf::tree_walk_fault(walk.end));
  return walk.found;
}

void PdfDocument::check_page(int page) const {
  if (page < 0 || page >= page_count_)
    throw std::runtime_error("cannot render page " + std::to_string(page) + " of " + path_ + ": it has " +
                             std::to_string(page_count_) + " pages (counted from 0)");
}

void PdfDocument::render_failed(int page, const std::string& error) const {
  if (budget_->refused)
    throw PageLimitError("page " + std::to_string(page) + " of " + path_ +
                         " cannot be shown within the preview's memory budget (" +
                         std::to_string(budget_->memory->context_bytes() >> 20) + " MiB a page, " +
                         std::to_string(budget_->memory->total_bytes() >> 20) + " MiB for all at once)");
  throw std::runtime_error("cannot render page " + std::to_string(page) + " of " + path_ + ": " + error);
}

fz_pixmap* PdfDocument::render_page(int page, float zoom, int max_side, fz_page* loaded_page) const {
  check_page(page);
  fz_page* loaded = nullptr;
  fz_pixmap* pix = nullptr;
  fz_var(loaded);
  fz_var(pix);
  budget_->refused = false;
  const auto error = mupdf::failure_of(ctx_, [&] {
    fz_page* drawn = loaded_page ? loaded_page : (loaded = fz_load_page(ctx_, doc_, page));
    const fz_matrix scale = page_scale(fz_bound_page(ctx_, drawn), zoom, max_side);
    pix = fz_new_pixmap_from_page(ctx_, drawn, scale, fz_device_rgb(ctx_), 0);
    fz_set_pixmap_resolution(ctx_, pix, dpi_of(scale.a), dpi_of(scale.d));
  });
  fz_drop_page(ctx_, loaded);
  std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> owner(pix, {ctx_});
  if (error) render_failed(page, *error);
  return owner.release();
}

fz_page* PdfDocument::load_page(int page, std::pair<float, float>& size) const {
  check_page(page);
  fz_page* loaded = nullptr;
  fz_var(loaded);
  budget_->refused = false;
  const auto error = mupdf::failure_of(ctx_, [&] {
    loaded = fz_load_page(ctx_, doc_, page);
    const fz_rect bounds = fz_bound_page(ctx_, loaded);
    size = {bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
  });
  if (error) {
    fz_drop_page(ctx_, loaded);
    render_failed(page, *error);
  }
  return loaded;
}

void PdfDocument::write_png(int page, const fz_pixmap* pix, const std::filesystem::path& out_path) const {
  if (const auto write_error = write_file(encode_png(pix), out_path))
    throw std::runtime_error("cannot write page " + std::to_string(page) + " of " + path_ + " to " +
                             utf8_text(out_path) + ": " + *write_error);
}

void PdfDocument::write_thumbnail(int page, const fz_pixmap* pix,
                                  const std::filesystem::path& out_path) const {
  std::string image;
  try {
    image = encode_thumbnail(pix);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot write page " + std::to_string(page) + " of " + path_ + " to " +
                             utf8_text(out_path) + ": " + e.what());
  }
  if (const auto write_error = write_file(image, out_path))
    throw std::runtime_error("cannot write page " + std::to_string(page) + " of " + path_ + " to " +
                             utf8_text(out_path) + ": " + *write_error);
}

void PdfDocument::render_page_png(int page, const std::filesystem::path& out_path) const {
  const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(render_page(page, 1, MAX_PREVIEW_SIDE),
                                                                       {ctx_});
  write_png(page, pix.get(), out_path);
}

PageImages PdfDocument::render_page_images(int page, const std::filesystem::path& png_path,
                                           const std::filesystem::path& thumbnail_path, bool look_for_colour,
                                           const std::function<void()>& png_written) const {
  // Drawn directly each time, as a display list would swallow a failing image's error and leave it out;
  // the page's fonts, glyphs and decoded images stay in the context's store between the drawings.
  std::pair<float, float> size;
  const std::unique_ptr<fz_page, mupdf::Dropper<fz_drop_page>> loaded(load_page(page, size), {ctx_});
  {
    const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(
        render_page(page, 1, MAX_PREVIEW_SIDE, loaded.get()), {ctx_});
    write_png(page, pix.get(), png_path);
  }
  if (png_written) png_written();
  PageImages made;
  std::error_code ec;
  if (!thumbnail_path.empty() && !std::filesystem::is_regular_file(thumbnail_path, ec)) try {
      const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(
          render_page(page, thumbnail_zoom(size.first, size.second), MAX_PREVIEW_SIDE, loaded.get()), {ctx_});
      write_thumbnail(page, pix.get(), thumbnail_path);
      made.thumbnail_written = true;
    } catch (const std::exception&) {
      // Left out: asked for, render_page_thumbnail draws it again and says what fails.
    }
  if (look_for_colour) try {
      const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(
          render_page(page, COLOUR_CHECK_DPI / 72.0f, COLOUR_CHECK_MAX_SIDE, loaded.get()), {ctx_});
      made.colour = has_chroma(pix.get());
    } catch (const std::exception&) {
      // Unknown: page_holds_colour looks again.
    }
  return made;
}

bool PdfDocument::page_holds_colour(int page) const {
  const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(
      render_page(page, COLOUR_CHECK_DPI / 72.0f, COLOUR_CHECK_MAX_SIDE), {ctx_});
  return has_chroma(pix.get());
}

void PdfDocument::render_page_thumbnail(int page, const std::filesystem::path& out_path) const {
  const auto [width, height] = page_size(page);
  const std::unique_ptr<fz_pixmap, mupdf::Dropper<fz_drop_pixmap>> pix(
      render_page(page, thumbnail_zoom(width, height), MAX_PREVIEW_SIDE), {ctx_});
  write_thumbnail(page, pix.get(), out_path);
}

std::pair<float, float> PdfDocument::page_size(int page) const {
  if (page < 0 || page >= page_count_)
    throw std::runtime_error("cannot measure page " + std::to_string(page) + " of " + path_ + ": it has " +
                             std::to_string(page_count_) + " pages (counted from 0)");
  fz_page* loaded = nullptr;
  fz_rect bounds{};
  fz_var(loaded);
  const auto error = mupdf::failure_of(ctx_, [&] {
    loaded = fz_load_page(ctx_, doc_, page);
    bounds = fz_bound_page(ctx_, loaded);
  });
  fz_drop_page(ctx_, loaded);
  if (error)
    throw std::runtime_error("cannot measure page " + std::to_string(page) + " of " + path_ + ": " + *error);
  return {bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
}

int count_pages(const std::string& path) {
  RenderContext context;
  return PdfDocument(context, path).page_count();
}

}  // namespace tintora

// Every JPEG that MuPDF decodes passes here (the link wraps fz_open_dctd). libjpeg allocates with malloc,
// beyond MuPDF's allocator, and a progressive file holds every coefficient of the image while it decodes
// (1.1 GiB for a 2 KB file claiming 14000 x 14000 pixels): that share is taken from the context's budget
// for as long as the decoder lives, and a file of too many scans is refused before it is decoded.
extern "C" fz_stream* __real_fz_open_dctd(fz_context* ctx, fz_stream* chain, int color_transform,
                                          int l2factor, fz_stream* jpegtables);

extern "C" fz_stream* __wrap_fz_open_dctd(fz_context* ctx, fz_stream* chain, int color_transform,
                                          int l2factor, fz_stream* jpegtables) {
  using tintora::RenderBudget;
  RenderBudget* budget =
      ctx->alloc.malloc == tintora::budget_malloc ? static_cast<RenderBudget*>(ctx->alloc.user) : nullptr;
  fz_buffer* data = fz_read_all(ctx, chain, 0);
  unsigned char* bytes = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, data, &bytes);
  const tintora::DctCost cost = tintora::dct_cost(bytes, size);
  fz_stream* in = nullptr;
  fz_stream* dct = nullptr;
  tintora::HeldDecoder* held = nullptr;
  std::size_t held_bytes = 0;
  fz_stream* result = nullptr;
  fz_var(in);
  fz_var(dct);
  fz_var(held);
  fz_var(held_bytes);
  fz_try(ctx) {
    if (cost.scans > tintora::MAX_JPEG_SCANS)
      fz_throw(ctx, FZ_ERROR_GENERIC, "a JPEG of %d scans (at most %d)", cost.scans, tintora::MAX_JPEG_SCANS);
    if (budget && cost.held_bytes) {
      if (cost.held_bytes > SIZE_MAX || !budget->reserve(static_cast<std::size_t>(cost.held_bytes))) {
        budget->refused = true;
        fz_throw(ctx, FZ_ERROR_MEMORY, "a JPEG that needs more memory to decode than the budget allows");
      }
      held_bytes = static_cast<std::size_t>(cost.held_bytes);
    }
    in = fz_open_buffer(ctx, data);
    dct = __real_fz_open_dctd(ctx, in, color_transform, l2factor, jpegtables);
    held = fz_malloc_struct(ctx, tintora::HeldDecoder);
    *held = {dct, budget, held_bytes};
    // From here the stream owns both, and drops them if it cannot be made.
    tintora::HeldDecoder* state = held;
    held = nullptr;
    dct = nullptr;
    held_bytes = 0;
    result = fz_new_stream(ctx, state, tintora::next_held, tintora::drop_held);
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, in);
    fz_drop_buffer(ctx, data);
  }
  fz_catch(ctx) {
    fz_drop_stream(ctx, dct);
    fz_free(ctx, held);
    if (held_bytes) budget->release(held_bytes);
    fz_rethrow(ctx);
  }
  return result;
}
