#pragma once

#include <QString>

// Addresses of outside services. Every one is empty by default, and an empty
// value switches its feature off (no request is sent). They are read from the
// environment at first use, so a user or a test sets them without rebuilding:
//
//   VELLOMARINE_WEB_HOST          host of the maker's web service, "host" or "host:port"
//   VELLOMARINE_SUPPORT_ADDRESS   the maker's support e-mail address
//   VELLOMARINE_SMILEY_SERVER     messenger's smiley image server, "http://..." without closing slash
//   VELLOMARINE_MEME_SERVER       messenger's meme server, "http://..." without closing slash
//   VELLOMARINE_EMOJI_SERVER      maker's emoji image server, "http://..." without closing slash
//   VELLOMARINE_BACKUP_HELP_URL   help page on letting the program read backup folders
//   VELLOMARINE_FIND_MY_IPHONE_HELP_URL   help page on turning off Find My iPhone before a backup
//   VELLOMARINE_LOCKDOWN_HELP_URL help page on deleting the computer's lockdown folder
//   VELLOMARINE_TRANSFER_TUTORIAL_URL  tutorial page on moving chats to an iPhone
//
// One setting is not an address and has a default instead:
//
//   VELLOMARINE_KIK_GROUP_DOMAIN  Kik's group-chat domain, "groups.kik.com" when unset or empty
//                                 (a group's jid ends in "@" and this domain)
//
// The setters override the environment for the rest of the run.
namespace AppSettings {

QString webServiceHost();
// The host part of webServiceHost(), and its port (80 when none is named).
QString webServiceHostName();
int webServicePort();
// "http://HOST[:PORT]" + path, or an empty string when no host is set.
QString webServiceUrl(const QString& path);

QString supportAddress();
QString smileyImageServer();
QString memeServer();
QString emojiImageServer();
QString backupHelpUrl();
QString findMyIphoneHelpUrl();
QString lockdownHelpUrl();
QString transferTutorialUrl();
QString kikGroupDomain();

void setWebServiceHost(const QString& value);
void setSupportAddress(const QString& value);
void setSmileyImageServer(const QString& value);
void setMemeServer(const QString& value);
void setEmojiImageServer(const QString& value);
void setBackupHelpUrl(const QString& value);
void setFindMyIphoneHelpUrl(const QString& value);
void setLockdownHelpUrl(const QString& value);
void setTransferTutorialUrl(const QString& value);
void setKikGroupDomain(const QString& value);

} // namespace AppSettings
