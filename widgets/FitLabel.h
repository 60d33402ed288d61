#pragma once
// A plain-text label that keeps its whole text and shows as much of it as fits:
// on one line elided at `mode`, or wrapped on at most `lines` lines (at word
// boundaries, anywhere inside a word too long for a line) with the last line
// allowed ending in "…" when the text goes on. It asks its layout for the height
// of the lines it shows at its width, so a message never loses a line to a
// maximum height. Screen readers get the whole text as its name.
#include <QLabel>
#include <QStringList>

class FitLabel : public QLabel {
    Q_OBJECT
public:
    explicit FitLabel(Qt::TextElideMode mode, int lines = 1, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    const QString &fullText() const { return full_; }
    int maxLines() const { return lines_; }
    // The lines shown at the label's present width.
    const QStringList &shownLines() const { return shown_; }
    // Part of the whole text is not shown.
    bool isElided() const { return elided_; }

    // The lines the text takes at this width of text, at most maxLines(), and
    // whether the last of them was cut.
    QStringList linesFor(int width, bool *elided = nullptr) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();
    int textWidth(int widgetWidth) const;
    int heightOf(int lines) const;

    QString full_;
    Qt::TextElideMode mode_;
    int lines_;
    QStringList shown_;
    bool elided_ = false;
};
