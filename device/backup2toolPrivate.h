#pragma once

// Helpers shared by the source files of backup2tool; not for use outside it.

#include "foundation/PlistCFType.h"
#include "foundation/UserError.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

struct mobilebackup2_client_private;

namespace backup2tool_detail {

using vm::fail;

// mobilebackup2_send_status_response with no text for an empty one and no value for an empty PlistCFType.
int sendStatus(mobilebackup2_client_private* client, int code, const QString& text, const PlistCFType& value);

// The text a refused path of a device request is answered with.
inline QString refusedPathText(const QString& path)
{
    return QStringLiteral("Path outside the backup folder: %1").arg(path);
}

// A number of a device message as a real (integers too), or def when the item is missing or not a number.
double numberAsDouble(const PlistCFType& item, double def);

} // namespace backup2tool_detail
