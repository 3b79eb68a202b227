#include "window/form/port_follow.h"

namespace {

// How the name led to the device it was chosen for, as the start of a sentence.
std::string WhatWasChosen(const std::string &name, const ComNameTarget &chosen) {
  const std::string device = DeviceInUseWords(chosen);
  switch (chosen.kind) {
  case ComNameKind::Link:
    return name + " was chosen through " + chosen.entry + " in the ports folder (" + device + ")";
  case ComNameKind::Uart:
    return name + " was chosen for the built-in serial port " + device;
  default:
    return name + " was chosen for " + device;
  }
}

// What the name leads to now, as the end of a sentence.
std::string WhatItLeadsTo(const std::string &name, const ComNameTarget &now) {
  switch (now.kind) {
  case ComNameKind::Nothing:
    return "nothing is connected to " + name + " now";
  case ComNameKind::Refused:
    return now.problem;
  case ComNameKind::Link:
    return "it now leads through " + now.entry + " in the ports folder to " + DeviceInUseWords(now);
  case ComNameKind::Uart:
    return "it now leads to the built-in serial port " + DeviceInUseWords(now);
  case ComNameKind::Adapter:
  case ComNameKind::Path:
    return "it now leads to " + DeviceInUseWords(now);
  default:
    return "it leads to no port now";
  }
}

}  // namespace

std::string DeviceInUseWords(const ComNameTarget &target) {
  const std::string &device = target.device.empty() ? target.path : target.device;
  return target.description.empty() ? device : device + " - " + target.description;
}

PortFollowing FollowChosenPort(const std::string &name, const ComNameTarget &chosen, const ComNameTarget &now,
                               bool heldStillThere) {
  if (now.kind == chosen.kind) {
    if (heldStillThere) return {PortOnPress::Keep, ""};
    // Another node of the same kind, or the same path after its line went: the open tells
    // whether a device is there, and its failure comes with its own reason.
    return {PortOnPress::Reopen, ""};
  }
  std::string reason = WhatWasChosen(name, chosen) + "; " + WhatItLeadsTo(name, now) + ".\n";
  if (chosen.kind == ComNameKind::Link)
    reason += "Link " + chosen.entry + " to the device again, or choose " + name + " again to use what it leads to now.";
  else
    reason += "Connect the device again, or choose " + name + " again to use what it leads to now.";
  return {PortOnPress::Refuse, reason};
}
