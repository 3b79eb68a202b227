// What a press of "Upgrade software" does with the port the window holds, once the chosen
// name has been looked up again: the port list's names can lead elsewhere between two
// presses (an adapter unplugged and plugged in again, a virtual device started anew behind
// its link, a link of the ports folder removed or re-pointed).
#pragma once

#include <string>

#include "link/com_names.h"

enum class PortOnPress {
  Keep,    // the port held is what the name leads to, its line up: the upgrade runs on it
  Reopen,  // the name leads to another node of the kind chosen, or the line has gone: open again
  Refuse,  // the name leads nowhere, or to a device of another kind than the one chosen
};

struct PortFollowing {
  PortOnPress action = PortOnPress::Keep;
  std::string reason;  // Refuse: why, and what to do, for the status line's tooltip
};

// `chosen` is what the name (`name`, "COM1") led to when the user chose it and the open
// succeeded; `now` what it leads to at the press; `heldStillThere` whether the port held is
// the device `now.path` leads to, with its line up (PortStillAt). A name never moves to a
// device of another kind without the user choosing it again: one chosen while it led
// through the ports folder or to a USB adapter does not fall back to a built-in UART.
PortFollowing FollowChosenPort(const std::string &name, const ComNameTarget &chosen, const ComNameTarget &now,
                               bool heldStillThere);

// A few words naming the device a target leads to: "/dev/pts/3 - pseudo-terminal", the
// path when nothing is known of it.
std::string DeviceInUseWords(const ComNameTarget &target);
