#pragma once

#include <QString>
#include <QStringList>

// The data folder a user of the walk and launch tests has: two local
// databases ("Family" with Mum's chat, "Work" with Boss's) and an extra
// iPhone "Old iPhone" under "virtual_ios" with the chats of Ann, Bob and
// Carla. Each chat holds "Hi <name>" and "See you".
namespace WalkData {

// Writes one local database of a chat per person into folder. Throws
// std::runtime_error.
void writeLocalDbThrow(const QString& folder, const QStringList& people);

// Writes the whole data folder into g_dataSaveDir(). Throws std::runtime_error.
void writeDataFolderThrow();

} // namespace WalkData
