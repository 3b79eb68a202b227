// The check an image passes before an upgrade sends anything. Flash can only clear bits, and
// the erase pass clears 0x200..0x3DFF alone, so some tables would leave a device with a
// corrupt or missing application while every request succeeds and the tool reports success.
// Such a table is refused before the first wake-up line.
#pragma once

#include <cstdint>

// The area the erase pass clears: 240 requests of 64 bytes from 0x200.
inline constexpr uint32_t ErasedAreaFirst = 0x200;
inline constexpr uint32_t ErasedAreaLast = 0x3DFF;
// Program-memory blocks at and above this address (configuration and data-EEPROM ranges
// among them) are sent without being checked against the erased area.
inline constexpr uint32_t UncheckedBlocksFrom = 0x300000;
// Requests carry 24 address bits; the highest address a record can have.
inline constexpr uint32_t HighestSentAddress = 0xFFFFFF;
// The data EEPROM: 256 bytes from 0xF00000 (the data-EEPROM pass writes the upper half).
inline constexpr uint32_t EepromStart = 0xF00000;
inline constexpr uint32_t EepromEnd = 0xF000FF;

struct ImageRefusal {
  const char *reason;   // a sentence without a final full stop
  uint32_t address;     // the first offending address; 0 when no one byte is at fault
  int32_t sourceLine;   // the HEX line that carried that byte; 0 when no one byte is at fault
};

// Whether the current ImageTable can be installed. False, with the reason, for:
// - an empty table (with the reason a load gave when it emptied the table on purpose, see
//   ImageTableData::EmptiedFor);
// - an address above HighestSentAddress: its bits 24-31 would be dropped on the wire, so
//   0x01000000 would be written at 0x000000 (the bootloader) and 0xFF000100 at 0x100;
// - an address given twice with different values (flash written twice without an erase
//   between ends up with the AND of both); equal values are harmless;
// - a run that starts below ErasedAreaFirst and reaches it: the pass skips such a run whole,
//   so its bytes from ErasedAreaFirst on would be lost;
// - a block the program-memory pass would send below UncheckedBlocksFrom that lies wholly or
//   partly outside ErasedAreaFirst..ErasedAreaLast (written over flash nobody erased), or
//   whose address is not a multiple of 8: it would straddle two of the device's eight-byte
//   write blocks;
// - a block the data-EEPROM pass would send (eight bytes from its address, filled with
//   0xFF) that reaches past EepromEnd: the bytes beyond the EEPROM would land elsewhere;
// - no program-memory block to send within the erased area: the erase pass would leave the
//   device without an application.
// The first of these found is reported: the table-wide ones in that order, then the runs in
// table order.
bool CheckImageTable(ImageRefusal &refusal);
