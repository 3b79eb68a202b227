// Sending the spool: every record waiting in it goes into the database, in order; a record
// leaves the spool only once the database has committed it (or has it already). What the
// database cannot take now stays for the next try; a record it refuses for its values
// moves to SPOOL.rejected, so it never holds up the others.
#pragma once

#include <functional>
#include <string>

class RecordDatabase;

struct SpoolDelivery {
  int sent = 0;        // committed now
  int alreadyIn = 0;   // found in the table: delivered before
  int rejected = 0;    // moved to the .rejected file
  int kept = 0;        // still in the spool
  bool busy = false;   // another process held the spool all the time allowed
  std::string problem; // why records were kept (or rejected)
};

// Sends the spool at `path`. `connect` connects `db` (0, or -1 with the reason); it is
// called only when there is something to send. `lockWaitMs` as SpoolFile::Lock.
// Returns 0, or -1 when the spool itself cannot be read or written.
int SendSpool(const std::string &path, RecordDatabase &db,
              const std::function<int(RecordDatabase &, std::string &)> &connect, int lockWaitMs,
              SpoolDelivery &outcome);
