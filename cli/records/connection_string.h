// The connection string of --log odbc:CONNECTION: an ODBC connection string (DSN=line, or
// Driver=...;Server=...;Database=...). The password never travels on the command line:
// it comes from the DSN's own configuration, from a file (PWDFILE=path, its first line) or
// from an environment variable (PWDENV=NAME); the string as shown has PWD masked.
#pragma once

#include <string>
#include <vector>

struct ConnectionString {
  std::vector<std::pair<std::string, std::string>> pairs;  // as given, keys as written
  std::string Get(const std::string &key) const;           // key compared without case
};

// Splits "k=v;k={v;v};..." into its pairs. Returns 0, or -1 with the reason.
int ParseConnectionString(const std::string &text, ConnectionString &out, std::string &problem);

// The string with every PWD (and PWDFILE, PWDENV left as they are) value replaced by ***.
std::string MaskedConnection(const std::string &text);

// The connection string the driver is given: PWDFILE and PWDENV replaced by PWD={the
// password}. Refuses a PWD= written into `text` itself (it would be on the command line).
// Returns 0, or -1 with the reason; `password` is the password found (to be masked in
// whatever the driver says).
int DriverConnection(const std::string &text, std::string &driverText, std::string &password, std::string &problem);

// `text` with every PWD=... value masked, and every occurrence of `secret` when it has four
// characters or more.
std::string MaskSecret(const std::string &text, const std::string &secret);
