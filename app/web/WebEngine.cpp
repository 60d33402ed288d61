// The web engine module: the login page's one persistent profile and its pages on
// Qt WebEngine. Loaded by the program (app/LoginWeb.cpp) when the login page is
// first shown; it links no code of the program, only Qt.
#include "app/LoginEngine.h"

#include <QCryptographicHash>
#include <QNetworkCookie>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <set>

namespace {

LoginEngine::Cookie toCookie(const QNetworkCookie &c)
{
    LoginEngine::Cookie out;
    out.name = QString::fromUtf8(c.name());
    out.value = QString::fromUtf8(c.value());
    out.domain = c.domain();
    out.path = c.path().isEmpty() ? QStringLiteral("/") : c.path();
    if (!c.isSessionCookie())
        out.expires = c.expirationDate().toUTC();
    return out;
}

class Page final : public QWebEnginePage {
public:
    Page(QWebEngineProfile *profile, const LoginEngine::Events &events,
         const std::function<bool(const QByteArray &)> &trusts, QObject *parent)
        : QWebEnginePage(profile, parent)
        , events_(events)
        , trusts_(trusts)
    {
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
            // A new window never opens: an allowed address loads here instead,
            // after the request is done with; any other does nothing.
            const QUrl url = request.requestedUrl();
            if (events_.allows && events_.allows(url))
                QTimer::singleShot(0, this, [this, url] { load(url); });
        });
        connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
            switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus:
                if (events_.started)
                    events_.started();
                break;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
                if (events_.succeeded)
                    events_.succeeded();
                break;
            case QWebEngineLoadingInfo::LoadStoppedStatus:
            case QWebEngineLoadingInfo::LoadFailedStatus:
                if (events_.failed)
                    events_.failed(info.status() == QWebEngineLoadingInfo::LoadStoppedStatus && info.errorCode() == 0
                                       ? -3
                                       : info.errorCode(),
                                   info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain);
                break;
            }
        });
        connect(this, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError &error) {
            QWebEngineCertificateError e = error;
            if (trusted(e))
                e.acceptCertificate();
            else
                e.rejectCertificate();
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame)
            return true; // embedded frames are the site's own business
        return events_.allows && events_.allows(url);
    }

private:
    // Only a server certificate the program names by its exact fingerprint, and
    // only for an unknown authority; never any other certificate fault.
    bool trusted(const QWebEngineCertificateError &e) const
    {
        if (!trusts_ || e.type() != QWebEngineCertificateError::CertificateAuthorityInvalid)
            return false;
        const QList<QSslCertificate> chain = e.certificateChain();
        if (chain.isEmpty())
            return false;
        // The engine names one fault even when there are more: the name is checked here.
        const QSslCertificate &leaf = chain.first();
        if (!leaf.subjectAlternativeNames().values(QSsl::DnsEntry).contains(e.url().host()))
            return false;
        return trusts_(leaf.digest(QCryptographicHash::Sha256));
    }

    LoginEngine::Events events_;
    std::function<bool(const QByteArray &)> trusts_;
};

class Engine;

class View final : public LoginEngine::View {
public:
    View(Engine *engine, QWebEngineView *view)
        : engine_(engine)
        , view_(view)
    {
    }
    ~View() override;
    QWidget *widget() override { return view_; }
    void load(const QUrl &url) override
    {
        if (view_)
            view_->page()->load(url);
    }
    void stop() override
    {
        if (view_)
            view_->page()->triggerAction(QWebEnginePage::Stop);
    }
    QUrl url() const override { return view_ ? view_->page()->url() : QUrl(); }
    double zoom() const override { return view_ ? view_->page()->zoomFactor() : 0; }
    void drop() { delete view_.data(); }

private:
    Engine *engine_;
    QPointer<QWebEngineView> view_;
};

class Engine final : public LoginEngine::Engine {
public:
    explicit Engine(const LoginEngine::Setup &setup)
        : setup_(setup)
    {
    }
    ~Engine() override { dropProfile(); }

    std::unique_ptr<LoginEngine::View> makeView(LoginEngine::Events events) override
    {
        QWebEngineProfile *p = profile();
        auto *webView = new QWebEngineView;
        // The page belongs to its view, so deleting the view deletes the page.
        auto *page = new Page(p, events, setup_.trusts, webView);
        webView->setPage(page);
        page->setZoomFactor(0.76);
        auto view = std::make_unique<View>(this, webView);
        views_.insert(view.get());
        return view;
    }

    void dropProfile() override
    {
        // Pages before their profile: a page outliving it would crash the engine.
        for (View *v : std::set<View *>(views_))
            v->drop();
        delete profile_;
        profile_ = nullptr;
    }

    bool hasProfile() const override { return profile_ != nullptr; }

    void forget(View *v) { views_.erase(v); }

private:
    QWebEngineProfile *profile()
    {
        if (profile_)
            return profile_;
        profile_ = new QWebEngineProfile(setup_.storageName);
        profile_->setPersistentStoragePath(setup_.storagePath);
        profile_->setCachePath(setup_.cachePath);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        // The page must not read local files; the user agent stays the engine's own.
        profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        QWebEngineCookieStore *cookies = profile_->cookieStore();
        QObject::connect(cookies, &QWebEngineCookieStore::cookieAdded, cookies, [this](const QNetworkCookie &c) {
            if (setup_.cookieAdded)
                setup_.cookieAdded(toCookie(c));
        });
        QObject::connect(cookies, &QWebEngineCookieStore::cookieRemoved, cookies, [this](const QNetworkCookie &c) {
            if (setup_.cookieRemoved)
                setup_.cookieRemoved(toCookie(c));
        });
        return profile_;
    }

    LoginEngine::Setup setup_;
    QWebEngineProfile *profile_ = nullptr;
    std::set<View *> views_;
};

View::~View()
{
    engine_->forget(this);
    delete view_.data();
}

} // namespace

extern "C" __attribute__((visibility("default"))) LoginEngine::Engine *tarv_login_engine(int abi,
                                                                                         const LoginEngine::Setup *setup)
{
    if (abi != LoginEngine::abiVersion || !setup)
        return nullptr;
    return new Engine(*setup);
}
