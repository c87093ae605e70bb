#pragma once

// The phone's side of the device link, the layer under the backup and sync services: the version exchange, and
// DL messages as binary plists over a ServiceConnection (4-byte big-endian length, then the plist). Raw frames
// go through the connection itself (readExact/writeAll).

#include "tests/fakedevice/FakeDevice.h"

#include <QString>

#include <memory>

namespace fakedevice {

struct PlistDeleter
{
    void operator()(void* p) const;
};
// One owned plist node.
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

class DeviceLink
{
public:
    explicit DeviceLink(ServiceConnection& conn);

    ServiceConnection& connection() { return m_conn; }

    // Sends ["DLMessageVersionExchange", major, minor], expects ["DLMessageVersionExchange", "DLVersionsOk", n]
    // and sends ["DLMessageDeviceReady"]. False with error() when the computer answered otherwise.
    bool versionExchange(quint64 major, quint64 minor);

    bool send(plist_t message); // borrows
    // Sends [name, args...]; takes the args over.
    bool sendMessage(const char* name, std::initializer_list<plist_t> args);
    // ["DLMessageProcessMessage", dict]; takes dict over.
    bool sendProcessMessage(plist_t dict);

    // The next message, null when the link ended or the bytes are no plist. maxBytes caps what is accepted.
    PlistHandle receive(quint32 maxBytes = 64u * 1024 * 1024);
    // The dictionary of a received ["DLMessageProcessMessage", dict], or null (error() says why).
    PlistHandle receiveProcessMessage();

    // Element 0 of a DL message array, or an empty text.
    static QString messageName(plist_t message);

    QString error() const { return m_error; }

private:
    ServiceConnection& m_conn;
    QString m_error;
};

// Small readers of plist nodes for the services' handlers.
QString plistString(plist_t node);
quint64 plistUInt(plist_t node, quint64 def = 0);
// Text form (XML) of a node, for records and messages.
QString plistXml(plist_t node);

} // namespace fakedevice
