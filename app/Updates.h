#pragma once
// The update controller: one per process, started when the library window first
// shows. It drives an update driver (the feed checker in UpdateFeed.h), runs one
// background check per launch as soon as a check can be made and no film plays,
// keeps the status line of the About sheet, and refuses to let an update proceed
// while a film plays. Everything here runs on the main thread.
#include "library/Catalog.h"
#include "library/Services.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One newer release as the feed lists it.
struct UpdateItem {
    qint64 build = 0;   // the build number, compared with our own
    QString version;    // the display version ("0.2.0")
    QString page;       // the https release page
    friend bool operator==(const UpdateItem &, const UpdateItem &) = default;
};

// What a driver tells the controller about a check.
class UpdateDelegate {
public:
    virtual ~UpdateDelegate() = default;
    virtual void didNotFindUpdate() = 0;
    virtual void didFindValidUpdate(const UpdateItem &item) = 0;
    // The check ended with an error; `code` 1001 means "no update".
    virtual void didAbortWithError(int code, const QString &message) = 0;
    // May the found update proceed (its release page be opened)? An error refuses.
    virtual std::optional<OnlineError> mayProceed(const UpdateItem &item) = 0;
};

// The machinery that checks: started once, tells whether a check can be made now
// (and when that changes), and runs background and user-initiated checks whose
// answers go to the delegate on the main thread.
class UpdateDriver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void setDelegate(UpdateDelegate *delegate) { delegate_ = delegate; }
    virtual void start() = 0;
    virtual bool canCheck() const = 0;
    virtual void checkInBackground() = 0;
    virtual void checkByUser() = 0;

signals:
    void canCheckChanged(bool canCheck);

protected:
    UpdateDelegate *delegate_ = nullptr;
};

class Updates final : public QObject, public UpdateDelegate {
    Q_OBJECT
public:
    using DriverFactory = std::function<std::unique_ptr<UpdateDriver>()>;

    // The process's controller: the feed driver on the info file's address, and
    // the shared library's player as "a film plays".
    static Updates &shared();
    // The shared controller as the library's update service (its tick calls whenIdle).
    static std::shared_ptr<UpdateService> service();

    // `makeDriver` runs on first use of the driver; `playing` says whether a film
    // plays; `testMode` keeps start() from starting anything.
    Updates(DriverFactory makeDriver, std::function<bool()> playing, bool testMode, QObject *parent = nullptr);
    ~Updates() override;

    void start();
    void whenIdle();
    void check();

    bool started() const { return started_; }
    bool pending() const { return pending_; }
    bool available() const { return available_; }
    const QString &status() const { return status_; }

    // Delegate answers.
    void didNotFindUpdate() override;
    void didFindValidUpdate(const UpdateItem &item) override;
    void didAbortWithError(int code, const QString &message) override;
    std::optional<OnlineError> mayProceed(const UpdateItem &item) override;

signals:
    void availableChanged();
    void statusChanged();

private:
    UpdateDriver &controller();
    void setAvailable(bool value);
    void setStatus(const QString &text);

    DriverFactory makeDriver_;
    std::function<bool()> playing_;
    bool testMode_;
    std::unique_ptr<UpdateDriver> controller_;
    bool started_ = false;
    bool pending_ = true;
    QMetaObject::Connection observer_;
    bool available_ = false;
    QString status_;
};
