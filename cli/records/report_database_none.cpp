// --report odbc:... in a build without ODBC.
#include "cli/records/record_report.h"

int ReportFromDatabase(const std::string &, const std::string &, ReportFigures &, std::string &problem) {
  problem = "this vantor2-cli was built without ODBC, so --report cannot read odbc:...; give --log a file";
  return -1;
}
