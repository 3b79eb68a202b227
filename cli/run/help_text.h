// The text vantor2-cli --help prints, and what a double click shows after it.
#pragma once

#include <string>

enum class HelpPlatform { Linux, Windows };

// The help text as a platform's program prints it: the text both share with that
// platform's own paragraphs.
std::string HelpTextFor(HelpPlatform platform);

// The help text of this program's platform.
const std::string &HelpText();

// What follows the help text when the program was started by a double click (a console of
// its own, no argument), ending in the request to press Enter; empty where that cannot be.
extern const char *const OwnConsoleText;
