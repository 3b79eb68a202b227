// --log odbc:CONNECTION: the result records go into the line's database. Each record is
// first appended to the station's spool (the --log file machinery writes it there), and
// the spool is sent once the upgrade has ended, never between its exchanges; what the
// database cannot take now waits in the spool for the next run (and for --watch's retry
// once a minute). The upgrade's result and exit code never depend on the database.
#pragma once

#include <string>

inline constexpr const char *DatabaseLogPrefix = "odbc:";

bool IsDatabaseLog(const std::string &logSpec);

// A process started by the several-port runner for one port: the runner checked the
// table and sent the spool before starting it, and sends what is left once all have ended.
void SetDatabaseLogRunnerChild(bool child);

// For --log odbc:...: reads the connection string, and (unless a runner's child) checks
// that the table is there with its columns and sends what waits in the spool. A database
// that cannot be reached is said on stderr and the run goes on. Returns 0 with the spool
// to append the records to, or -1 with the reason when the run must not start.
int OpenDatabaseLog(const std::string &logSpec, std::string &spoolPath, std::string &problem);

// Sends the spool, once the run's records are in it; says on stderr what it could not.
void SendDatabaseLog();

// The line a run's summary ends with when records could not be sent; empty otherwise.
std::string DatabaseLogSummary();

// --watch: sends the spool once a minute on a thread of its own, until stopped.
void StartSpoolRetries();
void StopSpoolRetries();

// The spool of the connection string `connection` (without the odbc: prefix).
std::string SpoolPathFor(const std::string &connection);
