// --dry-run: the line's plan for the loaded image.
#include "cli/listing/dry_run.h"

#include <vector>

#include "link/codec.h"
#include "cli/records/image_digest.h"
#include "image/image_table.h"
#include "cli/records/json_events.h"
#include "upgrade/upgrade.h"

namespace {

// The upgrade's shape (its requests, passes and wake-up lines) is upgrade.h's; only the
// line's own figures are here.
constexpr double LineBaud = 19200;
// With LineBaud this makes 1920 bytes a second.
constexpr double BitsPerByte = 10;

// A channel that only counts what a frame puts on the line.
class CountingChannel : public ByteChannel {
public:
  // There is never anything to read here; only the writes matter for the count.
  PortRead ReadByte(uint8_t &) override { return PortRead::NoByte; }
  bool WriteByte(uint8_t) override {
    ++count;
    return true;
  }
  uint64_t count = 0;
};

// Runs the link's own SendFrame into a fresh counter, so the figure follows the framing code by
// itself if that changes. The size is cast to 16 bits, so a payload must stay below 65536 bytes.
uint64_t FrameBytes(const std::vector<uint8_t> &payload) {
  CountingChannel channel;
  SendFrame(channel, payload.data(), static_cast<uint16_t>(payload.size()));
  return channel.count;
}

// One exchange: the request's frame out, the usual reply's frame back.
void AddExchange(LinePlan &plan, const std::vector<uint8_t> &request, size_t replyPayload) {
  plan.bytesSent += FrameBytes(request);
  // replyPayload must be at least 1, because the first byte is overwritten with the command.
  std::vector<uint8_t> reply(replyPayload, 0x00);
  reply[0] = request[0];  // the bootloader's replies start with the command
  plan.bytesReceived += FrameBytes(reply);
}

// Lays out the five-byte head and then the data. The address goes lowest byte first and loses
// anything above 24 bits: 0x012345 becomes 45 23 01. `data` may be nullptr when `length` is 0, as
// the erase requests use it.
std::vector<uint8_t> Request(uint8_t command, uint8_t count, uint32_t address, const uint8_t *data, size_t length) {
  std::vector<uint8_t> request(5 + length);
  request[0] = command;
  request[1] = count;
  request[2] = static_cast<uint8_t>(address);
  request[3] = static_cast<uint8_t>(address >> 8);
  request[4] = static_cast<uint8_t>(address >> 16);
  for (size_t i = 0; i < length; ++i) request[5 + i] = data[i];
  return request;
}

}  // namespace

// ImageTable must be loaded before the call. The exchanges are added in the order version, erase,
// program writes, EEPROM writes, closing, and the table is walked once for each of the two write
// passes.
LinePlan PlanLine(const RunImage &image) {
  const UpgradePlan upgrade = PlanUpgrade();
  LinePlan plan;
  plan.image = DescribeImage(image, upgrade);
  plan.wakeUpLines = WakeUpLines;
  plan.wakeUpBytes = static_cast<uint64_t>(WakeUpLines) * FlashRequestBytes;
  // Dividing by 1000.0 and not 1000 keeps the fraction of a second. Only the pauses are counted,
  // not the time the bytes themselves take.
  plan.wakeUpSeconds = WakeUpLines * (WakeUpPauseMs / 1000.0);

  // The version request is just two bytes, without the address that Request would add, and its
  // reply is the only one planned with four.
  AddExchange(plan, {0x00, 0x02}, 4);
  for (int32_t i = 0; i < EraseRequests; ++i) AddExchange(plan, Request(0x03, EraseCount, EraseAddress(i), nullptr, 0), 2);

  // The write passes' requests carry the count byte DataLength / BlockSize.
  const auto countByte = [](const BlockRequest &r) { return static_cast<uint8_t>(r.DataLength / r.BlockSize); };
  // One buffer serves both passes; FormRun refills it for each run before it is used.
  uint8_t block[8];
  // The loop header has no step, because the index moves on by the length of each run.
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    const uint32_t address = ImageTable.Records[index].Address;
    // The run starts at `index`, so its address is read from that record first. The returned
    // length must be at least 1, or the loop would not end.
    const int32_t length = FormRun(index, block);
    if (ProgramPassSends(address, block))
      AddExchange(plan, Request(ProgramPassRequest.Command, countByte(ProgramPassRequest), address, block, 8), 2);
    // Runs that the pass does not send are stepped over in the same way.
    index += length;
  }
  for (int32_t index = 0; index < ImageTable.RecordCount;) {
    const uint32_t address = ImageTable.Records[index].Address;
    const int32_t length = FormRun(index, block);
    // This pass chooses by address alone, while the program pass also looks at the block's
    // contents. The address sent is cut down with EepromAddressMask.
    if (EepromPassSends(address))
      AddExchange(plan, Request(EepromPassRequest.Command, countByte(EepromPassRequest), address & EepromAddressMask,
                                block, 8),
                  2);
    index += length;
  }
  AddExchange(plan, {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF}, 2);
  // 3840 bytes in both directions together make 2.0 s. The wake-up bytes are in neither sum;
  // PrintLinePlan adds the wake-up time separately.
  plan.lineSeconds = static_cast<double>(plan.bytesSent + plan.bytesReceived) * BitsPerByte / LineBaud;
  return plan;
}

