#pragma once

// Settings of the process itself that the program makes before anything else.

// With TZ unset, glibc looks at /etc/localtime again on every local-time
// conversion, which makes each QDateTime in local time some 30 times dearer;
// loading and sorting a large chat history is dominated by it. Naming the
// system's zone file in TZ once makes glibc read it once. A TZ the user set is
// left alone. A change of the system's time zone is then seen at the next start.
void g_pinLocalTimeZone();

namespace vm {

// The cores this process may run on (its affinity, where the system has one),
// at least 1: what a job asks before it spreads work over threads.
int usableCores();

} // namespace vm
