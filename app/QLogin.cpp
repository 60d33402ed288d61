/*
 * Hosts one web view at a time for the login page and turns the engine's callbacks into signals.
 * The first show calls makePage(), and later reloads call it again; it replaces the view and
 * raises generation_, so callbacks bound to an older page are dropped. A load that starts arms
 * limit_, its end disarms it, and running out reports a failure and stops the view. Where no view
 * can be made, a message takes its place.
 */
#include "app/QLogin.h"

#include "app/LoginEngine.h"
#include "app/LoginWeb.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// In milliseconds, shared by all QLogin widgets and read as a load starts, so a new value leaves a
// running limit alone.
int g_limitMs = 60'000;
}

QLogin::QLogin(QWidget *parent)
    : QWidget(parent)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    limit_ = new QTimer(this);
    limit_->setSingleShot(true);
    // The engine has no time limit of its own on a load.
    connect(limit_, &QTimer::timeout, this, [this] {
        emit failed(failureText);
        if (view_)
            view_->stop();
    });
}

// Defined here because deleting the view needs the complete LoginEngine::View, which the header
// only declares.
QLogin::~QLogin() = default;

void QLogin::setTimeoutForTesting(int ms) { g_limitMs = ms; }

QUrl QLogin::startPage(const QHosts &hosts)
{
    return QUrl(QStringLiteral("https://") + hosts.web + QStringLiteral("/list#/list/all"));
}

bool QLogin::allows(const QUrl &url, const QHosts &hosts)
{
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyEncoded);
    if (host.isEmpty())
        return false;
    const QString d1 = hosts.domain.toLower();
    const QString d2 = hosts.login.toLower();
    // The added dot keeps the match on whole labels: for the domain a.b, x.a.b passes and xa.b
    // does not. An empty setting is skipped, as its suffix would be a bare dot.
    return (!d1.isEmpty() && (host == d1 || host.endsWith(u'.' + d1))) || (!d2.isEmpty() && host.endsWith(u'.' + d2));
}

void QLogin::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    makePage();
}

void QLogin::reload()
{
    if (!shown_)
        return; // the first show makes the page
    makePage();
}

void QLogin::showMessage(const QString &text)
{
    if (!message_) {
        message_ = new QLabel(this);
        message_->setTextFormat(Qt::PlainText);
        message_->setWordWrap(true);
        message_->setAlignment(Qt::AlignCenter);
        message_->setObjectName(QStringLiteral("loginMessage"));
        layout_->addWidget(message_);
    }
    message_->setText(text);
    message_->show();
}

void QLogin::makePage()
{
    // The old page goes silently: whatever it still reports belongs to it.
    ++generation_;
    limit_->stop();
    view_.reset();

    if (!LoginWeb::engine()) {
        unavailable_ = LoginWeb::unavailable();
        showMessage(unavailable_);
        emit pageChanged();
        return;
    }

    // Copied into the callbacks: after a reload from generation 1 to 2, a late failure of page 1
    // no longer matches and is ignored.
    const quint64 generation = generation_;
    QPointer<QLogin> self(this);
    auto current = [self, generation] { return self && self->generation_ == generation; };
    LoginEngine::Events events;
    events.allows = [](const QUrl &url) { return allows(url, QHosts::current()); };
    events.started = [self, current] {
        if (current())
            self->limit_->start(g_limitMs);
    };
    events.succeeded = [self, current] {
        if (!current())
            return;
        self->limit_->stop();
        emit self->loadEnded(true);
    };
    events.failed = [self, current](int code, bool httpStatus) {
        if (!current())
            return;
        self->limit_->stop();
        // -3 is a load the engine aborted: a refused navigation, a newer load or
        // a stop. It stays silent, and so do the server's own error pages.
        if (code != -3 && code != 0 && !httpStatus)
            emit self->failed(failureText);
        emit self->loadEnded(false);
    };
    view_ = LoginWeb::makeView(std::move(events));
    if (!view_) {
        // Set before pageChanged goes out, because its receiver asks unavailable().
        unavailable_ = LoginWeb::unavailable();
        showMessage(unavailable_);
        emit pageChanged();
        return;
    }
    unavailable_.clear();
    if (message_)
        message_->hide();
    QWidget *web = view_->widget();
    // setParent() hides a widget, so show() has to follow.
    web->setParent(this);
    web->resize(1000, 640);
    layout_->addWidget(web);
    web->show();
    view_->load(startPage(QHosts::current()));
    emit pageChanged();
}

QUrl QLogin::pageUrl() const { return view_ ? view_->url() : QUrl(); }
double QLogin::pageZoom() const { return view_ ? view_->zoom() : 0; }
bool QLogin::hasPage() const { return view_ && view_->widget(); }
