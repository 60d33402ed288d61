#include "widgets/FitLabel.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

FitLabel::FitLabel(Qt::TextElideMode mode, int lines, QWidget *parent)
    : QLabel(parent), mode_(mode), lines_(std::max(1, lines))
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void FitLabel::setFullText(const QString &text)
{
    full_ = text;
    fit();
    updateGeometry();
}

QSize FitLabel::sizeHint() const
{
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(full_) / lines_ + 4, fm.lineSpacing() * shownLines_ + 2};
}

QSize FitLabel::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    return {0, fm.lineSpacing() * shownLines_ + 2};
}

void FitLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void FitLabel::fit()
{
    const QFontMetrics fm(font());
    const int w = std::max(1, contentsRect().width());
    if (lines_ == 1) {
        QLabel::setText(fm.elidedText(full_, mode_, w));
        return;
    }
    if (full_.isEmpty()) {
        QLabel::setText(QString());
        return;
    }
    // Lay the text out in lines as wide as the label; the last line allowed takes
    // the rest of the text, elided.
    QTextLayout layout(full_, font());
    layout.beginLayout();
    QStringList shown;
    for (int n = 0; n < lines_; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(w);
        if (n == lines_ - 1) {
            shown << fm.elidedText(full_.mid(line.textStart()), Qt::ElideRight, w);
            break;
        }
        shown << full_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    QLabel::setText(shown.join(QLatin1Char('\n')));
    const int lines = std::max<int>(1, shown.size());
    if (lines != shownLines_) {
        shownLines_ = lines;
        updateGeometry();
    }
}
