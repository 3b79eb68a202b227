// --dry-run with --port: each port opened and closed again, nothing sent.
#include "cli/listing/preflight.h"

#include "link/com_names.h"
#include "upgrade/failure_text.h"
#include "cli/records/json_text.h"
#include "link/port.h"
#include "cli/run/port_remedy.h"
#include "cli/run/printable.h"
#include "cli/records/run_report.h"

// Opens and releases one port, keeping the outcome in a PortCheck that the two printers below turn
// into a text line or a JSON object. Success is read from the shared PortHandle after SelectPort,
// where -1 means the port did not open.
PortCheck CheckPort(const std::string &port) {
  PortCheck check;
  check.port = port;
  check.behind = ComNameSummary(port);
  SelectPort(port);
  check.opens = PortHandle != -1;
  if (!check.opens) {
    // Both texts are taken before SelectPort("") below, while the failed selection is still the
    // latest one.
    check.reason = PortRefusalReason();
    check.remedy = ConsolePortRemedy(LastPortError(), PortDevice(port));
  }
  SelectPort("");  // closes it, the device's state put back as found
  return check;
}

// The width is a minimum: a shorter name is padded on the right, a longer one is printed whole and
// shifts its line.
void PrintPortCheck(std::FILE *out, const PortCheck &check, size_t width) {
  if (check.opens)
    std::fprintf(out, "%-*s  can be opened: %s\n", static_cast<int>(width), Printable(check.port).c_str(),
                 Printable(check.behind).c_str());
  else
    std::fprintf(out, "%-*s  cannot be opened (%s): %s. %s\n", static_cast<int>(width), Printable(check.port).c_str(),
                 WrongComSettingsText, Printable(check.reason).c_str(), check.remedy.c_str());
  std::fflush(out);
}

void PrintPortCheckJson(std::FILE *out, const PortCheck &check) {
  JsonObject object;
  object.Add("event", "port_check").Add("port", check.port).Add("behind", check.behind).Add("ok", check.opens);
  // Both keys are present either way, so a reader finds null rather than a missing field.
  if (check.opens) object.AddNull("reason").AddNull("remedy");
  else object.Add("reason", check.reason).Add("remedy", check.remedy);
  std::fprintf(out, "%s\n", object.Text().c_str());
  std::fflush(out);
}
