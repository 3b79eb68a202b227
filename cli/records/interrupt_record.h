// The result record of an upgrade cut short by an interrupt. The interrupt handler cannot
// build JSON (no allocation, no locks there), so the record's fixed fields are kept ready
// as text, and what changes while the upgrade runs - the counters, the exchanges done and
// the pass reached - is noted as plain numbers at every exchange; the handler puts them
// together with the time it ends at. So an interrupted record tells how far the upgrade
// got, as the console's "interrupted at N%" line does, instead of nulls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/codec.h"

// The fields that change while the upgrade runs, in the order every result record has
// them; `head` of SetInterruptRecordText ends where they go, `tail` follows them.
inline constexpr const char *ChangingFieldsMarker = "\x01";

// Keeps the record's text: the JSON object with ChangingFieldsMarker as the value of a
// key "exchanges" standing for the changing fields. Returns false (keeping what was kept
// before) when the text has no marker or is too long to keep.
bool SetInterruptRecordText(const std::string &record, int64_t startUnixMillis);
// From here on an interrupt writes no record (the real one is written).
void ClearInterruptRecord();

// Notes how far the upgrade is. `passReached` is a text that lives until the process ends,
// or nullptr while nothing has been sent.
// `wakeupBytes`: of the bytes sent, those of the wake-up lines.
void NoteInterruptProgress(const LinkCounters &counters, int32_t exchangesDone, const char *passReached,
                           uint64_t wakeupBytes = 0);

// For the interrupt handler: the whole record with its line end, ended at `nowUnixMillis`,
// in a buffer of its own; nullptr when no record is kept. Allocates nothing and takes no
// lock.
const char *ComposeInterruptRecord(int64_t nowUnixMillis, size_t &length);

// A time as ISO 8601 UTC with milliseconds, written to `out` (24 characters and a NUL)
// without allocating: what the handler uses, and IsoUtc's twin.
void FormatUnixMillis(int64_t unixMillis, char out[25]);
