/*
 * Checks a release feed and passes the outcome to a delegate and, as dialogs, to a prompt.
 * FeedDriver::run() sends checkFeed() to a one-thread pool, where it downloads into a capped
 * buffer and hands that to readFeed(). The FeedResult comes back to the driver's thread through a
 * future watcher, and finish() distributes it. start() has to come first, since canCheck() is
 * false until then and run() returns at once.
 */
#include "app/UpdateFeed.h"

#include "app/Desktop.h"
#include "platform/Http.h"
#include "platform/Resources.h"

#include <QApplication>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QXmlStreamReader>
#include <QtConcurrent>

namespace {

FeedResult failure(const QString &error, int code = feedUnreachable)
{
    FeedResult r;
    r.kind = FeedResult::Kind::failed;
    r.error = error;
    r.code = code;
    return r;
}

const QString malformed = QStringLiteral("更新源的内容无法识别。");

// A whole number written in ASCII digits only, small enough to compare safely.
std::optional<qint64> buildNumber(const QString &text)
{
    const QString t = text.trimmed();
    // Eighteen digits reach at most 999999999999999999, well below the qint64 limit of about
    // 9.2e18, so the loop below cannot overflow.
    if (t.isEmpty() || t.size() > 18)
        return std::nullopt;
    qint64 n = 0;
    for (QChar c : t) {
        // QChar::isDigit() would also accept digits of other scripts. Signs and inner spaces fail
        // here as well, so a negative build cannot be read.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

// The state collect() shares with checkFeed(); it lives on that function's stack for the length of
// the blocking transfer.
struct Body {
    QByteArray bytes;
    qint64 max = 0;
    bool tooLarge = false;
};

// libcurl's write callback, for which a return value smaller than the offered length means
// failure. The size is tested before appending, so the buffer stays within max: with 1048576
// allowed and 1048000 held, a chunk of 1000 is refused.
size_t collect(char *data, size_t size, size_t n, void *out)
{
    auto *body = static_cast<Body *>(out);
    const size_t len = size * n;
    if (body->bytes.size() + qint64(len) > body->max) {
        body->tooLarge = true;
        return 0; // aborts the transfer
    }
    body->bytes.append(data, qsizetype(len));
    return len;
}

// One worker for the checks: a stuck server never holds up other background work,
// and the pool is never destroyed, so quitting does not wait for a slow feed.
QThreadPool *feedPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

} // namespace

FeedResult readFeed(const QByteArray &bytes, qint64 currentBuild)
{
    QXmlStreamReader xml(bytes);
    std::optional<UpdateItem> newest;
    bool sawRoot = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // A DTD can declare entities of its own, so a document with one is refused at sight.
        // Predefined entities such as the one for an ampersand arrive as ordinary text and still
        // work in a link.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return failure(malformed, feedMalformed);
        if (token != QXmlStreamReader::StartElement)
            continue;
        // The first element must be the root. After it, items are picked up at whatever depth they
        // stand, so the channel element is simply walked through.
        if (!sawRoot) {
            if (xml.name() != u"rss")
                return failure(malformed, feedMalformed);
            sawRoot = true;
            continue;
        }
        if (xml.name() != u"item")
            continue;
        QString build, version, link;
        bool hasBuild = false, hasVersion = false, hasLink = false;
        // Each branch consumes its whole child element, so the loop sees direct children of the
        // item only and stops at the item's end tag. A repeated child replaces the earlier value.
        while (xml.readNextStartElement()) {
            const QStringView name = xml.name();
            if (name == u"build") {
                build = xml.readElementText();
                hasBuild = true;
            } else if (name == u"version") {
                version = xml.readElementText().trimmed();
                hasVersion = true;
            } else if (name == u"link") {
                link = xml.readElementText().trimmed();
                hasLink = true;
            } else {
                xml.skipCurrentElement();
            }
        }
        // The loop above also ends on a parse error; leaving here keeps a half-read item from
        // being judged by its fields.
        if (xml.hasError())
            break;
        const std::optional<qint64> number = hasBuild ? buildNumber(build) : std::nullopt;
        // One bad item fails the entire feed, even when the others are complete.
        if (!number || !hasVersion || version.isEmpty() || !hasLink || Http::httpsHost(link.toUtf8()).isEmpty())
            return failure(malformed, feedMalformed);
        // Document order does not matter: builds 5, 9 and 7 leave 9. Of two items with the same
        // build the first stays.
        if (!newest || *number > newest->build)
            newest = UpdateItem{*number, version, link};
    }
    // atEnd() is also true after an error, so good items ahead of broken XML do not count.
    if (xml.hasError() || !sawRoot)
        return failure(malformed, feedMalformed);
    FeedResult r;
    // With a current build of 9, a newest build of 9 gives none and 10 gives found. A feed without
    // items gives none too.
    if (newest && newest->build > currentBuild) {
        r.kind = FeedResult::Kind::found;
        r.item = *newest;
    } else {
        r.kind = FeedResult::Kind::none;
    }
    return r;
}

FeedResult checkFeed(const QString &address, qint64 currentBuild, const FeedLimits &limits)
{
    const QByteArray url = address.toUtf8();
    // Decided before a handle is made, so a refused address causes no network traffic.
    if (Http::httpsHost(url).isEmpty())
        return failure(QStringLiteral("更新源不是 https 地址。"), feedRefused);
    Http::Easy h;
    if (!h.get())
        return failure(QStringLiteral("无法连接更新源。"));
    Body body;
    body.max = limits.maxBytes;
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // curl_easy_setopt() is variadic and reads a long here, so the int limits must be converted
    // explicitly.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(limits.timeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
    const CURLcode code = curl_easy_perform(h);
    // Tested before the general error: an abort by collect() comes back as a write error and would
    // otherwise be reported as a failed connection.
    if (body.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return failure(QStringLiteral("更新源过大。"));
    if (code == CURLE_OPERATION_TIMEDOUT)
        return failure(QStringLiteral("连接更新源超时。"));
    if (code != CURLE_OK)
        return failure(QStringLiteral("无法连接更新源：") + QString::fromUtf8(curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return failure(QStringLiteral("更新源返回 HTTP %1。").arg(status));
    return readFeed(body.bytes, currentBuild);
}

FeedDriver::FeedDriver(QString address, qint64 currentBuild, std::shared_ptr<UpdatePrompt> prompt,
                       std::function<void(const QString &)> openPage, FeedLimits limits, QObject *parent)
    : UpdateDriver(parent), address_(std::move(address)), currentBuild_(currentBuild), prompt_(std::move(prompt)),
      openPage_(std::move(openPage)), limits_(limits)
{
}

FeedDriver::~FeedDriver() = default;

void FeedDriver::start()
{
    if (started_)
        return;
    started_ = true;
    // Before this call canCheck() was false, so the signal marks a real change; with an empty
    // address nothing changes and nothing is emitted.
    if (canCheck())
        emit canCheckChanged(true);
}

bool FeedDriver::canCheck() const { return started_ && !address_.isEmpty() && !checking_; }

void FeedDriver::setChecking(bool value)
{
    const bool before = canCheck();
    checking_ = value;
    if (canCheck() != before)
        emit canCheckChanged(canCheck());
}

void FeedDriver::run(bool user)
{
    if (!canCheck())
        return;
    setChecking(true);
    const quint64 serial = ++serial_;
    // The lambda holds copies and no pointer to the driver, so a slow check may outlive the
    // driver.
    auto future = QtConcurrent::run(feedPool(), [address = address_, build = currentBuild_, limits = limits_] {
        return checkFeed(address, build, limits);
    });
    // The watcher is a child of the driver; if the driver goes first, the late result is dropped
    // with it.
    auto *watcher = new QFutureWatcher<FeedResult>(this);
    connect(watcher, &QFutureWatcher<FeedResult>::finished, this, [this, watcher, serial, user] {
        watcher->deleteLater();
        if (serial != serial_)
            return;
        const FeedResult result = watcher->result();
        // Cleared before finish(), so a new check is possible by the time the delegate and the
        // prompt hear of this one.
        setChecking(false);
        finish(result, user);
    });
    watcher->setFuture(future);
}

// The delegate hears of each result before the prompt does. A found update is shown after
// background checks too, while the other two outcomes are shown only when the user asked.
void FeedDriver::finish(const FeedResult &result, bool user)
{
    switch (result.kind) {
    case FeedResult::Kind::none:
        if (delegate_)
            delegate_->didNotFindUpdate();
        if (user && prompt_)
            prompt_->upToDate();
        break;
    case FeedResult::Kind::found: {
        if (delegate_)
            delegate_->didFindValidUpdate(result.item);
        if (!prompt_)
            break;
        const UpdateItem item = result.item;
        // The user may confirm long after this function has returned, so the item is captured by
        // value and the driver through a guarded pointer.
        prompt_->found(item, [self = QPointer<FeedDriver>(this), item] {
            if (!self)
                return;
            if (self->delegate_) {
                // Asked at the moment of confirming, because a film may have started while the
                // dialog stood open.
                if (const std::optional<OnlineError> refusal = self->delegate_->mayProceed(item)) {
                    if (self->prompt_)
                        self->prompt_->refused(refusal->message());
                    return;
                }
            }
            if (self->openPage_)
                self->openPage_(item.page);
        });
        break;
    }
    case FeedResult::Kind::failed: {
        if (delegate_)
            delegate_->didAbortWithError(result.code, result.error);
        if (user && prompt_)
            prompt_->failed(result.error);
        break;
    }
    }
}

namespace {

QWidget *dialogParent()
{
    QWidget *w = QApplication::activeWindow();
    return w ? w->window() : nullptr;
}

QMessageBox *messageBox(QMessageBox::Icon icon, const QString &text, const QString &detail = {})
{
    auto *box = new QMessageBox(icon, QString(), text, QMessageBox::NoButton, dialogParent());
    // The callers show the box with open(), which returns at once, and keep no pointer, so the box
    // has to delete itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    // Versions from the feed are shown literally, even if they contain markup.
    box->setTextFormat(Qt::PlainText);
    if (!detail.isEmpty())
        box->setInformativeText(detail);
    return box;
}

class DialogPrompt final : public UpdatePrompt {
public:
    void found(const UpdateItem &item, std::function<void()> confirm) override
    {
        QMessageBox *box = messageBox(QMessageBox::Information, QStringLiteral("发现新版本 ") + item.version);
        box->setObjectName(QStringLiteral("updateFound"));
        QPushButton *open = box->addButton(QStringLiteral("打开发布页"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("以后再说"), QMessageBox::RejectRole);
        box->setDefaultButton(open);
        QObject::connect(open, &QPushButton::clicked, box, [confirm = std::move(confirm)] { confirm(); });
        box->open();
    }
    void upToDate() override
    {
        QMessageBox *box = messageBox(QMessageBox::Information, QStringLiteral("当前已是最新版本"));
        box->addButton(QMessageBox::Ok);
        box->open();
    }
    void failed(const QString &detail) override
    {
        QMessageBox *box = messageBox(QMessageBox::Warning, QStringLiteral("暂时无法检查更新，请稍后重试。"), detail);
        box->addButton(QMessageBox::Ok);
        box->open();
    }
    void refused(const QString &message) override
    {
        QMessageBox *box = messageBox(QMessageBox::Information, message);
        box->addButton(QMessageBox::Ok);
        box->open();
    }
};

} // namespace

std::shared_ptr<UpdatePrompt> makeDialogPrompt() { return std::make_shared<DialogPrompt>(); }

std::unique_ptr<UpdateDriver> makeFeedDriver()
{
    const AppInfo info = appInfo();
    // A build in the info that is not a whole number counts as 0, which makes any feed item from
    // build 1 up newer.
    return std::make_unique<FeedDriver>(info.updateFeed, buildNumber(info.build).value_or(0), makeDialogPrompt(),
                                        [](const QString &page) { Desktop::openUrl(page); });
}
