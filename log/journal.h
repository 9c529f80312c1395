#pragma once
// Whether standard error is the journal. systemd connects a service's standard error to the
// journal through a stream whose device and inode it passes as "DEV:INODE" in JOURNAL_STREAM;
// a line written there that starts with "<N>" is stored at syslog priority N, the rest of the
// line as its message. Anywhere else (a terminal, a file, a pipe, a stream inherited by a child
// of the service) the variable does not match and lines go out as they are.

#include <sys/types.h>

#include <string_view>

#include "log/layout.h"

namespace voltkeeper::logdetail {

// Whether variable, the value of JOURNAL_STREAM, names exactly this device and inode, both in
// decimal.
bool matchesJournalStream(std::string_view variable, dev_t device, ino_t inode);

// The process's answer for standard error, decided once at the first call.
bool stderrIsJournal();

// The syslog priority prefix for a record of this level: "<3>" for fatal, "<4>" for warning,
// "<6>" for info.
std::string_view journalPriority(Level level);

}  // namespace voltkeeper::logdetail
