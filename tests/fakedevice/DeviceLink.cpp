/*
 * Speaks the phone's half of the device link on top of a ServiceConnection. versionExchange()
 * opens the talk; after it, handlers exchange messages, which are plist arrays with the name in
 * element 0. Failures come back as false or null, and the version exchange and
 * receiveProcessMessage() also leave a reason in error().
 */
#include "tests/fakedevice/DeviceLink.h"

#include <plist/plist.h>

#include <cstdlib>

namespace fakedevice {

void PlistDeleter::operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }

// A null node or another type gives an empty text, so callers can pass the result of a lookup
// unchecked. The library allocates the string, hence the free() after copying.
QString plistString(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return QString();
    char* s = nullptr;
    plist_get_string_val(node, &s);
    const QString r = QString::fromUtf8(s);
    free(s);
    return r;
}

quint64 plistUInt(plist_t node, quint64 def)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return def;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

QString plistXml(plist_t node)
{
    if (!node)
        return QString();
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(node, &out, &len);
    const QString r = QString::fromUtf8(out, int(len));
    plist_to_xml_free(out);
    return r;
}

DeviceLink::DeviceLink(ServiceConnection& conn)
    : m_conn(conn)
{
}

QString DeviceLink::messageName(plist_t message)
{
    if (!message || plist_get_node_type(message) != PLIST_ARRAY || plist_array_get_size(message) < 1)
        return QString();
    return plistString(plist_array_get_item(message, 0));
}

bool DeviceLink::send(plist_t message) { return m_conn.writePlist(message, true); }

// The arguments become children of the array, and freeing the array frees them too, even when
// sending fails. Callers must not free or reuse them.
bool DeviceLink::sendMessage(const char* name, std::initializer_list<plist_t> args)
{
    PlistHandle array(plist_new_array());
    plist_array_append_item(array.get(), plist_new_string(name));
    for (plist_t a : args)
        plist_array_append_item(array.get(), a);
    return send(array.get());
}

bool DeviceLink::sendProcessMessage(plist_t dict) { return sendMessage("DLMessageProcessMessage", { dict }); }

PlistHandle DeviceLink::receive(quint32 maxBytes) { return PlistHandle(m_conn.readPlist(maxBytes)); }

PlistHandle DeviceLink::receiveProcessMessage()
{
    PlistHandle msg = receive();
    if (!msg) {
        m_error = QStringLiteral("link ended before a process message");
        return nullptr;
    }
    // Exactly two elements are required, so reading element 1 below is within range.
    if (messageName(msg.get()) != QLatin1String("DLMessageProcessMessage") || plist_array_get_size(msg.get()) != 2) {
        m_error = QStringLiteral("expected DLMessageProcessMessage, got ") + plistXml(msg.get());
        return nullptr;
    }
    plist_t dict = plist_array_get_item(msg.get(), 1);
    if (plist_get_node_type(dict) != PLIST_DICT) {
        m_error = QStringLiteral("process message without dictionary");
        return nullptr;
    }
    // The dictionary belongs to msg, which is freed on return, so the caller gets a copy of its
    // own.
    return PlistHandle(plist_copy(dict));
}

bool DeviceLink::versionExchange(quint64 major, quint64 minor)
{
    if (!sendMessage("DLMessageVersionExchange", { plist_new_uint(major), plist_new_uint(minor) })) {
        m_error = QStringLiteral("link ended during the version exchange");
        return false;
    }
    PlistHandle reply = receive();
    if (!reply) {
        m_error = QStringLiteral("link ended during the version exchange");
        return false;
    }
    // A reply with only a name has no element 1; plistString() turns that null into an empty text,
    // which fails the comparison like any wrong answer.
    if (messageName(reply.get()) != QLatin1String("DLMessageVersionExchange")
        || plistString(plist_array_get_item(reply.get(), 1)) != QLatin1String("DLVersionsOk")) {
        m_error = QStringLiteral("unexpected version exchange reply: ") + plistXml(reply.get());
        return false;
    }
    if (!sendMessage("DLMessageDeviceReady", {})) {
        m_error = QStringLiteral("link ended before DLMessageDeviceReady");
        return false;
    }
    return true;
}

} // namespace fakedevice
