# The libraries of the Windows build, cross-built by scripts/build-windows into the prefix its toolchain
# file searches. Each target has the name of the Linux build's, standing for the same concern: the system
# API where Windows has one (CNG for OpenSSL, WinHTTP for libcurl, DNS-SD for Avahi, the spooler for CUPS).
function(windows_library target)
  cmake_parse_arguments(ARG "" "" "HEADER;LIBS;SYSTEM" ${ARGN})
  add_library(${target} INTERFACE IMPORTED)
  if(ARG_HEADER)
    find_path(${target}_INCLUDE ${ARG_HEADER} REQUIRED)
    target_include_directories(${target} INTERFACE ${${target}_INCLUDE})
  endif()
  foreach(name ${ARG_LIBS})
    find_library(WINDOWS_LIB_${name} NAMES lib${name}.a REQUIRED)
    target_link_libraries(${target} INTERFACE ${WINDOWS_LIB_${name}})
  endforeach()
  target_link_libraries(${target} INTERFACE ${ARG_SYSTEM})
endfunction()

windows_library(PkgConfig::AVAHI SYSTEM ws2_32 iphlpapi)
windows_library(PkgConfig::VIPS HEADER webp/decode.h LIBS webp jpeg)
windows_library(PkgConfig::PNG HEADER png.h LIBS png16 z)
windows_library(PkgConfig::QRCODEGEN HEADER qrcodegen/qrcodegen.hpp LIBS qrcodegencpp)
windows_library(SQLite::SQLite3 HEADER sqlite3.h LIBS sqlite3)
windows_library(CURL::libcurl SYSTEM winhttp)
windows_library(OpenSSL::Crypto SYSTEM bcrypt crypt32)
windows_library(nlohmann_json::nlohmann_json HEADER nlohmann/json.hpp)
windows_library(mupdf_libs HEADER mupdf/fitz.h LIBS mupdf mupdf-third openjp2 jpeg z)

find_package(Threads REQUIRED)
# libz-mingw-w64-dev's, for the HTTP library's compression.
find_package(ZLIB REQUIRED)

# One static program that needs only the system's DLLs, started from a console.
add_link_options(-static -static-libgcc -static-libstdc++)
enable_language(RC)

if(TINTORA_TESTS)
  # Debian's GoogleTest sources (libgtest-dev), built with the program's compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Unit tests bound to Linux run there only: those of the POSIX platform layer (processes, sockets, CUPS,
# Avahi, the browser), and those whose fixtures are made by Linux tools (ImageMagick and friends, started
# with posix_spawn).
set(LINUX_ONLY_TESTS
  process printers system mdns browser server whatsapp_bridge admin_dashboard pdf_document preview_engine print_engine
  routes_job routes_poster routes_whatsapp upload_parts file_utils image_converter office_converter pdf_merge pdf_writer poster_pdf qr_code qr_payload render_engine )
list(JOIN LINUX_ONLY_TESTS "|" LINUX_ONLY_TESTS)
set(LINUX_ONLY_TESTS "/(${LINUX_ONLY_TESTS})_test\\.cpp$")
