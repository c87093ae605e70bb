#pragma once

// Settings of the process itself that the program makes before anything else.

// With TZ unset, glibc looks at /etc/localtime again on every local-time
// conversion, which makes each QDateTime in local time some 30 times dearer;
// loading and sorting a large chat history is dominated by it. Naming the
// system's zone file in TZ once makes glibc read it once. A TZ the user set is
// left alone. A change of the system's time zone is then seen at the next start.
void g_pinLocalTimeZone();

// Chromium, inside the web view's engine, refuses to start as root with its
// sandbox on and ends the process. When the effective user is root, the
// sandbox is switched off through the engine's environment variable; called
// before the application object is made. Returns whether it switched it off
// (false when the user is not root or the variable was set already);
// g_webSandboxDisabledForRoot tells it again later, for the day log.
bool g_disableWebSandboxForRoot();
bool g_webSandboxDisabledForRoot();

// Everything the program makes (its data folder with the local databases,
// mirrors, logs and caches, the phones' temporary backups, the private
// temporary folder, and what SQLite and the device libraries write there) is
// the user's alone, whatever umask the program was started with: the
// process's umask becomes 077 (folders 0700, files 0600). Called first at
// start-up. The user's own umask is kept for the programs started for the
// user (g_userUmask).
void g_makeNewFilesPrivate();
// The umask the program was started with, or -1 when g_makeNewFilesPrivate
// has not changed it. A program started for the user (the desktop's opener,
// and what it starts) gets it back: their files are not ours.
int g_userUmask();

namespace vm {

// The cores this process may run on (its affinity, where the system has one),
// at least 1: what a job asks before it spreads work over threads.
int usableCores();

} // namespace vm
