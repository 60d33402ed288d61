#pragma once
// The few text styles the online panels use (pixel sizes of the house styles),
// and labels that show outside text: always plain text, elided where the line is
// too short.
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>

namespace PanelStyle {

QFont font(int pixels, QFont::Weight weight = QFont::Normal);
inline QFont title2() { return font(17, QFont::Bold); }
inline QFont headline() { return font(13, QFont::DemiBold); }
inline QFont body() { return font(13); }
inline QFont caption() { return font(10); }

// The widget's text drawn at 55 % of its palette's text colour.
void makeSecondary(QWidget *widget);

} // namespace PanelStyle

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
