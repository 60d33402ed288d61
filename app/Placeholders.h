#pragma once
// Small stand-ins for the screens that other parts of the program provide, named
// and constructed the way the real ones are, so the shell's wiring stays when a
// real screen replaces its stand-in here (delete the class, include its header).
#include "app/Updates.h"
#include "library/Catalog.h"

#include <QDialog>
#include <QObject>
#include <QWidget>

class Library;

// The film's detail sheet; opened while Library::info holds a film.
class Detail : public QDialog {
    Q_OBJECT
public:
    Detail(Library &library, const Film &film, QWidget *parent = nullptr);
};

// A series' episode list inside the detail sheet; shown for the sheet's film.
class EpisodeList : public QWidget {
    Q_OBJECT
public:
    EpisodeList(Library &library, const Film &film, QWidget *parent = nullptr);
};

// The media-sources tab of the settings window (second tab).
class MediaSources : public QWidget {
    Q_OBJECT
public:
    explicit MediaSources(Library &library, QWidget *parent = nullptr);
};

// The connection form; the wall's detail pane while Library::destination is connections.
class Connect : public QWidget {
    Q_OBJECT
public:
    explicit Connect(Library &library, QWidget *parent = nullptr);
};

// The download-parallelism picker of the drive; sits in the Options tab's section "夸克网盘".
class QParallelPicker : public QWidget {
    Q_OBJECT
public:
    explicit QParallelPicker(QWidget *parent = nullptr);
};

// The playback and online-services tab of the settings window (first tab).
class Options : public QWidget {
    Q_OBJECT
public:
    explicit Options(QWidget *parent = nullptr);
};

// The About sheet; opened while Library::about is true, over the wall or the player.
class About : public QDialog {
    Q_OBJECT
public:
    explicit About(Library &library, QWidget *parent = nullptr);
};

// The cloud page; the wall's whole detail pane while Library::destination is cloud,
// made when the page is entered and destroyed when it is left.
class QuarkPanel : public QWidget {
    Q_OBJECT
public:
    explicit QuarkPanel(Library &library, QWidget *parent = nullptr);
};

// The transfer banner in the wall's bottom inset, under both columns; empty unless
// a cloud film is being prepared or failed.
class TransferStatus : public QWidget {
    Q_OBJECT
public:
    explicit TransferStatus(Library &library, QWidget *parent = nullptr);
};

// What the shell asks of the drive controller: the download list ("下载管理") and
// a card's "下载到本机".
class QDrive : public QObject {
    Q_OBJECT
public:
    static QDrive &shared();
    void manage();
    void proceed(const Film &film, bool play, bool fromStart);
};
