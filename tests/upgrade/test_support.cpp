/*
 * Supplies the data and observers that the upgrade tests share. Byte lists are built by small
 * generators, joined, and written into the global ImageTable, which a guard object copies
 * beforehand and puts back at the end of its scope. A view subclass passes each call on to its
 * headless base and then logs it with steady-clock times, so tests can check order and pacing
 * afterwards. After a run, the same ImageTable serves as the reference for the device's memory.
 */
#include "tests/upgrade/test_support.h"

#include <cstdio>

#include "upgrade/upgrade.h"

namespace testsupport {

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------
TableGuard::TableGuard() : saved_(std::make_unique<ImageTableData>(ImageTable)) {}
TableGuard::~TableGuard() { ImageTable = *saved_; }

// Entries past the new RecordCount keep their old contents, so readers must stop at the count.
void FillTable(const std::vector<Byte> &records) {
  ImageTable.RecordCount = 0;
  for (const Byte &record : records) {
    ImageRecord &entry = ImageTable.Records[ImageTable.RecordCount];
    entry.Address = record.address;
    entry.Value = record.value;
    entry.SourceLine = 1;
    ++ImageTable.RecordCount;
  }
}

std::vector<Byte> Consecutive(uint32_t first, int count, uint8_t value) {
  std::vector<Byte> bytes;
  // Values wrap at 8 bits: value 0xFE with count 4 gives FE FF 00 01.
  for (int i = 0; i < count; ++i) bytes.push_back({first + static_cast<uint32_t>(i), static_cast<uint8_t>(value + i)});
  return bytes;
}

std::vector<Byte> Blank(uint32_t first, int count) {
  std::vector<Byte> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back({first + static_cast<uint32_t>(i), 0xFF});
  return bytes;
}

std::vector<Byte> Join(std::initializer_list<std::vector<Byte>> parts) {
  std::vector<Byte> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  // Room for a space, two digits and the terminating null.
  char item[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += item;
  }
  return text;
}

// ---------------------------------------------------------------------------------------
void RecordingView::ShowStatus() {
  HeadlessUpgradeView::ShowStatus();
  ++showStatusCalls;
}

void RecordingView::SetStatusText(const std::string &text) {
  HeadlessUpgradeView::SetStatusText(text);
  texts.push_back({Colour(), text, Clock::now()});
}

void RecordingView::SetProgress(int position) {
  HeadlessUpgradeView::SetProgress(position);
  if (position == 0) {
    ++resets;
  } else {
    ++advances;
    lastAdvance = Clock::now();
    // Zero means not yet full, so later calls keep the first count. Progress() must be read after
    // the base call above has taken the new position.
    if (advancesWhenFull == 0 && Progress() == ProgressMaximum) advancesWhenFull = advances;
  }
}

void RecordingView::ArmStartTimer() {
  HeadlessUpgradeView::ArmStartTimer();
  arms.push_back(Clock::now());
}

void RecordingView::DisarmStartTimer() {
  HeadlessUpgradeView::DisarmStartTimer();
  ++disarms;
}

ViewScope::ViewScope(UpgradeView *view) { SetUpgradeView(view); }
// Clears the view instead of restoring an earlier one, so scopes must not be nested.
ViewScope::~ViewScope() { SetUpgradeView(nullptr); }

int CompareImageWithMemory(const std::vector<uint8_t> &program, const std::vector<uint8_t> &eeprom, int &wrong) {
  int compared = 0;
  wrong = 0;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    const uint8_t value = static_cast<uint8_t>(r.Value & 0xFF);
    // Records outside both ranges are skipped and not counted; repeated addresses count each time.
    if (r.Address >= 0x200 && r.Address <= 0x262F) {
      ++compared;
      if (program.at(r.Address) != value) ++wrong;
    } else if (r.Address >= 0xF00080 && r.Address <= 0xF000FF) {
      ++compared;
      // 0xF00085 is looked up at eeprom index 0x85; at() throws if the vector is too short.
      if (eeprom.at(r.Address & 0xFF) != value) ++wrong;
    }
  }
  return compared;
}

}  // namespace testsupport
