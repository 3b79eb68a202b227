// The image the console installs.
#include "cli/run/image_load.h"

#include "cli/run/console_platform.h"
#include "image/crc32.h"
#include "image/embedded_image.h"
#include "cli/run/exit_codes.h"
#include "cli/run/failure_report.h"
#include "cli/run/hex_file.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "image/regular_file.h"

namespace {

// The file's bytes as the parent process handed them over on standard input.
int LoadHandedOver(const CliOptions &options, HexFileReport &report) {
  std::string bytes, problem;
  if (ReadStandardInput(bytes, RegularFileLimit, problem) != 0) {
    report.problem = options.hexPath + ": " + problem;
    return -1;
  }
  // Compared before the text is parsed: bytes whose CRC-32 differs from the given one never reach
  // LoadHexTextStrictly.
  if (const uint32_t crc = Crc32(bytes); crc != options.hexCrc32) {
    char text[160];
    // The buffer takes only the fixed words and the numbers; the path, whose length has no bound
    // here, is joined as a std::string below.
    std::snprintf(text, sizeof text,
                  ": the %zu bytes handed over on standard input have the CRC-32 %08x, not %08x as checked",
                  bytes.size(), static_cast<unsigned>(crc), static_cast<unsigned>(options.hexCrc32));
    report.problem = options.hexPath + text;
    return -1;
  }
  return LoadHexTextStrictly(options.hexPath, std::move(bytes), report);
}

}  // namespace

std::string LoadImage(const CliOptions &options, std::FILE *human, RunImage &image) {
  // Back to the defaults, so that a refused load leaves no earlier path or bytes in `image`.
  image = RunImage{};
  if (options.hexPath.empty()) {
    // A load that reports success but leaves no records is refused as well.
    if (LoadImageFromMemo(EmbeddedImageMemo{}) != 0 || ImageTable.RecordCount <= 0)
      return "the built-in image did not load";
    return "";
  }
  // Checked strictly and loaded from the same bytes; replaces the built-in image.
  HexFileReport report;
  const int loaded =
      options.hexFromStdin ? LoadHandedOver(options, report) : LoadHexFileStrictly(options.hexPath, report);
  if (loaded != 0) {
    // LoadHandedOver can fail before it reaches the code that empties the table, so the table is
    // emptied here for every failure.
    ImageTable.RecordCount = 0;
    return report.problem;
  }
  // Warnings do not depend on `human`: they appear even when the summary is left out.
  for (const std::string &warning : report.warnings) std::fprintf(stderr, "vantor2-cli: warning: %s\n", warning.c_str());
  if (human != nullptr) std::fprintf(human, "vantor2-cli: %s\n", report.summary.c_str());
  image.source = options.hexPath;
  image.fromFile = true;
  // Moved rather than copied, so report.text must not be relied on after this.
  image.fileBytes = std::move(report.text);
  image.fileCrc32 = report.crc32;
  return "";
}

int RefuseUnfitRunImage() {
  UpgradeFailure failure{};
  if (ImageFitForUpgrade(failure)) return 0;
  ReportUpgradeFailure(failure);
  return ExitProgrammingError;
}
