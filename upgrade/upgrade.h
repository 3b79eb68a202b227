// The upgrade: the wake-up half (ten wake-up lines 300 ms apart, start timer armed) and
// the programming half (version check, erase pass, program-memory pass, data-EEPROM
// pass, success text, closing request). Everything reports through the view set with
// SetUpgradeView and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "link/commands.h"
#include "upgrade/upgrade_view.h"

// The shape of every upgrade, written here once: the sequence below follows it, and the
// front ends take it from here when they plan an upgrade (the console's dry run) or count
// its exchanges (its progress, the words for a failed erase request).
inline constexpr int32_t WakeUpLines = 10;          // wake-up lines before the bootloader is asked
inline constexpr int32_t WakeUpPauseMs = 300;       // the pause after each of them
inline constexpr int32_t EraseRequests = 240;       // the erase pass: request i erases from
inline constexpr uint32_t EraseStart = 0x200;       //   EraseStart + EraseStep * i
inline constexpr uint32_t EraseStep = 64;
inline constexpr uint8_t EraseCount = 64;           // the count byte each erase request carries
inline constexpr uint8_t EraseAttempts = 4;
inline constexpr uint32_t EepromAddressMask = 0xFFF;  // the data-EEPROM pass sends its addresses masked
// The write requests of the two passes; only Address changes from block to block.
inline constexpr BlockRequest ProgramPassRequest{.Command = 0x02, .DataLength = 8, .Address = 0, .BlockSize = 8,
                                                 .UnitSize = 1, .Attempts = 16};
inline constexpr BlockRequest EepromPassRequest{.Command = 0x05, .DataLength = 8, .Address = 0, .BlockSize = 1,
                                                .UnitSize = 1, .Attempts = 4};
// Every upgrade makes one version request before the erase pass and one closing request
// after the data-EEPROM pass.
inline constexpr int32_t VersionRequests = 1;
inline constexpr int32_t ClosingRequests = 1;

// The view the sequence reports to; set by the window or the console before any of the
// routines below runs.
void SetUpgradeView(UpgradeView *view);
UpgradeView *CurrentUpgradeView();

// Status texts, exactly as the window shows them.
inline constexpr const char *ProgrammingText = "Programming            ";  // 12 blanks
inline constexpr const char *ProgrammingErrorText = "Programming error";
inline constexpr const char *ProgrammingSuccessText = "Programming Succesfull";

// Mode 0: the wake-up half, returns 0. Mode 1: the programming half, returns 0 when it
// stops on a failure, else the result of SendFinish.
int RunUpgrade(int mode);
// Each returns 0 when complete, -1 after a failure it has already shown.
int ErasePass();
int WriteProgramPass();
int WriteEepromPass();
void ShowProgrammingError();

// Bodies of the window's handlers, shared with the console front end.
//
// An image table that would leave the device corrupt or without an application although
// every request succeeds (an empty table, an address given twice with different values,
// blocks outside the erased area, see CheckImageTable) is refused before anything is sent:
// OnUpgradeButton then shows "Programming error" with no wake-up line and the timer not
// armed, the programming half (RunUpgrade(1)) does the same should the table have changed
// after the wake-up half, and so does OnProgramPassButton. LastUpgradeFailure() then has
// step "image" with the reason, the first offending address and its HEX line.
//
// Every request drops whatever input is waiting before it goes out (see Transact), so
// replies of an earlier upgrade that was cut off cannot be taken for this one's.
void OnUpgradeButton();       // "Upgrade software" pressed (Button2Click)
void OnStartTimer();          // the start timer expired (Timer1Timer)
void OnProgramPassButton();   // the hidden program-pass button (Button1Click)

// ---------------------------------------------------------------------------------------
// For the front ends and the tests.

// Which step of the last upgrade failed and with what. Cleared when an upgrade starts
// (OnUpgradeButton, the programming half, OnProgramPassButton); step is nullptr while
// nothing has failed.
struct UpgradeFailure {
  const char *step;   // "image" (the table was refused), "version request", "erase request",
                      // "program-memory write", "data-EEPROM write"
  int32_t code;       // the routine's result: a link status code (-1..-5), a request-check
                      // code (-6..-11), or for the version request the reply's length
  int32_t index;      // erase: i (0..239); writes: table index of the run's first record;
                      // otherwise -1
  uint32_t address;   // the request's address (erase and writes, as sent); for "image" the
                      // first offending address; otherwise 0
  const char *reason; // "image": why the image was refused (a sentence without a final
                      // full stop); otherwise nullptr
  int32_t sourceLine; // "image": the HEX line that carried the first offending byte, 0 when
                      // the refusal concerns no one byte (an empty table)
};
UpgradeFailure LastUpgradeFailure();

// The check the upgrade makes of ImageTable before anything is sent, for a front end that
// wants the verdict without an upgrade (the console's dry run, the several-port run before
// it starts any port). False when the upgrade would refuse the table; `failure` is then
// what LastUpgradeFailure() would say after the refusal (step "image").
bool ImageFitForUpgrade(UpgradeFailure &failure);

// The run that starts at table index `index`: the record there and up to seven records
// that follow it directly in the table, each with an Address one above the one before.
// Fills `block` with eight 0xFF bytes and places the run's values from its first byte on.
// Returns the number of records in the run (1..8), or 0 when index is not below
// RecordCount (block then all 0xFF).
int32_t FormRun(int32_t index, uint8_t block[8]);
// Whether the program-memory pass sends the block of a run starting at `address`: not below
// 0x200, and not all 0xFF.
bool ProgramPassSends(uint32_t address, const uint8_t block[8]);
// Whether the data-EEPROM pass sends the block of a run starting at `address`: in
// 0xF00080..0xF000FF, whatever the block holds.
bool EepromPassSends(uint32_t address);
// The address the erase pass's request `i` (0..EraseRequests-1) carries.
constexpr uint32_t EraseAddress(int32_t i) { return EraseStart + EraseStep * static_cast<uint32_t>(i); }

// What an upgrade of the current table will do, worked out without sending anything.
struct UpgradePlan {
  int32_t runs = 0;           // runs of the table; each write pass advances once per run
  int32_t programWrites = 0;  // blocks the program-memory pass sends
  int32_t eepromWrites = 0;   // blocks the data-EEPROM pass sends
  int32_t progressSteps = 0;  // EraseRequests + 2 * runs
  int32_t exchanges = 0;      // VersionRequests + EraseRequests + programWrites + eepromWrites + ClosingRequests
  // exchangesDone[k]: exchanges ended when the programming half advances the progress
  // for the (k+1)-th time; progressSteps entries.
  std::vector<int32_t> exchangesDone;
};
UpgradePlan PlanUpgrade();
