#include "widgets/FitLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace {

// The text as one run for the layout: explicit line breaks become the layout's
// own, so "\n" starts a new line as a label shows it.
QString forLayout(QString text)
{
    text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

QString chomp(QString line)
{
    while (!line.isEmpty() && (line.back() == QChar::LineSeparator || line.back().isSpace()))
        line.chop(1);
    return line;
}

} // namespace

FitLabel::FitLabel(Qt::TextElideMode mode, int lines, QWidget *parent)
    : QLabel(parent), mode_(mode), lines_(std::max(1, lines))
{
    setTextFormat(Qt::PlainText);
    // The label breaks the lines itself; QLabel only draws them.
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(lines_ > 1);
    setSizePolicy(policy);
}

void FitLabel::setFullText(const QString &text)
{
    if (text == full_ && !text.isEmpty())
        return;
    full_ = text;
    setAccessibleName(full_);
    refit();
    updateGeometry();
}

int FitLabel::textWidth(int widgetWidth) const
{
    const QMargins m = contentsMargins();
    return std::max(1, widgetWidth - m.left() - m.right() - 2 * margin());
}

int FitLabel::heightOf(int lines) const
{
    const QMargins m = contentsMargins();
    const QFontMetrics fm(font());
    // The last line's descent is part of a line's height already; no leading under it.
    return std::max(1, lines) * fm.lineSpacing() - fm.leading() + m.top() + m.bottom() + 2 * margin() + 2;
}

QStringList FitLabel::linesFor(int width, bool *elided) const
{
    if (elided)
        *elided = false;
    if (full_.isEmpty())
        return {};
    const QFontMetrics fm(font());
    const QString text = forLayout(full_);
    if (lines_ == 1) {
        QString one = text;
        one.replace(QChar::LineSeparator, QLatin1Char(' '));
        const QString shown = fm.elidedText(one, mode_, width);
        if (elided)
            *elided = shown != one;
        return {shown};
    }
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList out;
    for (int n = 0; n < lines_; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const int end = line.textStart() + line.textLength();
        if (n == lines_ - 1 && end < text.size()) {
            // The last line allowed takes the rest of the text, cut at its end.
            QString rest = text.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            rest = rest.trimmed();
            const QString shown = fm.elidedText(rest, Qt::ElideRight, width);
            if (elided)
                *elided = shown != rest;
            out << shown;
            break;
        }
        out << chomp(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return out;
}

void FitLabel::refit()
{
    shown_ = linesFor(textWidth(width()), &elided_);
    QLabel::setText(shown_.join(QLatin1Char('\n')));
}

QSize FitLabel::sizeHint() const
{
    // As wide as the whole text on its own lines; narrower, it wraps or elides.
    const QFontMetrics fm(font());
    int natural = 0;
    for (const QString &line : full_.split(QLatin1Char('\n')))
        natural = std::max(natural, fm.horizontalAdvance(line));
    // A long message asks for a readable measure, not for its one-line width
    // (a window sized to its hint would grow off the screen).
    if (lines_ > 1)
        natural = std::min(natural, 80 * fm.averageCharWidth());
    const QMargins m = contentsMargins();
    const int w = std::min(natural + m.left() + m.right() + 2 * margin() + 2, maximumWidth());
    return {w, heightOf(int(linesFor(textWidth(w)).size()))};
}

QSize FitLabel::minimumSizeHint() const
{
    // A character and the ellipsis: anything narrower shows nothing useful.
    const QFontMetrics fm(font());
    const QSize natural = sizeHint();
    const int w = std::min(natural.width(), fm.horizontalAdvance(QStringLiteral("国…")) + 2);
    return {w, heightOf(1)};
}

bool FitLabel::hasHeightForWidth() const { return lines_ > 1; }

int FitLabel::heightForWidth(int width) const
{
    return heightOf(int(linesFor(textWidth(width)).size()));
}

void FitLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refit();
}

void FitLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        refit();
        updateGeometry();
    }
}
