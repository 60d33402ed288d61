#include "cloud/QItem.h"

#include "library/AppData.h"
#include "platform/Json.h"

#include <QLocale>

bool QItem::video() const
{
    if (dir || size <= 0)
        return false;
    // The path-extension rule: the part after the last "." of the last component.
    const qsizetype slash = file_name.lastIndexOf(u'/');
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name.
    const QString last = file_name.mid(slash + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    // Rejects a name with no dot, with only a leading one (".mp4") or with nothing after it
    // ("film."); "a.MP4" passes with the dot at 1 and gives "mp4".
    if (dot <= 0 || dot == last.size() - 1)
        return false;
    const QString ext = last.mid(dot + 1).toLower();
    return ext != QLatin1String("m3u8") && formats().contains(ext);
}

bool QItem::nameTooLong() const
{
    if (file_name.size() <= nameLimit)
        return false; // never more characters than UTF-16 units
    qsizetype characters = 0;
    for (qsizetype i = 0; i < file_name.size(); ++i)
        characters += !(file_name[i].isLowSurrogate() && i > 0 && file_name[i - 1].isHighSurrogate());
    return characters > nameLimit;
}

QString QItem::readableSize() const
{
    return QLocale().formattedDataSize(size, 1, QLocale::DataSizeSIFormat);
}

QItem QItem::fromJson(const JsonValue &value)
{
    if (!value.isObject())
        throw JsonError(QStringLiteral("网盘条目不是对象"));
    auto need = [&](const char *name, JsonValue::Type type) -> const JsonValue & {
        const JsonValue *v = value.find(QString::fromLatin1(name));
        if (!v)
            throw JsonError(QStringLiteral("网盘条目缺少“%1”").arg(QLatin1String(name)));
        if (v->type() != type)
            throw JsonError(QStringLiteral("网盘条目的“%1”应为%2").arg(QLatin1String(name), jsonTypeName(type)));
        return *v;
    };
    QItem item;
    item.fid = need("fid", JsonValue::Type::String).toString();
    item.file_name = need("file_name", JsonValue::Type::String).toString();
    item.size = need("size", JsonValue::Type::Integer).toInteger();
    item.dir = need("dir", JsonValue::Type::Bool).toBool();
    // A missing key and a null both leave the token empty, and write() then omits the key.
    if (const JsonValue *t = value.find(u"share_fid_token"); t && !t->isNull()) {
        if (!t->isString())
            throw JsonError(QStringLiteral("网盘条目的“share_fid_token”应为%1").arg(jsonTypeName(JsonValue::Type::String)));
        item.share_fid_token = t->toString();
    }
    return item;
}

QVector<QItem> QItem::listFromJson(const JsonValue &value)
{
    if (!value.isArray())
        throw JsonError(QStringLiteral("网盘目录不是数组"));
    QVector<QItem> out;
    out.reserve(qsizetype(value.items().size()));
    for (const JsonValue &v : value.items())
        out.append(fromJson(v));
    return out;
}

void QItem::write(JsonWriter &out) const
{
    out.beginObject();
    out.key("fid");
    out.value(fid);
    out.key("file_name");
    out.value(file_name);
    out.key("size");
    out.value(size);
    out.key("dir");
    out.value(dir);
    if (share_fid_token) {
        out.key("share_fid_token");
        out.value(*share_fid_token);
    }
    out.endObject();
}
