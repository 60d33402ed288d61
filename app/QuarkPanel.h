#pragma once
// The cloud page: header (back, title, spinner, account menu), the share-link
// bar in the share tab, the controller's message line, and the body of the tab
// the drive controller shows (folder browser, download list or login). It also
// asks the two confirmations: signing out, and removing a local download.
// Made when the window enters the cloud page and destroyed when it leaves, so
// its view state (the login page asked for, an open confirmation) starts afresh.
#include "library/QMedia.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <optional>

class DownloadList;
class FitLabel;
class FolderBrowser;
class Library;
class QDrive;
class QLabel;
class QLineEdit;
class QLogin;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class Spinner;

class QuarkPanel : public QWidget {
    Q_OBJECT
public:
    explicit QuarkPanel(Library &library, QWidget *parent = nullptr);
    QuarkPanel(QDrive &drive, Library &library, QWidget *parent = nullptr);
    ~QuarkPanel() override;

    // Reads the controller again.
    void refresh();

    FolderBrowser *browser() const { return browser_; }
    DownloadList *downloads() const { return downloads_; }
    QLogin *login() const { return login_; }
    bool loginRequested() const { return loginRequested_; }
    // The confirmations while they are open.
    QMessageBox *logoutAlert() const { return logoutAlert_; }
    QMessageBox *removalAlert() const { return removalAlert_; }

    // Presents the logout confirmation (the account menu's item).
    void askLogout();
    // Presents the removal confirmation for this download.
    void askRemove(const QMedia &media);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshLogin();
    void showWebPage(bool shown);
    // Moves the keyboard to the page when it is inside `leaving`.
    void release(QWidget *leaving);

    QDrive &q_;
    Library &lib_;
    QPushButton *back_;
    QLabel *title_;
    Spinner *spinner_;
    QToolButton *account_;
    QWidget *shareBar_;
    QLineEdit *link_;
    QLineEdit *password_;
    QPushButton *parse_;
    FitLabel *message_;
    QStackedWidget *body_;
    FolderBrowser *browser_;
    DownloadList *downloads_;
    QWidget *loginTab_;
    QWidget *loginPlaceholder_;
    QWidget *webPage_;
    QVBoxLayout *webLayout_;
    QPushButton *start_;
    QWidget *pageBar_;
    QPushButton *confirm_;
    QLogin *login_ = nullptr;

    bool loginRequested_ = false;
    std::optional<int> shownMode_;
    QPointer<QMessageBox> logoutAlert_;
    QPointer<QMessageBox> removalAlert_;
    std::optional<QMedia> removing_;
};
