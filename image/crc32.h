// CRC-32 as zlib, gzip, PNG and the `crc32` command compute it (reflected polynomial
// 0xEDB88320, start and final inversion), so a user can check a file's figure with any of
// them.
#pragma once

#include <cstdint>
#include <string_view>

// CRC-32 of the bytes.
uint32_t Crc32(std::string_view bytes);
// The CRC-32 of earlier bytes, `crc` (0 for none), continued over these.
uint32_t Crc32(uint32_t crc, std::string_view bytes);
