#pragma once
// The update driver over a release feed: an RSS document whose items name a
// build number, a display version and an https release page,
//
//   <rss version="2.0"><channel>
//     <item><build>20270105</build><version>0.2.0</version>
//           <link>https://example.org/releases/0.2.0</link></item>
//   </channel></rss>
//
// fetched over https only, with a verified certificate, a timeout and a size cap,
// on a worker thread. A newer item is shown in a dialog whose confirm button
// opens the release page in the browser; nothing is ever downloaded or run (the
// system's package manager installs updates).
#include "app/Updates.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

struct FeedLimits {
    int timeoutMs = 30000;        // the whole transfer
    int connectTimeoutMs = 10000; // reaching the server
    qint64 maxBytes = 1 << 20;    // a feed is a few kilobytes
};

// Codes a failed feed check reports to the controller (never 1001, "no update").
enum FeedErrorCode { feedUnreachable = 2001, feedMalformed = 2002, feedRefused = 2003 };

// What one check of the feed found.
struct FeedResult {
    enum class Kind { none, found, failed };
    Kind kind = Kind::failed;
    UpdateItem item; // found: the newest item
    QString error;   // failed: what went wrong, for the user
    int code = 0;    // failed: one of FeedErrorCode
};

// Reads a feed: the item with the highest build above `currentBuild`, or none.
// A document that is not such a feed (not XML, a DTD, no rss root, an item without
// a whole-number build, a display version or an https page) fails.
FeedResult readFeed(const QByteArray &bytes, qint64 currentBuild);

// Fetches `address` and reads it. Blocks: worker threads only.
FeedResult checkFeed(const QString &address, qint64 currentBuild, const FeedLimits &limits = {});

// What the user sees of a check (the standard dialogs; tests record them).
class UpdatePrompt {
public:
    virtual ~UpdatePrompt() = default;
    // "发现新版本 X"; `confirm` runs when the user confirms.
    virtual void found(const UpdateItem &item, std::function<void()> confirm) = 0;
    // Answers of a check the user asked for.
    virtual void upToDate() = 0;
    virtual void failed(const QString &detail) = 0;
    // The update may not proceed now, with the reason.
    virtual void refused(const QString &message) = 0;
};

class FeedDriver final : public UpdateDriver {
    Q_OBJECT
public:
    // An empty `address` makes a driver that can never check.
    FeedDriver(QString address, qint64 currentBuild, std::shared_ptr<UpdatePrompt> prompt,
               std::function<void(const QString &page)> openPage, FeedLimits limits = {}, QObject *parent = nullptr);
    ~FeedDriver() override;

    void start() override;
    bool canCheck() const override;
    void checkInBackground() override { run(false); }
    void checkByUser() override { run(true); }

    bool checking() const { return checking_; }

private:
    void run(bool user);
    void finish(const FeedResult &result, bool user);
    void setChecking(bool value);

    QString address_;
    qint64 currentBuild_;
    std::shared_ptr<UpdatePrompt> prompt_;
    std::function<void(const QString &)> openPage_;
    FeedLimits limits_;
    bool started_ = false;
    bool checking_ = false;
    quint64 serial_ = 0;
};

// The dialogs, window-modal on the active window, opened without a nested loop.
std::shared_ptr<UpdatePrompt> makeDialogPrompt();

// The driver the program uses: the info file's feed address and build, the
// dialogs, and the desktop's https handler for the release page.
std::unique_ptr<UpdateDriver> makeFeedDriver();
