// Keyed archives (the NSKeyedArchiver object-graph layout) on top of PlistCFType.
#include "foundation/PlistCFType.h"

#include <QStringList>

namespace {

PlistCFType str(const char* text) { return PlistCFType::createCFString(QString::fromLatin1(text)); }

} // namespace

// Follows $top.root to a position in $objects and returns that dictionary's entries, with
// references replaced by the objects they name. The results are borrowed, so the archive must
// outlive them; parseNSDictionaryStringCFType returns copies instead.
QHash<QString, PlistCFType> PlistCFType::NSKeyedArchiver() const
{
    QHash<QString, PlistCFType> result;
    if (!isCFDictionary())
        return result;
    const PlistCFType objects = get(QStringLiteral("$objects"));
    if (!objects.isCFArray())
        return result;
    const PlistCFType root = get(QStringLiteral("$top")).get(QStringLiteral("root"));
    // Without a usable root reference position 0 is tried, where this layout keeps the "$null"
    // string, so the dictionary test below ends the call with an empty result.
    const int rootPos = root.isCFKeyedArchiverUID() ? root.CFKeyedArchiverUIDGetValue() : 0;
    const PlistCFType object = objects.at(rootPos);
    if (!object.isCFDictionary())
        return result;
    // Only the root's own entries are resolved, one step: no cycle can be followed.
    const QList<PlistCFType> keys = object.dict_keys();
    for (const PlistCFType& key : keys) {
        const QString k = key.CFStringQString();
        const PlistCFType item = object.get(k);
        // A reference beyond the array keeps its key with an empty value. References inside a
        // resolved object are left as they are.
        result.insert(k, item.isCFKeyedArchiverUID() ? objects.at(item.CFKeyedArchiverUIDGetValue()) : item);
    }
    return result;
}

// References are positions in $objects, so the order of appends is fixed: "$null", the root, n
// keys, n values, the class record. With n = 2 the keys stand at 2 and 3, the values at 4 and 5
// and the class at 6.
PlistCFType PlistCFType::createNSDictionaryStringCFType(const QHash<QString, PlistCFType>& entries, bool isMutable)
{
    PlistCFType archive = createCFDictionary();
    PlistCFType objects = createCFArray();
    PlistCFType top = createCFDictionary();
    top.put(QStringLiteral("root"), createCFKeyedArchiverUID(1));
    archive.put(QStringLiteral("$archiver"), str("NSKeyedArchiver"));
    // The handle stays a view of the inserted array, so the appends below still land in the
    // archive.
    archive.put(QStringLiteral("$objects"), objects);
    archive.put(QStringLiteral("$top"), top);
    archive.put(QStringLiteral("$version"), createCFNumberInt64(100000));

    PlistCFType rootObject = createCFDictionary();
    objects.append(str("$null"));
    // Appended while still empty to take position 1, which $top refers to, and filled through the
    // same handle later.
    objects.append(rootObject);

    // One pass over the hash fixes the order used for both keys and values.
    const QStringList keys = entries.keys();
    const long n = long(keys.size());
    PlistCFType nsKeys = createCFArray();
    PlistCFType nsObjects = createCFArray();
    for (long i = 0; i < n; ++i) {
        nsKeys.append(createCFKeyedArchiverUID(2 + i));
        objects.append(createCFString(keys[int(i)]));
    }
    for (long i = 0; i < n; ++i) {
        nsObjects.append(createCFKeyedArchiverUID(n + 2 + i));
        const PlistCFType value = entries.value(keys[int(i)]);
        // A copy: the caller's values stay theirs. An empty value still takes
        // its position, so that the references stay paired.
        objects.append(value.ref() ? clone(value) : str("$null"));
    }
    rootObject.put(QStringLiteral("NS.keys"), nsKeys);
    rootObject.put(QStringLiteral("NS.objects"), nsObjects);
    // 2 * n + 2 is the length of $objects at this point, so the class record must be the next
    // object appended.
    rootObject.put(QStringLiteral("$class"), createCFKeyedArchiverUID(2 * n + 2));

    PlistCFType classes = createCFArray();
    if (isMutable)
        classes.append(str("NSMutableDictionary"));
    classes.append(str("NSDictionary"));
    classes.append(str("NSObject"));
    PlistCFType classRecord = createCFDictionary();
    classRecord.put(QStringLiteral("$classes"), classes);
    classRecord.put(QStringLiteral("$classname"), str(isMutable ? "NSMutableDictionary" : "NSDictionary"));
    objects.append(classRecord);
    return archive;
}

// Undoes the layout written above. Values are cloned and outlive the archive. An entry that was
// empty when written comes back as the string "$null".
QHash<QString, PlistCFType> PlistCFType::parseNSDictionaryStringCFType(const PlistCFType& archive)
{
    QHash<QString, PlistCFType> result;
    const PlistCFType objects = archive.get(QStringLiteral("$objects"));
    const PlistCFType root = archive.get(QStringLiteral("$top")).get(QStringLiteral("root"));
    const int rootPos = root.isCFKeyedArchiverUID() ? root.CFKeyedArchiverUIDGetValue() : 0;
    // Position 0 is the "$null" entry and cannot be a root; negative positions are refused as
    // well.
    if (rootPos <= 0)
        return result;
    const PlistCFType object = objects.at(rootPos);
    const PlistCFType nsKeys = object.get(QStringLiteral("NS.keys"));
    const PlistCFType nsObjects = object.get(QStringLiteral("NS.objects"));
    // A missing array counts as size 0, and surplus keys or values are ignored.
    const int n = qMin(nsKeys.array_size(), nsObjects.array_size());
    for (int i = 0; i < n; ++i) {
        const PlistCFType keyRef = nsKeys.at(i);
        const PlistCFType valueRef = nsObjects.at(i);
        const int keyPos = keyRef.isCFKeyedArchiverUID() ? keyRef.CFKeyedArchiverUIDGetValue() : 0;
        const int valuePos = valueRef.isCFKeyedArchiverUID() ? valueRef.CFKeyedArchiverUIDGetValue() : 0;
        const QString key = objects.at(keyPos).CFStringQString();
        // If a key text occurs twice, the later value replaces the earlier one.
        result.insert(key, clone(objects.at(valuePos)));
    }
    return result;
}
