// The check an image passes before an upgrade sends anything.
#include "upgrade/upgrade_fit.h"

#include <algorithm>
#include <vector>

#include "image/image_table.h"
#include "upgrade/upgrade.h"

namespace {

// Length of the block FormRun works on and of what a pass sends: a block from address a covers a
// to a + 7, even when the run is shorter.
constexpr int32_t BlockLength = 8;

// A negative index means no single record is at fault, and address and line become 0. Any other
// index must lie below RecordCount, as it is not checked here. The reason is kept as a pointer, so
// it has to outlive the refusal; string literals do.
ImageRefusal Refusal(const char *reason, int32_t index) {
  if (index < 0) return ImageRefusal{reason, 0, 0};
  const ImageRecord &record = ImageTable.Records[index];
  return ImageRefusal{reason, record.Address, record.SourceLine};
}

// Values are compared by their low eight bits alone: 0x1FF and 0xFF count as equal.
uint8_t ValueAt(int32_t index) { return static_cast<uint8_t>(ImageTable.Records[index].Value & 0xFF); }

// The table index of the first record (in table order) whose address an earlier record gave
// with another value; -1 when there is none.
int32_t FirstConflictingRecord() {
  const int32_t count = ImageTable.RecordCount;
  // Addresses that rise from each record to the next (every image a build writes) give no
  // address twice: no need to sort.
  int32_t rising = 1;
  while (rising < count && ImageTable.Records[rising].Address > ImageTable.Records[rising - 1].Address) ++rising;
  // A single record ends here too. Addresses 0x200, 0x201, 0x201 stop the scan at 2, below the
  // count of 3, and go on to the sort.
  if (rising >= count) return -1;
  std::vector<int32_t> order(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  // By address, and within one address in table order.
  std::sort(order.begin(), order.end(), [](int32_t a, int32_t b) {
    // std::sort does not keep equal elements in order, so the index breaks ties. The first entry
    // of each group is thereby the earliest record for its address.
    const uint32_t left = ImageTable.Records[a].Address, right = ImageTable.Records[b].Address;
    return left != right ? left < right : a < b;
  });
  int32_t first = -1;
  for (size_t group = 0; group < order.size();) {
    const uint32_t address = ImageTable.Records[order[group]].Address;
    const uint8_t value = ValueAt(order[group]);
    size_t next = group + 1;
    for (; next < order.size() && ImageTable.Records[order[next]].Address == address; ++next) {
      const int32_t index = order[next];
      // Comparing with the group's first value is enough: up to the first difference, all values
      // equal it.
      if (ValueAt(index) != value) {
        // Groups come in address order, so the lowest index over all of them must be kept. With
        // conflicts at record 3 for 0x200 and at record 2 for 0x300, the answer is 2.
        if (first < 0 || index < first) first = index;
        break;  // the rest of this group comes later in the table
      }
    }
    while (next < order.size() && ImageTable.Records[order[next]].Address == address) ++next;
    group = next;
  }
  return first;
}

// The table index of the first record whose address has a bit above bit 23; -1 when none.
int32_t FirstAddressAbove24Bits() {
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i)
    if (ImageTable.Records[i].Address > HighestSentAddress) return i;
  return -1;
}

}  // namespace

// Writes refusal only when it returns false. The table-wide checks come first, so the walk over
// the runs sees only addresses of at most 24 bits.
bool CheckImageTable(ImageRefusal &refusal) {
  if (ImageTable.RecordCount <= 0) {
    const ImageEmptying &emptied = ImageTable.EmptiedFor;
    refusal = emptied.reason != nullptr ? ImageRefusal{emptied.reason, emptied.address, emptied.sourceLine}
                                        : Refusal("the image table is empty", -1);
    return false;
  }
  if (const int32_t wide = FirstAddressAbove24Bits(); wide >= 0) {
    refusal = Refusal("this address does not fit in the 24 bits a request carries; its bits 24-31 would be "
                      "dropped and the byte written elsewhere (0x01000000 at 0x000000, the bootloader)",
                      wide);
    return false;
  }
  if (const int32_t conflict = FirstConflictingRecord(); conflict >= 0) {
    refusal = Refusal("this address is given twice with different values; flash written twice without an "
                      "erase would hold neither",
                      conflict);
    return false;
  }

  bool applicationBlock = false;
  uint8_t block[BlockLength];
  // Each round handles one run and moves on by its length, so FormRun must return at least 1 for
  // the loop to end.
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    const int32_t length = FormRun(index, block);
    const uint32_t first = ImageTable.Records[index].Address;
    const uint32_t last = ImageTable.Records[index + length - 1].Address;
    if (first < ErasedAreaFirst && last >= ErasedAreaFirst) {
      // Within a run, addresses rise by one per record, so the distance in addresses is also the
      // distance in records. A run from 0x1FE to 0x201 gives index + 2, the record at 0x200.
      const int32_t lost = index + static_cast<int32_t>(ErasedAreaFirst - first);
      refusal = Refusal("a run of bytes starts below 0x200 and reaches into the application area; the "
                        "program-memory pass skips such a run, so these bytes would never be written",
                        lost);
      return false;
    }
    if (ProgramPassSends(first, block) && first < UncheckedBlocksFrom) {
      // The whole block counts, not just the run's bytes: 0x3DF8 ends at 0x3DFF and passes, 0x3E00
      // ends at 0x3E07 and is refused.
      const uint64_t blockLast = uint64_t{first} + BlockLength - 1;
      if (blockLast > ErasedAreaLast) {  // the pass sends nothing below ErasedAreaFirst
        refusal = Refusal("a program-memory block lies outside 0x200..0x3DFF, the area the erase pass "
                          "clears; it would be written over flash that was not erased",
                          index);
        return false;
      }
      // For example 0x204 leaves 4: its block would cover 0x204 to 0x20B, across the boundary at
      // 0x208.
      if (first % BlockLength != 0) {
        refusal = Refusal("a program-memory block starts at an address that is not a multiple of 8; its eight "
                          "bytes would straddle two of the device's write blocks",
                          index);
        return false;
      }
      applicationBlock = true;
    }
    // 0xF000F8 + 7 is 0xF000FF and still fits; a block from 0xF000F9 is refused even if its run
    // holds one byte.
    if (EepromPassSends(first) && uint64_t{first} + BlockLength - 1 > EepromEnd) {
      refusal = Refusal("a data-EEPROM block starts here and reaches past 0xF000FF; the pass sends eight bytes "
                        "from this address, and those beyond the 256-byte EEPROM would be written elsewhere",
                        index);
      return false;
    }
    index += length;
  }
  // An image with only configuration or EEPROM data gets this far, since blocks from 0x300000 up
  // never set the flag.
  if (!applicationBlock) {
    refusal = Refusal("the image has no program-memory block to write in 0x200..0x3DFF; the erase pass "
                      "would leave the device without an application",
                      -1);
    return false;
  }
  return true;
}
