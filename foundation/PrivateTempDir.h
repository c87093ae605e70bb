#pragma once

#include <QString>

// Temporary copies that must not lie in the shared temporary folder under a
// predictable name (opened attachments and photos, decrypted import caches)
// go into one folder of this user only.

// This run's own folder, "run-XXXXXX" (mode 0700) inside a folder that no
// other user can have made first: "vellomarine" in the user's runtime folder
// ($XDG_RUNTIME_DIR) when that is a folder of this user's alone, else a
// folder of this user "vellomarine-<uid>-XXXXXX" (mode 0700, the letters
// chosen at random when it was made) in QDir::tempPath(), found again by
// later runs. The process holds a lock on it for as long as it runs, so that
// a later start can tell it from the folder of a run that was killed
// (g_sweepPrivateTempDirs). Its path is decided by the first call and stays
// the same for the whole run, so a copy made earlier is found again (unless
// its folder in the temporary folder went and another user has taken the
// name meanwhile: then a new one is made). Throws std::runtime_error (UTF-8,
// worded for the user) when the folder cannot be made or is refused.
QString g_privateTempDirThrow();

// At start: removes the run folders whose owner has ended without removing
// them (a crash, a kill): what they hold (plain copies of manifests and
// stores) must not stay. It looks in every folder that holds run folders of
// this user (the runtime folder's and those in the temporary folder now in
// force, also "vellomarine-<uid>" there, which earlier runs used). The folder
// of a running instance is held by its lock and stays; an entry that is not a
// folder of this user, or that is a link, is never touched, and nothing is
// done in a folder that is not this user's own or that others can reach.
// Entries are judged and removed by the bytes of their names, never by a
// decoded form. Each removal is logged. Never throws.
void g_sweepPrivateTempDirs();

// Makes the folder at path with mode 0700, or accepts the one already there
// when it is a real folder (not a symbolic link), owned by this user and
// reachable by nobody else. Anything else is refused with
// std::runtime_error; nothing already there is changed or removed.
void g_makePrivateDirThrow(const QString& path);

// At start, for a folder of the program's (the data folder, the phones'
// temporary backups) that an earlier run made under a wider umask: when the
// folder at path is this user's and others have any permission on it, takes
// away every permission of the group and others from it and from everything
// in it that is this user's. A symbolic link is never followed, at path or
// inside (one at path leaves everything as it is); entries of other users
// stay as they are. A folder that is private already is left without a look
// inside: what was made in it since then was made private. Returns whether
// it changed the folder. Never throws.
bool g_makeTreePrivate(const QString& path);
