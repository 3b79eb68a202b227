// The --verbose log of the link: every request as sent (with its attempt) and every
// reply or receive failure, in hex, with the seconds since the upgrade started and the
// port, so that the logs of several ports at once can be told apart.
#pragma once

#include <cstdint>
#include <cstdio>

#include "link/codec.h"

// "   12.345 COM1 > 03 40 00 02 00  (attempt 2; 7 bytes waiting dropped)"
void LogRequest(std::FILE *out, double seconds, const char *port, const uint8_t *payload, uint16_t length,
                uint16_t attempt, uint32_t discarded);
// "   12.360 COM1 < 03 00 FD" (payload and checksum byte), or
// "   12.640 COM1 < no reply: silence, no byte within 280 ms (-2)" and the like: what the
// receive saw (silence, noise, a frame cut short, frames that came too soon to be the reply).
void LogReply(std::FILE *out, double seconds, const char *port, const uint8_t *buffer, int32_t result,
              const ReceiveReport &report);
// "   13.200 COM1 . line quiet again after a repeat; 9 late bytes dropped"
void LogQuietWait(std::FILE *out, double seconds, const char *port, uint32_t dropped, bool bounded);
