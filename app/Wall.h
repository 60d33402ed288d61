#pragma once
// The library window's content while no film plays: a split view of the sidebar
// (the five pages, the management section, the output card) and the detail pane
// (the library page, the connection form or the cloud page), the toolbar, the
// transfer banner along the bottom, the drop target, the two sheets and the
// alert. It holds only view state; everything it shows comes from Library.
#include <QPointer>
#include <QToolBar>
#include <QWidget>

#include <optional>

class Library;
class LibraryPage;
class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QSplitter;
class QStackedWidget;
class QToolButton;
class SheetBinding;
class Url;

class Wall final : public QWidget {
    Q_OBJECT
public:
    explicit Wall(Library &library, QWidget *parent = nullptr);
    ~Wall() override;

    // The sidebar's pages: title (also the page string) and symbol.
    static const QList<std::pair<QString, QString>> &sections();
    // The nine lines of the key help.
    static QString keyHelp();
    // "立体声 · 自动同步 " + milliseconds + " ms".
    static QString latencyText(double seconds);

    QToolBar *toolbar() const { return toolbar_; }
    QString title() const;
    bool newest() const;
    std::optional<Url> root() const;

    QListWidget *sidebar() const { return pages_; }
    LibraryPage *libraryPage() const { return library_; }
    QLineEdit *searchField() const { return search_; }
    QWidget *detail() const; // what the detail pane shows now
    QLabel *outputName() const { return outputName_; }
    QLabel *outputLatency() const { return latency_; }
    QAction *scanningItem() const { return scanningAction_; }
    QAction *homeItem() const { return home_; }
    QAction *refreshItem() const { return refresh_; }
    QAction *downloadsItem() const { return downloads_; }
    QAction *settingsItem() const { return settings_; }
    QAction *keysItem() const { return keys_; }
    QAction *openItem() const { return open_; }
    QWidget *keyHelpPopup() const { return tips_; }
    SheetBinding &detailSheet() const { return *detailSheet_; }
    SheetBinding &seriesSheet() const { return *seriesSheet_; }
    SheetBinding &alert() const { return *alert_; }

    // The URLs of a drop, in order: local files as file URLs (folders ending in
    // "/"), anything else as written.
    static QVector<Url> dropped(const QList<QUrl> &urls);

signals:
    void titleChanged();
    void settingsRequested();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QWidget *makeSidebar();
    void makeToolbar(QWidget *parent);
    void showDestination();
    void followPage();
    void followToolbar();
    void followOutput();
    void toggleTips();

    Library &lib_;
    QSplitter *split_ = nullptr;
    QListWidget *pages_ = nullptr;
    QStackedWidget *pane_ = nullptr;
    LibraryPage *library_ = nullptr;
    QPointer<QWidget> connectForm_;
    QPointer<QWidget> cloud_;
    QLabel *outputName_ = nullptr;
    QLabel *latency_ = nullptr;

    QPointer<QToolBar> toolbar_;
    QAction *scanningAction_ = nullptr;
    QAction *home_ = nullptr;
    QAction *refresh_ = nullptr;
    QAction *downloads_ = nullptr;
    QAction *settings_ = nullptr;
    QAction *keys_ = nullptr;
    QAction *open_ = nullptr;
    QAction *searchAction_ = nullptr;
    QLineEdit *search_ = nullptr;
    QPointer<QWidget> tips_;
    QToolButton *keysButton_ = nullptr;

    SheetBinding *detailSheet_ = nullptr;
    SheetBinding *seriesSheet_ = nullptr;
    SheetBinding *alert_ = nullptr;
    bool echo_ = false;
};
