#pragma once
#include <QLabel>
#include <QString>

// A plain-text label that keeps its whole text and shows as much of it as fits:
// on one line elided at `mode`, or wrapped on at most `lines` lines with the last
// one elided at its end.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    explicit FitLabel(Qt::TextElideMode mode, int lines = 1, QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    QString full_;
    Qt::TextElideMode mode_;
    int lines_;
    int shownLines_ = 1;
};
