#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Initialisation of the device library. libimobiledevice is linked normally, so the loader loads nothing and
// always succeeds; nothing in the system calls mobiledevice_init().
int mobiledevice_init();
int mobiledevice_loader_ini(QString& error, QString uwpiTunesPath, QStringList args);
QString mobiledevice_loader_ini_uwpiTunesPath();
QString mobiledevice_exe32_path(QString name, QProcessEnvironment& env);
