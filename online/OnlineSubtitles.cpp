// The subtitle add-on: the list of a matched film's subtitles and the download
// of one of them into the subtitle cache.
#include "online/Online.h"

#include "online/SubLang.h"
#include "platform/AtomicFile.h"
#include "platform/Http.h"
#include "platform/Json.h"

#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace {

const QString invalidListing = QStringLiteral("影片编号无效");
const QString unsupported = QStringLiteral("该版本格式不受支持，请换一个版本");
const QString conversionFailed = QStringLiteral("字幕转换失败");

// Separate from the pool in Online.cpp, so long conversions do not hold up search decoding or
// poster checks. Two jobs run at once; further ones queue.
QThreadPool *subtitlePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // never destroyed: a conversion may run at exit
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

// A root that is no object, or a missing or non-array "subtitles", fails the whole answer; an
// empty array is valid and gives an empty list.
QVector<SubFile> decodeResponse(const QByteArray &body)
{
    const JsonValue root = parseJson(body);
    if (!root.isObject())
        throw JsonError(QStringLiteral("字幕列表不是对象"));
    const JsonValue *list = root.find(u"subtitles");
    if (!list)
        throw JsonError(QStringLiteral("字幕列表缺少“subtitles”"));
    if (!list->isArray())
        throw JsonError(QStringLiteral("字幕列表的“subtitles”不是数组"));
    QVector<SubFile> out;
    int n = 0;
    for (const JsonValue &item : list->items()) {
        ++n;
        out.append(SubFile::decode(item, [n] { return QStringLiteral("字幕列表第 %1 项").arg(n); }));
    }
    return out;
}

// The score counts words found anywhere in the lower-cased name: for "dark" and "city",
// "Dark.City.1998" scores 2 and "City" scores 1. Matching is by substring, so "art" also hits
// "party", and a word listed twice counts twice.
QVector<SubFile> rank(const QVector<SubFile> &answer, const QStringList &words)
{
    static const QSet<QString> wanted{QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"), QStringLiteral("en"),
                                      QStringLiteral("zh")};
    struct Scored {
        SubFile file;
        int score;
    };
    std::vector<Scored> kept;
    QSet<QString> seen;
    for (const SubFile &f : answer) {
        // The language test comes first: a dropped candidate does not claim its id.
        if (!wanted.contains(f.language()) || seen.contains(f.id))
            continue;
        seen.insert(f.id);
        const QString name = f.name().toLower();
        int score = 0;
        for (const QString &w : words)
            if (name.contains(w))
                ++score;
        kept.push_back({f, score});
    }
    // Equal scores must keep the service's order, which std::sort would not guarantee.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    QVector<SubFile> out;
    out.reserve(qsizetype(kept.size()));
    for (Scored &s : kept)
        out.append(std::move(s.file));
    return out;
}

// The fetched bytes as subtitle text, converted to `lang` when `detected`
// differs; throws OnlineError when they are no text subtitle or the conversion
// fails.
QString subtitleText(const QByteArray &bytes, const QString &detected, const QString &lang)
{
    // A decoder object is used because it reports malformed UTF-8; QString::fromUtf8 would quietly
    // put replacement characters in.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw OnlineError(unsupported);
    // NUL is valid UTF-8, so the decoder lets it through.
    if (text.contains(QChar(u'\0')))
        throw OnlineError(unsupported);
    // Must come on top of the next test, because HTML comments end in "-->" and a web page could
    // pass as subtitles.
    if (text.toLower().contains(QLatin1String("<html")))
        throw OnlineError(unsupported);
    // Either mark is enough: the arrow of SRT and WebVTT cue times, or the "Dialogue:" lines of
    // SSA and ASS.
    if (!text.contains(QLatin1String("-->")) && !text.contains(QLatin1String("Dialogue:")))
        throw OnlineError(unsupported);
    // Compares codes exactly, so text detected as plain "zh" is converted for "zh-Hans" too. The
    // text holds a cue mark by now and cannot be empty, so an empty result means the conversion
    // failed.
    if (detected != lang) {
        text = Online::convertChinese(text, lang == QLatin1String("zh-Hans"));
        if (text.isEmpty())
            throw OnlineError(conversionFailed);
    }
    return text;
}

} // namespace

