#pragma once
// The folder browser of the cloud page (share and own-drive tabs): toolbar with
// back, path bar, search and refresh; the video bar with the series row; the
// list of file rows or its placeholder; the footer with the folder's counts.
// It keeps no state of its own: everything comes from the drive controller,
// and every control calls one of its operations or sets one of its fields.
#include "cloud/QItem.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class FileRowList;
class Library;
class QDrive;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

class FolderBrowser final : public QWidget {
    Q_OBJECT
public:
    FolderBrowser(QDrive &drive, Library &library, QWidget *parent = nullptr);

    FileRowList *list() const { return list_; }
    // Reads the controller again; the list is rebuilt only when its rows, the
    // filter or the folder changed.
    void refresh();

    // Counts as the browser shows them (V, S, F, N).
    int visibleVideos() const { return visibleVideos_; }

private:
    void refreshPath();
    void refreshRows();

    QDrive &q_;
    Library &lib_;
    QToolButton *back_;
    QScrollArea *pathArea_;
    QWidget *pathBar_;
    QHBoxLayout *pathRow_;
    QPushButton *root_;
    QLineEdit *search_;
    QToolButton *reload_;
    QWidget *videoSection_;
    QWidget *videoBar_;
    QPushButton *selectAll_;
    QLabel *count_;
    QPushButton *importMovies_;
    QPushButton *makeSeries_;
    QWidget *result_;
    QLabel *resultText_;
    QLabel *hint_;
    QWidget *seriesRow_;
    QLineEdit *seriesTitle_;
    QPushButton *importSeries_;
    QStackedWidget *body_;
    FileRowList *list_;
    QWidget *placeholder_;
    QLabel *placeholderTitle_;
    QLabel *footNote_;
    QLabel *counts_;

    // What the list and the counts were built from.
    bool rowsDirty_ = true;
    QString rowsFilter_;
    QString rowsParent_;
    bool built_ = false;
    QStringList pathFids_;
    int visibleVideos_ = 0;
    int folders_ = 0;
    int videos_ = 0;
};
