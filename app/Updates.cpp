/*
 * Decides when an update check may run and turns the driver's answers into a status text. pending_
 * stands for a background check still owed: whenIdle() spends it once a check is available and no
 * film plays, and a refusal in mayProceed() sets it again. controller() creates the driver on
 * first use and registers this object as its delegate.
 */
#include "app/Updates.h"

#include "app/UpdateFeed.h"
#include "library/Library.h"

#include <QPointer>
#include <QTimer>

namespace {

const QString idleStatus = QStringLiteral("启动时检查更新，安装前会先询问你。");

class SharedUpdateService final : public UpdateService {
public:
    void whenIdle() override { Updates::shared().whenIdle(); }
};

} // namespace

Updates &Updates::shared()
{
    // Made once, on the main thread, and kept for the process (never destroyed:
    // the library's tick may still call it while statics go away).
    static Updates *instance = new Updates([] { return makeFeedDriver(); },
                                           [] { return Library::shared().player() != nullptr; },
                                           qEnvironmentVariableIsSet("TARV_TEST_ROOT"));
    return *instance;
}

std::shared_ptr<UpdateService> Updates::service() { return std::make_shared<SharedUpdateService>(); }

Updates::Updates(DriverFactory makeDriver, std::function<bool()> playing, bool testMode, QObject *parent)
    : QObject(parent), makeDriver_(std::move(makeDriver)), playing_(std::move(playing)), testMode_(testMode),
      status_(idleStatus)
{
}

Updates::~Updates()
{
    QObject::disconnect(observer_);
    // The driver is a member and outlives this body, so its way back to a half-destroyed delegate
    // is cut first.
    if (controller_)
        controller_->setDelegate(nullptr);
}

UpdateDriver &Updates::controller()
{
    if (!controller_) {
        controller_ = makeDriver_();
        controller_->setDelegate(this);
    }
    return *controller_;
}

void Updates::start()
{
    if (started_ || testMode_)
        return;
    started_ = true;
    UpdateDriver &driver = controller();
    driver.start();
    // Every value of "a check can be made now", the current one first, each on a
    // later turn of the main loop.
    auto deliver = [self = QPointer<Updates>(this)](bool value) {
        if (!self)
            return;
        self->setAvailable(value);
        self->whenIdle();
    };
    observer_ = connect(&driver, &UpdateDriver::canCheckChanged, this, deliver, Qt::QueuedConnection);
    // The driver was started before the connection was made, so a change signalled by start() is
    // not heard; the current value is read and delivered separately.
    const bool now = driver.canCheck();
    QTimer::singleShot(0, this, [deliver, now] { deliver(now); });
}

void Updates::whenIdle()
{
    if (!pending_ || !available_ || playing_())
        return;
    // Cleared before the check starts, so further calls while it runs do not start another.
    pending_ = false;
    setStatus(QStringLiteral("正在检查更新…"));
    controller().checkInBackground();
}

// Leaves pending_ alone: a check by the user does not use up the background one.
void Updates::check()
{
    UpdateDriver &driver = controller();
    if (!driver.canCheck() || playing_())
        return;
    driver.checkByUser();
}

void Updates::didNotFindUpdate() { setStatus(QStringLiteral("当前已是最新版本")); }

void Updates::didFindValidUpdate(const UpdateItem &item) { setStatus(QStringLiteral("发现新版本 ") + item.version); }

void Updates::didAbortWithError(int code, const QString &message)
{
    (void)message;
    // Other errors change the status only when no background check is still owed.
    if (code == 1001)
        setStatus(QStringLiteral("当前已是最新版本"));
    else if (!pending_)
        setStatus(QStringLiteral("暂时无法检查更新，请稍后重试。"));
}

std::optional<OnlineError> Updates::mayProceed(const UpdateItem &item)
{
    (void)item;
    if (playing_()) {
        // The check is owed again, and whenIdle() runs it once playback has ended.
        pending_ = true;
        return OnlineError(QStringLiteral("播放结束后再检查更新"));
    }
    return std::nullopt;
}

void Updates::setAvailable(bool value)
{
    if (available_ == value)
        return;
    available_ = value;
    emit availableChanged();
}

void Updates::setStatus(const QString &text)
{
    if (status_ == text)
        return;
    status_ = text;
    emit statusChanged();
}
