#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>

// Serialisation format of a property list: 100 XML, 200 (or anything else) binary.
// A plain number, so that callers may pass 100 or 200 as they stand.
using CFPropertyListFormat = long;
constexpr CFPropertyListFormat kCFPropertyListXMLFormat_v1_0 = 100;
constexpr CFPropertyListFormat kCFPropertyListBinaryFormat_v1_0 = 200;

// Holder of one libplist node (plist_t), shared by every copy of a PlistCFType
// that wraps it. Frees the node, with everything under it, when it owns it.
class PlistCFTypePrivacy
{
public:
    PlistCFTypePrivacy(void* node, bool owned);
    ~PlistCFTypePrivacy();
    PlistCFTypePrivacy(const PlistCFTypePrivacy&) = delete;
    PlistCFTypePrivacy& operator=(const PlistCFTypePrivacy&) = delete;

    void* p() const { return node; }

    void* node;
    bool owned;
};

// Value handle on one libplist node. Never throws and never reports an error:
// wrong types, missing keys and unparsable input give an empty value or the
// caller's default.
//
// Ownership:
// - factories, parsing, clone() and dict_keys() give values that own their node;
// - get(), at() and NSKeyedArchiver() give borrowed values, valid while the tree
//   they point into lives;
// - put()/append()/..._replace() hand the inserted value's node over to the
//   container (the value stays a borrowed view of it). A value that does not
//   own a free-standing node (a borrowed item, one already inserted) is
//   inserted as a deep copy instead, so that no node gets two owners.
class PlistCFType
{
public:
    PlistCFType();
    PlistCFType(void* node, bool owned);
    PlistCFType(const PlistCFType& other);
    PlistCFType& operator=(const PlistCFType& other);
    virtual ~PlistCFType();

    // The wrapped plist_t, null for an empty value. The caller does not free it.
    void* ref() const;
    qint64 typeId() const;

    bool isCFNumber() const;
    bool isCFBoolean() const;
    bool isCFString() const;
    bool isCFData() const;
    bool isCFDate() const;
    bool isCFDictionary() const;
    bool isCFArray() const;
    bool isCFKeyedArchiverUID() const;

    static PlistCFType createCFBoolean(bool value);
    static PlistCFType createCFNumberInt8(char value);
    static PlistCFType createCFNumberInt16(short value);
    static PlistCFType createCFNumberInt32(int value);
    static PlistCFType createCFNumberInt64(long long value);
    static PlistCFType createCFNumberCFIndex(long value);
    static PlistCFType createCFNumberFloat(float value);
    static PlistCFType createCFNumberDouble(double value);
    static PlistCFType createCFString(const QString& value);
    static PlistCFType createCFData(const QByteArray& value);
    static PlistCFType createCFDate(QDateTime value);
    static PlistCFType createCFKeyedArchiverUID(long value);
    static PlistCFType createCFDictionary();
    static PlistCFType createCFArray();
    static PlistCFType createCFArray(const QList<PlistCFType>& values);
    static PlistCFType createCFDictionary(const QList<PlistCFType>& keys, const QList<PlistCFType>& values);
    static PlistCFType createCFDictionaryCreateMutableCopy(const PlistCFType& dict);
    static PlistCFType clone(PlistCFType value);
    static PlistCFType createCFPropertyList(QByteArray bytes);
    // The same, refusing a binary list that expands to more than maxNodes
    // nodes (shared objects counted per use).
    static PlistCFType createCFPropertyList(QByteArray bytes, quint64 maxNodes);
    static PlistCFType createCFPropertyListFromFile(QString path);

    bool CFNumberBool(bool defaultValue) const;
    char CFNumberInt8(char defaultValue) const;
    short CFNumberInt16(short defaultValue) const;
    int CFNumberInt(int defaultValue) const;
    long long CFNumberInt64(long long defaultValue) const;
    double CFNumberDouble(double defaultValue) const;
    float CFNumberFloat(float defaultValue) const;
    QString CFStringQString() const;
    int CFStringLength() const;
    QByteArray CFDataBytes() const;
    int CFDataLength() const;
    QDateTime CFDateToDateTime(int offsetSecs) const;
    int CFKeyedArchiverUIDGetValue() const;

    PlistCFType get(QString key) const;
    PlistCFType get(PlistCFType key) const;
    PlistCFType at(int index) const;
    QList<PlistCFType> dict_keys() const;
    int dict_size() const;
    int array_size() const;

    PlistCFType& put(QString key, PlistCFType value);
    PlistCFType& put(PlistCFType key, PlistCFType value);
    PlistCFType& dict_replace(const PlistCFType& key, const PlistCFType& value);
    PlistCFType& append(PlistCFType value);
    PlistCFType& array_replace(int index, const PlistCFType& value);

    QString toString() const;
    QByteArray CFPropertyListToBytes(CFPropertyListFormat format) const;
    PlistCFType CFPropertyListToData(CFPropertyListFormat format) const;

    // Keyed archives (NSKeyedArchiver layout).
    QHash<QString, PlistCFType> NSKeyedArchiver() const;
    static PlistCFType createNSDictionaryStringCFType(const QHash<QString, PlistCFType>& entries, bool isMutable);
    static QHash<QString, PlistCFType> parseNSDictionaryStringCFType(const PlistCFType& archive);

    QSharedPointer<PlistCFTypePrivacy> holder;
    // Holders of the values inserted into this container through this handle
    // (or a copy of it), by node pointer.
    QHash<void*, QSharedPointer<PlistCFTypePrivacy>> children;

private:
    // The node to link into this container for `value`, or null when nothing
    // is to be inserted; records the holder and clears its owned flag.
    void* adoptForInsert(const PlistCFType& value);
};
