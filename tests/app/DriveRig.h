#pragma once
// A drive controller over an in-memory drive (folders by fid, a share's folders
// by fid), a library with fakes for every service, and helpers to find the drive
// screens' controls. Screens are shown offscreen at a fixed size.
#include "widgets/Style.h"
#include "cloud/QLink.h"
#include "drive/QDrive.h"
#include "drive/QJobs.h"
#include "library/CatalogJson.h"
#include "library/Fakes.h"
#include "library/Library.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

inline QItem folderItem(const QString &fid, const QString &name) { return QItem{fid, name, 0, true, std::nullopt}; }
inline QItem fileItem(const QString &fid, const QString &name, int64_t size = 1500000000)
{
    return QItem{fid, name, size, false, std::nullopt};
}

class DriveRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        Style::setUp();
        lib = h.make();
        QDriveSeams s;
        s.library = [this]() -> Library & { return *lib; };
        s.list = [this](QString fid, QStop) -> QCoro::Task<QVector<QItem>> {
            ++lists;
            listed.append(fid);
            if (!failure.isEmpty())
                throw OnlineError(failure);
            co_return own.value(fid);
        };
        s.share = [this](QLink, QString parent, QStop) -> QCoro::Task<QVector<QItem>> {
            ++lists;
            listed.append(parent);
            if (!failure.isEmpty())
                throw OnlineError(failure);
            co_return shared.value(parent);
        };
        s.save = [](QItem entry, QLink, QString, QStop) -> QCoro::Task<QItem> {
            entry.fid = QStringLiteral("own-") + entry.fid;
            co_return entry;
        };
        s.request = [](QString, QStop) -> QCoro::Task<DownloadRequest> {
            throw OnlineError(QStringLiteral("无法取得下载地址，请检查登录或网络。"));
            co_return DownloadRequest{};
        };
        s.authorize = [](QString) -> QCoro::Task<> { co_return; };
        s.session = [this]() -> QCoro::Task<QString> { co_return session; };
        s.webStore = [this] { return webStore; };
        s.remember = [](const QLink &) {};
        s.readPasscode = [](const QString &) { return std::optional<QString>(); };
        s.clearPasscodes = [] {};
        s.trash = [this](const QString &path) {
            trashed.append(path);
            return path;
        };
        s.pickFolder = [this](const QString &, const QString &, std::function<void(std::optional<QString>)> done) {
            done(picked);
        };
        s.reveal = [this](const Url &file) { revealed.append(file.path()); };
        // The download registry makes jobs whose requests come from `provide`.
        registry = std::make_shared<QJobs>();
        registry->setMaker([this](const QMedia &m) {
            return std::make_shared<QJob>(m, [this](const QMedia &media) { return provide(media); });
        });
        s.jobs = registry;
        q = std::make_unique<QDrive>(s);
    }

    void TearDown() override
    {
        release = true;
        q->shutdown(0);
        settle(10);
    }

    // A job's download request: "held" files wait (the job runs, connecting)
    // until the test ends; any other fails with the drive's message.
    DownloadRequest provide(const QMedia &media)
    {
        if (held.contains(media.name))
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw OnlineError(QStringLiteral("夸克网盘拒绝了下载地址。"));
    }

    // Replaces the library by one loaded from this catalog (make screens after).
    void reopen(const CollectionData &data)
    {
        writeFile(libraryFile(), encodeCollection(data));
        lib = h.make();
    }

    // Opens a share whose root lists `root` (the controller's own parse and browse).
    void openShare(const QVector<QItem> &root)
    {
        shared.insert(QStringLiteral("0"), root);
        q->setText(QStringLiteral("https://pan.quark.cn/s/abc123def"));
        q->parse();
        ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->link().has_value(); })) << q->notice().toStdString();
    }
    // Shows the own drive's root listing `root`.
    void openOwn(const QVector<QItem> &root)
    {
        own.insert(QStringLiteral("0"), root);
        q->setLoggedInForTesting(true);
        q->tab(QMode::drive);
        ASSERT_TRUE(waitUntil([&] { return !q->busy(); }));
    }

    Harness h;
    std::unique_ptr<Library> lib;
    std::shared_ptr<QJobs> registry;
    std::unique_ptr<QDrive> q;
    QStringList held; // names of files whose requests never come
    std::atomic<bool> release{false};
    QHash<QString, QVector<QItem>> own;    // own drive: folder fid -> entries
    QHash<QString, QVector<QItem>> shared; // the share: folder fid -> entries
    QString failure;                       // a listing fails with this message
    QString session;                       // the login page's harvest
    std::shared_ptr<QWebStore> webStore;   // the login page's data (none: nothing to remove)
    int lists = 0;
    QStringList listed;
    QStringList trashed;
    QStringList revealed;
    std::optional<QString> picked;
};

// Controls by object name or by text.
template <typename T = QAbstractButton> T *named(QWidget *root, const QString &name)
{
    for (T *w : root->findChildren<T *>())
        if (w->objectName() == name)
            return w;
    return nullptr;
}

inline QAbstractButton *button(QWidget *root, const QString &text)
{
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        if (b->text() == text || b->accessibleName() == text)
            return b;
    return nullptr;
}

// A widget is shown on screen (itself and all its parents visible).
inline bool shown(const QWidget *w) { return w && w->isVisibleTo(w->window()) && w->window()->isVisible(); }

inline QStringList visibleTexts(QWidget *root)
{
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>())
        if (shown(l) && !l->text().isEmpty())
            out << l->text();
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        if (shown(b) && !b->text().isEmpty())
            out << b->text();
    return out;
}

// Saves a screenshot beside the build for a person to look at.
inline void screenshot(QWidget *w, const QString &name)
{
    const QString dir = QStringLiteral(TARV_BUILD_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Makes the window of `w` the active one, so focus moves as a user sees it.
inline bool activate(QWidget *w)
{
    w->window()->activateWindow();
    return QTest::qWaitForWindowActive(w->window());
}

// Every name and description in an accessible subtree.
inline QStringList accessibleTexts(QAccessibleInterface *a)
{
    QStringList out;
    if (!a)
        return out;
    out << a->text(QAccessible::Name) << a->text(QAccessible::Description);
    for (int i = 0; i < a->childCount(); ++i)
        out << accessibleTexts(a->child(i));
    return out;
}

// The lines a label shows fit inside it.
inline bool linesFit(const QLabel *l)
{
    const QFontMetrics fm(l->font());
    const QStringList lines = l->text().split(QLatin1Char('\n'));
    for (const QString &line : lines)
        if (fm.horizontalAdvance(line) > l->contentsRect().width() + 1)
            return false;
    return int(lines.size()) * fm.lineSpacing() - fm.leading() <= l->contentsRect().height() + 1;
}
