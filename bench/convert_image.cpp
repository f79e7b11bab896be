// convert_image IN OUT: one image-to-PDF conversion, for the conversion benchmark.
#include <iostream>

#include "core/image_converter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: convert_image IN OUT\n";
    return 2;
  }
  const tintora::ConversionResult result = tintora::convert_image_to_pdf(argv[1], argv[2]);
  if (!result.success) {
    std::cerr << result.error.value_or("conversion failed") << "\n";
    return 1;
  }
  return 0;
}
