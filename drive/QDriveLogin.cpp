// The drive controller: verifying the login, and logout.
#include "drive/QDrive.h"

#include "cloud/QBrowser.h"
#include "cloud/QJob.h"
#include "drive/QJobs.h"

#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

// Login and logout.

void QDrive::verifyLogin()
{
    work([this](QStop stop) { return runVerify(stop); });
}

QCoro::Task<> QDrive::runVerify(QStop stop)
{
    QPointer<QDrive> self(this);
    QCoro::Task<QString> harvesting = seams_.session();
    const QString cookie = co_await harvesting;
    if (!self)
        co_return;
    if (cookie.isEmpty())
        throw OnlineError(QStringLiteral("请在夸克页面完成登录后再点确认。"));
    QCoro::Task<> authorizing = seams_.authorize(cookie);
    co_await authorizing;
    if (!self)
        co_return;
    if (!pending_) {
        QCoro::Task<QVector<QItem>> listing = seams_.list(QStringLiteral("0"), stop);
        QVector<QItem> entries = co_await listing;
        if (!self || stop.cancelled())
            co_return;
        QCoro::Task<QVector<QItem>> sorting = sortedOffThread(std::move(entries));
        QVector<QItem> rows = co_await sorting;
        if (!self || stop.cancelled())
            co_return;
        resetSelection();
        lastFolder_.clear();
        setLoggedIn(true);
        setMode(QMode::drive);
        setRows(std::move(rows));
        setPath({});
        setLink(std::nullopt);
        setSeries(suggestedTitle());
        co_return;
    }
    if (stop.cancelled())
        co_return;
    // A copy: prepare() first drops the pending film it is handed.
    const Film film = *pending_;
    prepare(film, playAfterSave_, resumeAfterSave_);
}

void QDrive::logout()
{
    cancel();
    stopWaiting();
    ++generation_;
    stopSaves();
    seams_.jobs->pauseAll();
    resetSelection();
    lastFolder_.clear();
    auto clear = seams_.clearPasscodes;
    QFuture<void> cleared = QtConcurrent::run(passcodePool_.get(), [clear] { clear(); });
    setRows({});
    setPath({});
    passcodes_.clear();
    setText(QString());
    setPassword(QString());
    setPending(std::nullopt);
    setLink(std::nullopt);
    setLoggedIn(false);
    // Before the tab changes: the login tab must not offer a page whose storage
    // is about to be removed under it.
    const quint64 serial = ++logoutSerial_;
    setSigningOut(true);
    setMode(QMode::login);
    work([this, cleared, serial](QStop) { return runLogout(cleared, serial); });
}

QCoro::Task<> QDrive::runLogout(QFuture<void> cleared, quint64 serial)
{
    QPointer<QDrive> self(this);
    std::exception_ptr error;
    try {
        QCoro::Task<> dropping = seams_.authorize(QString());
        co_await dropping;
        if (!self)
            co_return;
        if (std::shared_ptr<QWebStore> store = seams_.webStore()) {
            QCoro::Task<> clearing = store->clear();
            co_await clearing;
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await cleared;
    if (!self)
        co_return;
    if (serial == logoutSerial_)
        setSigningOut(false);
    // Said whether or not a newer operation took the runner since, like the
    // outcome it reports: the notice comes once nothing of the login is left (the
    // web data and the pass codes are gone), or says what was left behind.
    if (!error) {
        setNotice(QStringLiteral("已退出。已下载的影片仍保存在本机。"));
        co_return;
    }
    const QString message = describe(error);
    if (!message.isEmpty())
        setNotice(message);
}
