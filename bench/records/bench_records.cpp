// --log odbc: figures against PostgreSQL 15 on this machine (a server of the benchmark's
// own, flushing to the disk as a line's would):
//  - the time from an upgrade's end (the record's end_time) to its row committed (the
//    server's commit time stamp), over 32 virtual devices upgraded at once: median and
//    maximum, for each of several runs;
//  - the time a run needs to empty a spool of 10,000 records (a run whose one port leads
//    nowhere, so that sending the spool is nearly all it does): median of several runs.
// Usage: vantor2_bench_records [DEVICES [RUNS]]
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/median.h"
#include "cli/records/database_log.h"
#include "tests/records/database_server.h"
#include "tests/support/port_map.h"
#include "devsim/virtual_device.h"

using namespace recordstest;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 32;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  DatabaseServer server;
  server.settings = "-c track_commit_timestamp=on";
  if (const std::string why = server.Start(); !why.empty()) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", why.c_str());
    return 1;
  }
  testsupport::PortMap ports;
  setenv("XDG_STATE_HOME", (ports.root() + "/state").c_str(), 1);
  const std::string log = server.LogArgument();

  std::printf("End of an upgrade to its row committed, %d devices at once (PostgreSQL 15, this machine):\n", devices);
  std::vector<double> medians, maxima;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::unique_ptr<devsim::VirtualDevice>> sims;
    std::string args;
    for (int i = 0; i < devices; ++i) {
      sims.push_back(std::make_unique<devsim::VirtualDevice>(devsim::Options{}));
      if (!sims.back()->Start()) return 1;
      args += " --port " + sims.back()->PortPath();  // COM names go to COM11 only
    }
    server.Psql("TRUNCATE vantor2_results");
    const std::string command = std::string("'") + VANTOR2_CLI_PATH + "'" + args + " --quiet --log '" + log +
                                "' >/dev/null 2>" + ports.root() + "/err.txt";
    const int status = std::system(command.c_str());
    const std::string lags = server.Psql(
        "SELECT EXTRACT(EPOCH FROM pg_xact_commit_timestamp(xmin) - end_time) FROM vantor2_results");
    std::vector<double> lag;
    std::istringstream in(lags);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lag.push_back(std::strtod(line.c_str(), nullptr) * 1000);
    const double median = Median(lag), maximum = lag.empty() ? 0 : *std::max_element(lag.begin(), lag.end());
    std::string results = server.Psql("SELECT result || ' ' || COUNT(*) FROM vantor2_results GROUP BY result");
    for (char &c : results)
      if (c == '\n') c = ';';
    std::printf("  run %d: %zu rows of %d (exit status %d: %s); median %.1f ms, max %.1f ms\n", run + 1, lag.size(),
                devices, WIFEXITED(status) ? WEXITSTATUS(status) : -1, results.c_str(), median, maximum);
    medians.push_back(median);
    maxima.push_back(maximum);
  }
  std::printf("  median of the runs' medians %.1f ms; median of their maxima %.1f ms\n", Median(medians),
              Median(maxima));

  // A spool of 10,000 records: one real record, each copy with an upgrade_id of its own.
  const std::string record = server.Psql("SELECT record FROM vantor2_results LIMIT 1");
  if (record.size() < 3) {
    std::fprintf(stderr, "no record to copy\n");
    return 1;
  }
  const std::string fields = record.substr(1, record.find('\n') - 1);  // the record without its opening brace
  const std::string spool = SpoolPathFor(log.substr(5));
  ports.Map("COM99", ports.root() + "/no-such-device");
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    server.Psql("TRUNCATE vantor2_results");
    {
      std::ofstream out(spool, std::ios::trunc);
      char id[40];
      for (int i = 0; i < 10000; ++i) {
        std::snprintf(id, sizeof id, "%08x%08x0000000000000000", run, i);
        out << "{\"upgrade_id\":\"" << id << "\"," << fields << "\n";
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string command = std::string("'") + VANTOR2_CLI_PATH + "' --port COM99 --quiet --log '" + log +
                                "' >/dev/null 2>/dev/null";
    std::system(command.c_str());
    const double took = Seconds(started);
    const std::string rows = server.Psql("SELECT COUNT(*) FROM vantor2_results");
    std::ifstream left(spool);
    std::stringstream rest;
    rest << left.rdbuf();
    std::printf("Spool of 10,000 records emptied by a run: %.2f s (%s rows in the table, %zu bytes left in the spool)\n",
                took, rows.substr(0, rows.find('\n')).c_str(), rest.str().size());
    times.push_back(took);
  }
  std::printf("  median %.2f s over %d runs\n", Median(times), runs);
  server.Remove();
  return 0;
}
