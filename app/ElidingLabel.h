#pragma once
// A plain-text label that keeps its whole text and shows it on at most a given
// number of lines: wrapped at word boundaries (anywhere inside a word too long
// for a line), the last line allowed ending in "…" when the text goes on. A
// one-line label elides at its right end. It asks its layout for the height of
// the lines it shows at its width, so a message never loses a line to a
// maximum height. Screen readers get the whole text as its name.
//
// Self-contained (Qt Widgets only): meant to move to a shared widget library.
#include <QLabel>
#include <QStringList>

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(int lines = 1, QWidget *parent = nullptr);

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
    int lines_;
    QStringList shown_;
    bool elided_ = false;
};
