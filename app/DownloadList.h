#pragma once
// The downloads tab of the cloud page: the parallelism picker, one row per
// library film that lives in the own drive (name, progress, state, its buttons),
// and the note on scheduling. The rows follow their jobs once a second while
// the tab shows; the job snapshots and the file tests of a tick run on a
// worker, so a tick costs the main thread only the lookups and the changes.
#include "library/Catalog.h"
#include "library/QMedia.h"

#include <QFutureWatcher>
#include <QHash>
#include <QMap>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class Library;
class QDrive;
class QJob;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

class DownloadRow;
class FitLabel;
class QAbstractButton;
class QParallelPicker;

class DownloadList final : public QWidget {
    Q_OBJECT
public:
    DownloadList(QDrive &drive, Library &library, QWidget *parent = nullptr);
    ~DownloadList() override;

    // What one tick found for a row.
    struct State {
        bool complete = false;
        bool hasJob = false;
        QProgress progress;
        bool partFile = false; // "video.part" beside the download file
        friend bool operator==(const State &, const State &) = default;
    };

    // The films listed, in catalog order.
    const QVector<Film> &films() const { return films_; }
    // Starts a tick now (the timer does it every second while the tab shows);
    // ticked() tells when its results are shown.
    void tick();
    bool timerRunning() const { return timer_.isActive(); }
    // Main-thread time of the last tick in milliseconds (both halves).
    double lastTickMs() const { return lastTickMs_; }

signals:
    // The trash button of a row: the panel asks before removing.
    void removeRequested(const QMedia &media);
    void ticked();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void reload();
    void apply(const QVector<State> &states, quint64 serial);

    QDrive &q_;
    Library &lib_;
    QVector<Film> films_;
    QParallelPicker *picker_;
    QWidget *placeholder_;
    QScrollArea *scroll_;
    QVBoxLayout *rowsLayout_;
    QVector<DownloadRow *> rows_;
    QTimer timer_;
    quint64 serial_ = 0;
    bool loaded_ = false;
    bool running_ = false;
    bool again_ = false;
    double lastTickMs_ = 0;
    double startMs_ = 0;
    std::shared_ptr<bool> alive_;
};

// One film's row.
class DownloadRow final : public QWidget {
    Q_OBJECT
public:
    DownloadRow(QDrive &drive, Film film, QWidget *parent = nullptr);
    const Film &film() const { return film_; }
    const QMedia &media() const { return *film_.cloud; }
    // The download file's path (the registry's key), and the file system's bytes
    // of it and of its "video.part", made once with the row.
    const QString &path() const { return path_; }
    const QByteArray &rawFile() const { return rawFile_; }
    const QByteArray &rawPart() const { return rawPart_; }
    void show(const DownloadList::State &state);
    const std::optional<DownloadList::State> &state() const { return state_; }
    // The row's buttons in reading order, shown or not.
    QList<QAbstractButton *> buttons() const;

signals:
    void removeRequested(const QMedia &media);
    void pauseRequested(const QString &path);

private:
    QDrive &q_;
    Film film_;
    QString path_;
    QByteArray rawFile_;
    QByteArray rawPart_;
    std::optional<DownloadList::State> state_;
    FitLabel *name_;
    QProgressBar *bar_;
    QLabel *detail_;
    QPushButton *exportButton_;
    QPushButton *reveal_;
    QPushButton *resume_;
    QPushButton *pause_;
    QPushButton *play_;
    QToolButton *trash_;
};
