#include "library/QMedia.h"

#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "platform/Json.h"

#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace {

// The file name of the download: the drive name's last path component with
// every ":" made "_" (step one of the naming rule).
QString lastComponent(const QString &name)
{
    qsizetype end = name.size();
    while (end > 0 && name.at(end - 1) == QLatin1Char('/'))
        --end;
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'), end - 1);
    QString b = end > 0 ? name.mid(slash + 1, end - slash - 1) : QString();
    b.replace(QLatin1Char(':'), QLatin1Char('_'));
    return b;
}

// The extension the fallback name keeps: after the last dot (not a leading dot),
// and only a short run of ASCII letters and digits, so that the fallback name
// stays far below the file-name length limit and holds nothing strange.
QString fallbackExtension(const QString &b)
{
    const qsizetype dot = b.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == b.size() - 1)
        return {};
    const QString ext = b.mid(dot + 1);
    if (ext.size() > 16)
        return {};
    for (const QChar c : ext) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return {};
    }
    return ext;
}

bool needsFallback(const QString &b)
{
    // "video.part" and "video.map" are the piece cache's own files in the same
    // folder: a drive file of that name would be mistaken for (or destroy) them.
    static const QString reserved[] = {QString(), QStringLiteral("."), QStringLiteral(".."),
                                       QStringLiteral("video.part"), QStringLiteral("video.map")};
    for (const QString &r : reserved)
        if (b == r)
            return true;
    if (b.contains(QChar(0)))
        return true;
    return b.toUtf8().size() > 240;
}

} // namespace

Url QMedia::file() const
{
    QString b = lastComponent(name);
    if (needsFallback(b))
        b = QStringLiteral("Pellu-") + key(name).left(12) + QLatin1Char('.') + fallbackExtension(b);
    const QString folder = key(fid + QLatin1Char('|') + QString::number(size));
    return appData().appending(QStringLiteral("Quark"), true).appending(folder, true).appending(b);
}

bool QMedia::complete() const
{
    if (share)
        return false;
    struct stat st;
    if (::stat(QFile::encodeName(file().path()).constData(), &st) != 0)
        return false;
    // A folder (or device) of the right size is not a finished download.
    return S_ISREG(st.st_mode) && int64_t(st.st_size) == size;
}

QMedia QMedia::fromJson(const JsonValue &value, const QString &where)
{
    enum { kFid, kSize, kName, kShare, kParent, kShow, kNumber };
    static const JsonFieldNames names{"fid", "size", "name", "share", "parent", "show", "number"};
    const JsonFields in(value, names, [&where] { return where; });
    QMedia m;
    m.fid = in.string(kFid);
    m.size = in.integer(kSize);
    m.name = in.string(kName);
    m.share = in.optionalString(kShare);
    m.parent = in.string(kParent);
    m.show = in.optionalString(kShow);
    m.number = in.optionalInteger(kNumber);
    return m;
}

void QMedia::write(JsonWriter &out) const
{
    out.beginObject();
    out.key(QLatin1StringView("fid"));
    out.value(fid);
    out.key(QLatin1StringView("size"));
    out.value(size);
    out.key(QLatin1StringView("name"));
    out.value(name);
    if (share) {
        out.key(QLatin1StringView("share"));
        out.value(*share);
    }
    out.key(QLatin1StringView("parent"));
    out.value(parent);
    if (show) {
        out.key(QLatin1StringView("show"));
        out.value(*show);
    }
    if (number) {
        out.key(QLatin1StringView("number"));
        out.value(*number);
    }
    out.endObject();
}

double QProgress::fraction() const
{
    return double(bytes) / double(std::max<int64_t>(total, 1));
}

QString QProgress::label() const
{
    if (issue)
        return *issue;
    if (bytes == total)
        return QStringLiteral("已下载");
    if (paused)
        return QStringLiteral("已暂停");
    if (activity)
        return *activity;
    return QString::asprintf("%.1f%%  ·  %.1f MB/s  ·  %d 路", fraction() * 100, speed / 1000000.0, workers);
}