void PrintLinePlan(std::FILE *out, const LinePlan &plan, bool portsFollow) {
  const ImageFacts &image = plan.image;
  std::fprintf(out, "Image:          %s, %d records in %d runs, CRC-32 %s\n",
               image.source == "built-in" ? "the built-in image" : image.source.c_str(), static_cast<int>(image.records),
               static_cast<int>(image.runs), Crc32Text(image.textCrc32).c_str());
  // The bytes per line are worked back from the total, so wakeUpLines must not be 0.
  std::fprintf(out, "Wake-up:        %d lines of %llu bytes, %d ms apart: %.1f s\n", static_cast<int>(plan.wakeUpLines),
               static_cast<unsigned long long>(plan.wakeUpBytes / static_cast<uint64_t>(plan.wakeUpLines)),
               static_cast<int>(WakeUpPauseMs), plan.wakeUpSeconds);
  std::fprintf(out, "Blocks:         %d program-memory, %d data-EEPROM\n", static_cast<int>(image.programBlocks),
               static_cast<int>(image.eepromBlocks));
  std::fprintf(out, "Exchanges:      %d (%d version, %d erase, %d + %d writes, %d closing)\n",
               static_cast<int>(image.exchanges), static_cast<int>(VersionRequests), static_cast<int>(EraseRequests),
               static_cast<int>(image.programBlocks), static_cast<int>(image.eepromBlocks),
               static_cast<int>(ClosingRequests));
  std::fprintf(out, "Bytes sent:     %llu in frames, %llu with the wake-up lines\n",
               static_cast<unsigned long long>(plan.bytesSent),
               static_cast<unsigned long long>(plan.bytesSent + plan.wakeUpBytes));
  std::fprintf(out, "Bytes received: %llu (the bootloader's usual replies)\n",
               static_cast<unsigned long long>(plan.bytesReceived));
  std::fprintf(out, "Line time:      %.1f s at 19200 baud, %.1f s with the wake-up phase\n", plan.lineSeconds,
               plan.lineSeconds + plan.wakeUpSeconds);
  if (portsFollow) std::fprintf(out, "Nothing is sent (dry run); each port is opened and closed again:\n");
  else std::fprintf(out, "Nothing was opened or sent (dry run).\n");
  // Flushed so that the plan is out before the caller goes on, for instance to open the ports.
  std::fflush(out);
}

void PrintLinePlanJson(std::FILE *out, const LinePlan &plan) {
  JsonObject object;
  object.Add("event", "plan");
  AddImageFields(object, plan.image);
  object.Add("planned_exchanges", plan.image.exchanges)
      .Add("wake_up_lines", plan.wakeUpLines)
      .Add("wake_up_bytes", plan.wakeUpBytes)
      .Add("wake_up_s", plan.wakeUpSeconds)
      .Add("bytes_sent", plan.bytesSent)
      .Add("bytes_received", plan.bytesReceived)
      .Add("line_s", plan.lineSeconds);
  std::fprintf(out, "%s\n", object.Text().c_str());
  std::fflush(out);
}
