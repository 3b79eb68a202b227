// Text from outside (a port name as typed, a device path) made safe to show on a terminal: a
// name holding a newline would break the summary table's lines, and one holding ESC would
// send the terminal an escape sequence. The JSON output escapes such characters itself.
#pragma once

#include <string>
#include <string_view>

// `text` with control characters (C0, DEL, and C1 in UTF-8) written as \n, \r, \t or \xHH,
// and bytes that are not UTF-8 written as \xHH. Everything else stays as it is.
std::string Printable(std::string_view text);