// "The.Office.S01E02" gives "the", "office" and "s01e02", while "It's 4K" gives nothing, as its
// pieces have 2, 1 and 2 characters. Lower case is needed because rank compares with lower-cased
// names. Repeated words are kept.
QStringList Online::titleWords(const Film &film)
{
    QStringList words;
    QString piece;
    // Counts code points; piece.size() would count a character outside the BMP as two.
    int length = 0;
    auto flush = [&] {
        if (length >= 3)
            words.append(piece);
        piece.clear();
        length = 0;
    };
    for (char32_t c : film.name().toLower().toUcs4()) {
        if (QChar::isLetterOrNumber(c)) {
            piece.append(QString::fromUcs4(&c, 1));
            ++length;
        } else {
            flush();
        }
    }
    // The last piece has no separator after it to end it.
    flush();
    return words;
}

QString Online::convertChinese(const QString &text, bool toSimplified)
{
    UErrorCode status = U_ZERO_ERROR;
    // One transliterator per call: an instance is not to be shared between threads.
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(toSimplified ? "Traditional-Simplified" : "Simplified-Traditional"), UTRANS_FORWARD,
        status));
    if (U_FAILURE(status) || !t)
        return {};
    // The constructor copies the text, so the in-place conversion leaves the caller's string
    // alone.
    icu::UnicodeString u(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
    t->transliterate(u);
    if (u.isBogus())
        return {};
    // The length is passed because ICU's buffer need not end in NUL.
    return QString(reinterpret_cast<const QChar *>(u.getBuffer()), u.length());
}

QCoro::Task<QVector<SubFile>> Online::subtitles(Film film, Listing item, OnlineCancel cancel)
{
    const std::optional<Episode> part = film.part();
    const QString kind = part ? QStringLiteral("series") : QStringLiteral("movie");
    // Season 2, episode 5 adds ":2:5" to the id; a film without a part adds nothing.
    const QString suffix = part ? QStringLiteral(":%1:%2").arg(part->season).arg(part->number) : QString();
    // Must precede the URL, since the id goes into the path without percent-encoding.
    if (!item.safe() || item.type != kind)
        throw OnlineError(invalidListing);
    const QByteArray url = "https://" + hosts_.subtitles.toUtf8() + "/subtitles/" + kind.toLatin1() + "/"
                           + item.id.toLatin1() + suffix.toLatin1() + ".json";
    if (!Http::httpsUrl(url))
        throw OnlineError(invalidListing);
    QCoro::Task<QByteArray> fetching = fetch(url, jsonLimit, cancel);
    const QByteArray body = co_await fetching;
    const QStringList words = titleWords(film);
    QFuture<QVector<SubFile>> ranking =
        QtConcurrent::run(subtitlePool(), [body, words] { return rank(decodeResponse(body), words); });
    co_return co_await ranking;
}

QCoro::Task<Url> Online::download(SubFile file, Film film, QString lang, OnlineCancel cancel)
{
    // Only a known code reaches the file name (the preference may hold anything).
    if (!SubLang::known(lang))
        lang = QStringLiteral("zh-Hans");
    const Url destination = file.cache(film, lang);
    const QString path = destination.path();
    // A cached file is returned even when the work is already cancelled.
    if (QFileInfo::exists(path))
        co_return destination;
    // This address comes from the add-on's answer, so fetch's host rule decides whether it may be
    // requested.
    QCoro::Task<QByteArray> fetching = fetch(file.url.toUtf8(), subtitleLimit, cancel);
    const QByteArray body = co_await fetching;
    const QString detected = file.language();
    QFuture<void> storing = QtConcurrent::run(subtitlePool(), [body, detected, lang, path, cancel] {
        const QString text = subtitleText(body, detected, lang);
        // Catches a cancellation made while the text was being checked and converted. It is the
        // last such test: after it the file is written.
        if (cancel.cancelled())
            throw OnlineCancelled();
        QString error;
        if (!writeAtomically(path, text.toUtf8(), &error))
            throw OnlineError(error);
    });
    // Rethrows a failure of the job, so the destination is returned only after the write has
    // succeeded.
    co_await storing;
    co_return destination;
}
