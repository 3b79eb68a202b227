// Starting this program again for one port, on Windows: not there yet, so several ports in
// one run are refused before anything is started.
#include "child_process.h"

bool CanStartChildren(std::string &problem) {
  problem = "several ports at once are not supported on Windows yet";
  return false;
}

int StartChild(const std::vector<std::string> &, bool, const std::string *, ChildProcess &, std::string &problem) {
  problem = "several ports at once are not supported on Windows yet";
  return -1;
}

int ReadChildren(std::vector<ChildProcess> &, std::vector<std::string> &, int) { return 0; }

void StopChild(const ChildProcess &) {}

int WaitChild(ChildProcess &) { return -1; }
