/*
 * Turns whatever the platform's image_conversion::convert returns or throws into a
 * ConversionResult: the metadata and output path on success, a logged error otherwise, and busy
 * when no memory came free in time.
 */
#include "core/image_converter.h"

#include <exception>
#include <string>

#include "base/logging.h"
#include "core/image_conversion.h"

namespace tintora {
namespace {

const Logger LOG("core.image_converter");

ConversionResult conversion_failure(const std::string& image_path, const std::string& detail) noexcept {
  ConversionResult result;
  try {
    // The error is stored before it is logged, so a throw while logging loses the log line and not
    // the message.
    result.error = "Failed to convert image: " + detail;
    LOG.error("Image conversion failed for " + image_path + ": " + detail);
  } catch (...) {  // out of memory while reporting: the result still says it failed
  }
  return result;
}

}  // namespace

ConversionResult convert_image_to_pdf(const std::string& image_path, const std::string& output_path,
                                      std::chrono::milliseconds wait) {
  try {
    ConversionResult result;
    result.metadata = image_conversion::convert(image_path, output_path, wait);
    result.success = true;
    result.pdf_path = output_path;
    return result;
  } catch (const image_conversion::NoRoom&) {
    // NoRoom has no base class, so the std::exception handler below would not match it and busy
    // would stay false.
    ConversionResult result =
        conversion_failure(image_path, "no memory free within " + std::to_string(wait.count()) + " ms");
    result.busy = true;
    return result;
  } catch (const std::exception& e) {
    return conversion_failure(image_path, e.what());
  } catch (...) {
    return conversion_failure(image_path, "unknown error");
  }
}

}  // namespace tintora
