// Compares the program memory in a device's HEX dump with the embedded image over the
// application area 0x200..0x262F. Usage: vantor2_window_dumpcheck DUMP.hex
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image/embedded_image.h"

namespace {

// End is exclusive, so 0x262F is the last address compared.
constexpr uint32_t First = 0x200, End = 0x2630;

// Gives -1 when the pair runs past the end of the line; a real byte is 0..255, so Read can tell a
// data record that was cut short.
int HexByte(const std::string &line, size_t at) {
  if (at + 2 > line.size()) return -1;
  return static_cast<int>(std::strtoul(line.substr(at, 2).c_str(), nullptr, 16));
}

// Plain Intel HEX (data, end-of-file and extended linear address records) into a memory
// image; false for a line it cannot read.
template <typename Lines>
bool Read(const Lines &lines, std::vector<int> &memory) {
  uint32_t upper = 0;
  for (const auto &text : lines) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    // A record without data already takes 11 characters: colon, count, four address digits, type
    // and checksum. The header reads below therefore stay inside the line.
    if (line[0] != ':' || line.size() < 11) return false;
    const int count = HexByte(line, 1), type = HexByte(line, 7);
    const uint32_t offset = static_cast<uint32_t>(HexByte(line, 3) << 8 | HexByte(line, 5));
    if (type == 1) break;
    if (type == 4) {
      // The two data bytes become address bits 16 to 31 for the data records that follow: 00 and
      // F0 give 0x00F00000.
      upper = static_cast<uint32_t>(HexByte(line, 9) << 8 | HexByte(line, 11)) << 16;
      continue;
    }
    if (type != 0) continue;
    for (int i = 0; i < count; ++i) {
      const int value = HexByte(line, 9 + 2 * static_cast<size_t>(i));
      if (value < 0) return false;
      const uint32_t address = upper + offset + static_cast<uint32_t>(i);
      // Bytes above the vector's end, such as those at 0xF00000, are dropped; the vector never
      // grows.
      if (address < memory.size()) memory[address] = value;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DUMP.hex\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  std::vector<std::string> dumpLines;
  for (std::string line; std::getline(file, line);) dumpLines.push_back(line);
  // -1 marks an address that no record filled, so a byte present on one side only counts as a
  // difference.
  std::vector<int> device(0x8000, -1), image(0x8000, -1);
  // A file that cannot be opened yields no lines and ends here too. Exit code 2 means nothing was
  // compared, 1 a difference, 0 a match.
  if (dumpLines.empty() || !Read(dumpLines, device) || !Read(EmbeddedImageLines(), image)) {
    std::fprintf(stderr, "cannot read %s or the embedded image\n", argv[1]);
    return 2;
  }
  for (uint32_t a = First; a < End; ++a) {
    if (device[a] != image[a]) {
      std::fprintf(stderr, "0x%04X: device 0x%02X, image 0x%02X\n", a, device[a], image[a]);
      return 1;
    }
  }
  std::printf("program memory 0x%X..0x%X holds the image\n", First, End - 1);
  return 0;
}
