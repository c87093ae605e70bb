#pragma once

#include <QString>

// Temporary copies that must not lie in the shared temporary folder under a
// predictable name (opened attachments and photos, decrypted import caches)
// go into one folder of this user only.

// This run's own folder, "run-XXXXXX" inside the folder "vellomarine-<uid>" in
// QDir::tempPath() (both mode 0700), made when missing. The process holds a
// lock on it for as long as it runs, so that a later start can tell it from
// the folder of a run that was killed (g_sweepPrivateTempDirs). Its path is
// decided by the first call and stays the same for the whole run, so a copy
// made earlier is found again. Throws std::runtime_error (UTF-8, worded for
// the user) when the folder cannot be made or is refused.
QString g_privateTempDirThrow();

// At start: removes the run folders in this user's "vellomarine-<uid>" (of
// the temporary folder now in force) whose owner has ended without removing
// them (a crash, a kill): what they hold (plain copies of manifests and
// stores) must not stay. The folder of a running instance is held by its
// lock and stays; an entry that is not a folder of this user, or that is a
// link, is never touched, and nothing is done when "vellomarine-<uid>" is not
// this user's own. Each removal is logged. Never throws.
void g_sweepPrivateTempDirs();

// Makes the folder at path with mode 0700, or accepts the one already there
// when it is a real folder (not a symbolic link), owned by this user and
// reachable by nobody else. Anything else is refused with
// std::runtime_error; nothing already there is changed or removed.
void g_makePrivateDirThrow(const QString& path);
