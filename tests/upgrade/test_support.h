// Helpers shared by the upgrade and console suites: COM names mapped to pseudo-terminals
// through a temporary XDG_CONFIG_HOME, a scripted peer on a pty, a view that records what
// the sequence shows, and a guard that restores the image table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upgrade/headless_view.h"
#include "tests/support/frame.h"
#include "tests/support/port_map.h"
#include "tests/support/scripted_peer.h"
#include "image/image_table.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
double SecondsBetween(Clock::time_point from, Clock::time_point to);

using testsupport::PortMap;

// Saves the whole image table and puts it back when it goes.
class TableGuard {
public:
  TableGuard();
  ~TableGuard();
  TableGuard(const TableGuard &) = delete;
  TableGuard &operator=(const TableGuard &) = delete;

private:
  std::unique_ptr<ImageTableData> saved_;
};

struct Byte {
  uint32_t address;
  uint8_t value;
};
// Replaces the table's contents with these records, in this order.
void FillTable(const std::vector<Byte> &records);
// `count` records with consecutive addresses from `first`, values from `value` upwards.
std::vector<Byte> Consecutive(uint32_t first, int count, uint8_t value);
// The same with every value 0xFF.
std::vector<Byte> Blank(uint32_t first, int count);
std::vector<Byte> Join(std::initializer_list<std::vector<Byte>> parts);

// The bytes in hex, spaced: "02 01 00 02 00 ..."
std::string Hex(const std::vector<uint8_t> &bytes);

// Compares a device's memory with the image table: each record for program memory
// 0x200..0x262F against `program`, each for the data EEPROM 0xF00080..0xF000FF against
// `eeprom` (at the address's low byte). Returns how many records were compared and sets
// `wrong` to how many differ.
int CompareImageWithMemory(const std::vector<uint8_t> &program, const std::vector<uint8_t> &eeprom, int &wrong);
// An UpgradeView that records what the sequence shows, with times.
class RecordingView : public HeadlessUpgradeView {
public:
  struct Text {
    StatusColour colour;
    std::string text;
    Clock::time_point when;
  };
  void ShowStatus() override;
  void SetStatusText(const std::string &text) override;
  void SetProgress(int position) override;
  void ArmStartTimer() override;
  void DisarmStartTimer() override;

  std::vector<Text> texts;
  int showStatusCalls = 0;
  int advances = 0;  // SetProgress calls other than the reset to 0
  int resets = 0;
  int advancesWhenFull = 0;  // advances counted when the bar first reached its maximum
  Clock::time_point lastAdvance{};
  std::vector<Clock::time_point> arms;
  int disarms = 0;
};

// Sets the view for the sequence and clears it again.
class ViewScope {
public:
  explicit ViewScope(UpgradeView *view);
  ~ViewScope();
};

}  // namespace testsupport
