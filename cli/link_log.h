// The --verbose log of the link: every request as sent (with its attempt) and every
// reply or receive failure, in hex, with the seconds since the upgrade started and the
// port, so that the logs of several ports at once can be told apart.
#pragma once

#include <cstdint>
#include <cstdio>

// "   12.345 COM1 > 03 40 00 02 00  (attempt 2)"
void LogRequest(std::FILE *out, double seconds, const char *port, const uint8_t *payload, uint16_t length,
                uint16_t attempt);
// "   12.360 COM1 < 03 00 FD" (payload and checksum byte), or "   12.640 COM1 < no reply: ... (-2)"
void LogReply(std::FILE *out, double seconds, const char *port, const uint8_t *buffer, int32_t result);
