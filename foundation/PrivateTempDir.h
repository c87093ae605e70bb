#pragma once

#include <QString>

// Temporary copies that must not lie in the shared temporary folder under a
// predictable name (opened attachments and photos, decrypted import caches)
// go into one folder of this user only.

// The folder "vellomarine-<uid>" in QDir::tempPath(), mode 0700, made when
// missing. Its path is decided by the first call and stays the same for the
// whole run, so a copy made earlier is found again. Throws std::runtime_error
// (UTF-8, worded for the user) when the folder cannot be made or is refused.
QString g_privateTempDirThrow();

// Makes the folder at path with mode 0700, or accepts the one already there
// when it is a real folder (not a symbolic link), owned by this user and
// reachable by nobody else. Anything else is refused with
// std::runtime_error; nothing already there is changed or removed.
void g_makePrivateDirThrow(const QString& path);
