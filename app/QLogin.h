#pragma once
// The drive's own web login inside the login tab. The page keeps to the drive's
// HTTPS pages: main-frame navigations elsewhere are refused, new windows open in
// place, embedded frames are left alone. Nothing is read from the page; the
// login is harvested from the store (QBrowser::session). Nothing of the web
// engine is made before the widget is first shown.
#include "cloud/QHosts.h"

#include <QUrl>
#include <QWidget>

#include <memory>

class QLabel;
class QTimer;
class QVBoxLayout;
namespace LoginEngine {
class View;
}

class QLogin : public QWidget {
    Q_OBJECT
public:
    explicit QLogin(QWidget *parent = nullptr);
    ~QLogin() override;

    // A new page at the start page (the panel's "刷新").
    void reload();

    // The page's address now (empty before the page exists).
    QUrl pageUrl() const;
    double pageZoom() const;
    // Whether a page shows (false while the message stands in for it).
    bool hasPage() const;
    // Why no page can show here (running as root, no engine), or "".
    QString unavailable() const { return unavailable_; }

    // The navigation rule for main frames and new windows.
    static bool allows(const QUrl &url, const QHosts &hosts);
    static QUrl startPage(const QHosts &hosts);
    // How long a load may take before the failure notice (60 s; tests shorten it).
    static void setTimeoutForTesting(int ms);

    static inline const QString failureText = QStringLiteral("登录页面加载失败，请检查网络并刷新。");

signals:
    void failed(const QString &text);
    // A main-frame load of the page ended (observers and tests; `ok` false for
    // failures and refused or stopped loads alike).
    void loadEnded(bool ok);
    // The page was made again, or the message stood in for it.
    void pageChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void makePage();
    void showMessage(const QString &text);

    QVBoxLayout *layout_ = nullptr;
    QLabel *message_ = nullptr;
    QTimer *limit_ = nullptr;
    std::unique_ptr<LoginEngine::View> view_;
    QString unavailable_;
    quint64 generation_ = 0;
    bool shown_ = false;
};
