#pragma once
// The featured banner at the top of the home page: the featured film over its
// wide picture, with its caption, title, episode, progress and two buttons.
#include "library/Catalog.h"

#include <QPointer>
#include <QWidget>

class Art;
class Library;
class QLabel;
class QProgressBar;
class QPushButton;

class Banner final : public QWidget {
    Q_OBJECT
public:
    Banner(Library &library, Film movie, QWidget *parent = nullptr);
    const Film &movie() const { return movie_; }
    // The same film with a new record (a checkpoint, a match): its lines follow,
    // its picture stays.
    void setMovie(Film movie);

    // The status line as shown: "已看完", "<time> / <length>", "已播放 <time>" or empty.
    static QString status(const Film &film);
    // The progress bar's fraction, or none when the line has no bar.
    static std::optional<double> progress(const Film &film);
    static QString caption(const Film &film);
    // The buttons the keys reach, in order.
    QList<QWidget *> keyParts() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void build();

    Library &lib_;
    Film movie_;
    Art *art_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<QPushButton> play_, details_;
};
