# Turns firmware.hex into a C++ source that holds its lines as string_view literals.
# Run by the build:  cmake -DINPUT=<firmware.hex> -DOUTPUT=<file.cpp> -P embed_hex.cmake
# Every line must be a record: ':' followed by hex digits. Anything else stops the build,
# since the loader takes its fields at fixed character positions.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_hex.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()

file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
# A final line end closes the last line; it does not open another one.
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(body "")
set(count 0)
foreach(line IN LISTS lines)
  math(EXPR count "${count} + 1")
  if(NOT line MATCHES "^:[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${INPUT}: line ${count} is not an Intel HEX record: '${line}'")
  endif()
  string(APPEND body "    \"${line}\"sv,\n")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no lines")
endif()

set(source "// Generated at build time from firmware.hex by embed_hex.cmake. Do not edit.
#include <array>
#include <span>
#include <string_view>

#include \"image/embedded_image.h\"

using namespace std::string_view_literals;

namespace {
constexpr std::array<std::string_view, ${count}> kFirmwareLines = {
${body}};
}  // namespace

std::span<const std::string_view> EmbeddedImageLines() { return kFirmwareLines; }
")

# Rewrite only on change, so an unchanged image does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
