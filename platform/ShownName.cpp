#include "platform/ShownName.h"

#include <QStringDecoder>

#include <unicode/ucnv.h>

#include <limits>
#include <memory>
#include <optional>

namespace {

struct ConverterClose {
    void operator()(UConverter *c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Converter openGb18030()
{
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open("GB18030", &status));
    if (U_FAILURE(status))
        return nullptr;
    // Stop at the first byte sequence that is no character instead of putting
    // a substitute in its place.
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return nullptr;
    return c;
}

// The bytes as GB18030; none when a sequence is not one of its characters or is
// cut off at the end.
std::optional<QString> fromGb18030(QByteArrayView bytes)
{
    // A converter is not safe to share between threads: one for each.
    thread_local const Converter converter = openGb18030();
    if (!converter || bytes.size() >= std::numeric_limits<int32_t>::max())
        return std::nullopt;
    ucnv_reset(converter.get());
    // A character takes at least one byte and at most two UTF-16 units, which only
    // its four-byte form gives: the text is never longer than the bytes.
    QString out(bytes.size() + 1, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter.get(), reinterpret_cast<UChar *>(out.data()), int32_t(out.size()),
                                    bytes.data(), int32_t(bytes.size()), &status);
    if (U_FAILURE(status) || n >= out.size())
        return std::nullopt;
    out.truncate(n);
    return out;
}

// The last component of the path as written (still percent-encoded), "/" for the root.
QString lastEncodedComponent(const Url &url)
{
    QString p = url.encodedPath();
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return p;
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString shownName(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    if (std::optional<QString> gb = fromGb18030(bytes))
        return *gb;
    return text;
}

QString shownLastPathComponent(const Url &url)
{
    const QString component = lastEncodedComponent(url);
    if (!component.contains(QLatin1Char('%')))
        return component;
    return shownName(percentDecodeBytes(component));
}

QString shownBaseName(const Url &url)
{
    // The rule of Url::pathExtension() on the shown text: no GB18030 character
    // holds a "." byte, so the dot is the same one.
    const QString last = shownLastPathComponent(url);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 || dot == last.size() - 1 ? last : last.left(dot);
}
