// The login page on the web engine: real pages against the HTTPS login fake.
#include "app/LoginWeb.h"
#include "app/QLogin.h"
#include "cloud/QBrowser.h"
#include "cloud/QWebData.h"
#include "fakes/FakeLogin.h"
#include "library/Fakes.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

// The sanitizer build trips over a new/delete size mismatch inside the web
// engine itself; that check is off for this binary only.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0"; }
// LeakSanitizer looks this function up by its C name, so it needs extern "C". Each line of the
// string is one pattern: a leak whose stack passes through either library is not reported, while
// leaks with neither in their stack still fail the run.
extern "C" const char *__lsan_default_suppressions() { return "leak:libQt6WebEngineCore\nleak:libtarv_web\n"; }

namespace {

// The coroutine writes its result through the pointer when it resumes, so the target string must
// stay alive until the task has finished.
QCoro::Task<> harvestInto(QString *out)
{
    auto pending = QBrowser::session();
    *out = co_await pending;
}

// Turns the asynchronous harvest into a plain call. The string lives in this frame, so the task
// has to be completed by finish() before the return.
QString harvestNow()
{
    QString out;
    finish(harvestInto(&out));
    return out;
}

// Splits a cookie header into its pairs and sorts them, so comparisons do not depend on the order
// the cookies come in: "sess=3; api=5" becomes {"api=5", "sess=3"}. An empty header gives an empty
// list.
QStringList sorted(const QString &header)
{
    QStringList parts = header.split(QStringLiteral("; "), Qt::SkipEmptyParts);
    parts.sort();
    return parts;
}

// Keeps only the permission bits, dropping the file type. If stat fails the result is 0, so a
// missing file fails the comparisons with 0600 and 0700 instead of passing unnoticed.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Gives each test its own fake server and at most one login page held in the fixture. The fake
// exists before SetUp runs, because its certificate fingerprint is needed there.
class LoginPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoginWeb::setModuleForTesting(QStringLiteral(TARV_WEB_MODULE));
        // With this pin pages load from the fake; LoadFailuresSetTheNotice puts a wrong value here
        // and gets the failure notice instead.
        LoginWeb::setPinForTesting(fake.fingerprint());
        LoginWeb::install();
    }
    void TearDown() override
    {
        // The page has to go before the shutdown, since Qt expects web pages to be deleted before
        // the profile they use.
        login.reset();
        LoginWeb::shutdown();
    }

    // Replaces the page held by the fixture, so a reference from an earlier call dangles
    // afterwards. Tests attach their signal spies right after this returns and before they wait,
    // or an early signal would be lost.
    QLogin &show()
    {
        login = std::make_unique<QLogin>();
        login->resize(1000, 640);
        login->show();
        return *login;
    }

    // Waits for the first finished load of the page and returns whether it succeeded.
    bool firstLoad(QSignalSpy &ended, int ms = 30000)
    {
        // The count check comes first and short-circuits, so after a timeout the empty spy is
        // never asked for its first entry. The signal's first argument tells whether the load
        // succeeded.
        return waitUntil([&] { return ended.count() > 0; }, ms) && ended.first().first().toBool();
    }

    // Declared before the page, so it is destroyed after it: the server outlives its client even
    // when the page was not reset.
    FakeLogin fake;
    std::unique_ptr<QLogin> login;
};

} // namespace

TEST(LoginPolicy, MainFramesAndNewWindowsStayOnTheDrivesHttpsPages)
{
    // The position of a host decides its rule. The first gives the start page, the fourth is a
    // domain allowed together with its sub-domains, and the fifth admits its sub-domains but not
    // itself, which is why a.uc.cn passes and uc.cn does not.
    const QHosts hosts{"pan.quark.cn", "drive-pc.quark.cn", "drive-pc.quark.cn", "quark.cn", "uc.cn"};
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://pan.quark.cn/list#/list/all", true},
        {"https://quark.cn/", true},                   // the domain itself
        {"https://a.b.quark.cn/x", true},
        {"https://PAN.Quark.CN/", true},               // host names have no case
        {"http://pan.quark.cn/list", false},           // not https
        {"ftp://pan.quark.cn/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://xquark.cn/", false},                 // ends with the letters, not the label
        {"https://quark.cn.evil.com/", false},
        {"https://uc.cn/", false},                     // the second domain itself
        {"https://a.uc.cn/login", true},               // a sub-domain of it
        {"https://xuc.cn/", false},
        {"https:///nohost", false},
        {"https://user@evil.com/.quark.cn", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QLogin::allows(QUrl(QString::fromLatin1(c.url)), hosts), c.allowed) << c.url;
    EXPECT_EQ(QLogin::startPage(hosts).toString(), QStringLiteral("https://pan.quark.cn/list#/list/all"));
}

// The kernel lists the files mapped into this process here, so a library loaded at run time shows
// up too. The answer covers the whole process: an engine that an earlier test loaded and left
// mapped would count as well.
bool engineMapped()
{
    return readFile(QStringLiteral("/proc/self/maps")).contains("libQt6WebEngineCore");
}

TEST_F(LoginPage, NothingOfTheEngineLoadsBeforeThePageShows)
{
    // A harvest with no page yet must come back empty without starting the engine to ask it; the
    // check on the mapped libraries below relies on this call having run first.
    EXPECT_EQ(harvestNow(), QString());
    QLogin hidden;
    EXPECT_FALSE(hidden.hasPage());
    EXPECT_FALSE(engineMapped()) << "start-up, a harvest and a login tab never shown leave the engine unloaded";
    EXPECT_FALSE(QFileInfo::exists(LoginWeb::data()->profileFolder()));
    QLogin &page = show();
    QSignalSpy ended(&page, &QLogin::loadEnded);
    ASSERT_TRUE(firstLoad(ended));
    EXPECT_TRUE(engineMapped());
    EXPECT_TRUE(page.hasPage());
}

TEST_F(LoginPage, ShowsTheStartPageAndTheHarvestFindsExactlyTheDrivesCookies)
{
    QLogin &page = show();
    QSignalSpy ended(&page, &QLogin::loadEnded);
    QSignalSpy failed(&page, &QLogin::failed);
    ASSERT_TRUE(firstLoad(ended)) << page.pageUrl().toString().toStdString();
    EXPECT_EQ(page.pageUrl().path(), QStringLiteral("/list"));
    EXPECT_EQ(page.pageUrl().fragment(), QStringLiteral("/list/all"));
    EXPECT_NEAR(page.pageZoom(), 0.76, 0.001);
    // Cookies reach the mirror some time after the page has loaded, so the harvest is polled.
    // Comparing the whole list also proves that no other cookie slips in.
    ASSERT_TRUE(waitUntil([] { return sorted(harvestNow()) == QStringList({"api=5", "dlc=6", "dom=1", "sess=3"}); },
                          20000))
        << harvestNow().toStdString();
    EXPECT_EQ(failed.count(), 0);
    for (const FakeLogin::Request &r : fake.requests())
        EXPECT_TRUE(r.cookie.find("old=") == std::string::npos) << "an expired cookie is never sent";

    // The next start reads the mirror: session cookies are gone, the rest stays.
    LoginWeb::data()->mirror().flush();
    const QString mirrorFile = LoginWeb::data()->mirror().file();
    EXPECT_EQ(modeOf(mirrorFile), 0600u);
    EXPECT_EQ(modeOf(LoginWeb::data()->profileFolder()), 0700u);
    EXPECT_EQ(modeOf(LoginWeb::data()->storagePath()), 0700u);
    EXPECT_FALSE(readFile(mirrorFile).contains("\"old\""));
    const QString folder = QFileInfo(mirrorFile).absolutePath();
    auto nextRun = std::make_shared<QWebData>(folder);
    // harvestNow reads through QBrowser, so the fresh store must be put in place before the next
    // harvest; otherwise the running session's store would answer, with sess=3 still in it.
    QBrowser::setStore(nextRun);
    EXPECT_EQ(sorted(harvestNow()), QStringList({"api=5", "dlc=6", "dom=1"}));
}

TEST_F(LoginPage, TheHarvestDropsCookiesThatExpireAfterTheyWereMirrored)
{
    fake.setPage("/list", "<html><body><script>document.cookie='short=7; domain=quark.localhost; path=/; max-age=2';"
                          "</script>login</body></html>");
    QLogin &page = show();
    QSignalSpy ended(&page, &QLogin::loadEnded);
    ASSERT_TRUE(firstLoad(ended));
    // Seeing the cookie first gives the later wait its meaning: without this, a cookie that was
    // never mirrored would pass as one that expired.
    ASSERT_TRUE(waitUntil([] { return sorted(harvestNow()).contains("short=7"); }, 20000));
    // After its two seconds the cookie is no longer sent, and no longer harvested.
    ASSERT_TRUE(waitUntil([] { return !sorted(harvestNow()).contains("short=7"); }, 10000));
    // The harvest that first left it out may have read the mirror a moment
    // before the expiry (a busy machine); the next one reads it after.
    harvestNow();
    LoginWeb::data()->mirror().flush();
    EXPECT_FALSE(readFile(LoginWeb::data()->mirror().file()).contains("short")) << "expired cookies leave the mirror";
}

// Each start page tries one navigation; one that must be refused then goes on
// to "/done" (if it is still there). A refused navigation leaves the page where
// it was and says nothing.
TEST_F(LoginPage, NavigationRulesHoldOnRealPages)
{
    const struct {
        const char *name;
        std::string script;
        std::string endHost; // where the page ends
        std::string endPath;
        std::string neverHost; // a request that must never be made ("" for none)
        std::string via = "";  // a path of the web site the page must have asked for
    } cases[] = {
        {"http to the drive", "location.href='http://pan.quark.localhost:PORT/x';", FakeLogin::web, "/done", ""},
        {"look-alike suffix", "location.href='https://xquark.localhost:PORT/x';", FakeLogin::web, "/done",
         "xquark.localhost"},
        {"the second domain itself", "location.href='https://uc.localhost:PORT/x';", FakeLogin::web, "/done",
         "uc.localhost"},
        {"a sub-domain of the second domain", "location.href='https://a.uc.localhost:PORT/x';", "a.uc.localhost",
         "/x", ""},
        {"a new window to an allowed host", "window.open('https://a.uc.localhost:PORT/x');", "a.uc.localhost", "/x",
         ""},
        {"a new window elsewhere", "window.open('https://other.localhost:PORT/x');", FakeLogin::web, "/done",
         "other.localhost"},
        // The drive's own page answers with a redirect: its target is judged as well.
        {"a server redirect elsewhere", "location.href='/hop-out';", FakeLogin::web, "/done", "other.localhost",
         "/hop-out"},
        {"a server redirect to an allowed host", "location.href='/hop-in';", "a.uc.localhost", "/x", "", "/hop-in"},
    };
    fake.setRedirect("/hop-out", "https://other.localhost:PORT/x");
    fake.setRedirect("/hop-in", "https://a.uc.localhost:PORT/x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only a page that must stay goes on to "/done": one that must leave would,
        // on a busy machine, be taken there before its own navigation commits.
        const std::string onward = c.endPath == "/done" ? "setTimeout(function(){location.href='/done';},1500);" : "";
        fake.setPage("/list",
                     "<html><body>start<script>setTimeout(function(){" + c.script + onward + "},50);</script></body></html>");
        QLogin &page = show();
        QSignalSpy failed(&page, &QLogin::failed);
        const bool ended = waitUntil(
            [&] {
                const QUrl u = page.pageUrl();
                return u.host() == QString::fromStdString(c.endHost) && u.path() == QString::fromStdString(c.endPath);
            },
            30000);
        EXPECT_TRUE(ended) << page.pageUrl().toString().toStdString();
        settle(300);
        EXPECT_EQ(failed.count(), 0);
        if (!c.neverHost.empty()) {
            EXPECT_FALSE(fake.requested(c.neverHost, "/x"));
        }
        if (!c.via.empty()) {
            EXPECT_TRUE(fake.requested(FakeLogin::web, c.via));
        }
        login.reset();
    }
}

TEST_F(LoginPage, EmbeddedFramesLoadFromAnywhere)
{
    fake.setPage("/list", "<html><body><iframe src='https://other.localhost:PORT/frame'></iframe></body></html>");
    QLogin &page = show();
    QSignalSpy failed(&page, &QLogin::failed);
    // As a main-frame target this same host is refused in the test above; here the request itself
    // is the proof that frames are exempt.
    EXPECT_TRUE(waitUntil([&] { return fake.requested("other.localhost", "/frame"); }, 30000));
    EXPECT_EQ(page.pageUrl().host(), QString::fromLatin1(FakeLogin::web));
    EXPECT_EQ(failed.count(), 0);
}

TEST_F(LoginPage, LoadFailuresSetTheNotice)
{
    // Keeps the fake's address, which the cases overwrite, both for the case that needs the real
    // server and for putting it back at the end.
    const QByteArray webHost = qgetenv("TARV_TEST_QUARK_WEB");
    const struct {
        const char *name;
        QByteArray web;
        QByteArray domain;
        bool pinned;
    } cases[] = {
        {"refused connection", QByteArray(FakeLogin::web) + ":1", FakeLogin::domain, true},
        {"unknown host", "pan.quark.invalid", "quark.invalid", true},
        {"certificate of an unknown authority", webHost, FakeLogin::domain, false},
        // The pinned certificate, but not made for this name: the pin vouches for nothing else.
        {"certificate for another name", "pan2.quark.localhost:" + QByteArray::number(fake.port()), FakeLogin::domain,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("TARV_TEST_QUARK_WEB", c.web);
        // The domain changes along with the host so that the navigation rules still admit the
        // start page. For "pan.quark.invalid" the failure then comes from the name lookup, as
        // ".invalid" never resolves, and not from a refused navigation.
        qputenv("TARV_TEST_QUARK_DOMAIN", c.domain);
        LoginWeb::setPinForTesting(c.pinned ? fake.fingerprint() : QByteArray("not the certificate"));
        QLogin &page = show();
        QSignalSpy failed(&page, &QLogin::failed);
        EXPECT_TRUE(waitUntil([&] { return failed.count() > 0; }, 30000));
        // Stops here when no notice came, since the next line reads the first entry of the spy.
        ASSERT_GE(failed.count(), 1);
        EXPECT_EQ(failed.first().first().toString(), QStringLiteral("登录页面加载失败，请检查网络并刷新。"));
        login.reset();
    }
    qputenv("TARV_TEST_QUARK_WEB", webHost);
    qputenv("TARV_TEST_QUARK_DOMAIN", FakeLogin::domain);
}

TEST_F(LoginPage, ALoadThatTakesTooLongSetsTheNoticeAndStops)
{
    // Set before the page is shown, so that its load runs under the short limit. The held start
    // page keeps the load from finishing by itself, which leaves the limit as the thing that ends
    // it.
    QLogin::setTimeoutForTesting(1500);
    fake.holdStartPage(true);
    QLogin &page = show();
    QSignalSpy failed(&page, &QLogin::failed);
    QSignalSpy ended(&page, &QLogin::loadEnded);
    ASSERT_TRUE(waitUntil([&] { return failed.count() > 0; }, 30000));
    EXPECT_EQ(failed.first().first().toString(), QLogin::failureText);
    // The stop that follows is the limit's own doing: no second notice.
    EXPECT_TRUE(waitUntil([&] { return ended.count() > 0; }, 10000));
    EXPECT_FALSE(ended.first().first().toBool());
    settle(300);
    EXPECT_EQ(failed.count(), 1);
    fake.holdStartPage(false);
}

TEST_F(LoginPage, ReloadDuringALoadStaysSilentAndShowsTheStartPage)
{
    fake.holdStartPage(true);
    QLogin &page = show();
    QSignalSpy failed(&page, &QLogin::failed);
    QSignalSpy ended(&page, &QLogin::loadEnded);
    // Waits until the server has the request, so the reload really interrupts a load in progress.
    // The page is released only after the reload, or the first load could finish normally and
    // nothing would be cancelled.
    ASSERT_TRUE(waitUntil([&] { return fake.requested(FakeLogin::web, "/list"); }, 30000));
    page.reload();
    fake.holdStartPage(false);
    ASSERT_TRUE(waitUntil([&] { return ended.count() > 0; }, 30000));
    EXPECT_TRUE(ended.last().first().toBool());
    EXPECT_EQ(page.pageUrl().path(), QStringLiteral("/list"));
    EXPECT_EQ(failed.count(), 0) << "the replaced page's cancelled load says nothing";
}

TEST_F(LoginPage, LogoutLeavesNoCookieNoLocalStorageAndAnEmptyMirror)
{
    // The script reads the old value before it stores the new one, so the first load reports
    // had=none and a later one had=v while the storage survives.
    fake.setPage("/list", "<html><body><script>"
                          "var had = localStorage.getItem('k');"
                          "localStorage.setItem('k', 'v');"
                          "fetch('/report?had=' + (had === null ? 'none' : had));"
                          "</script>login</body></html>");
    {
        QLogin &page = show();
        QSignalSpy ended(&page, &QLogin::loadEnded);
        ASSERT_TRUE(firstLoad(ended));
        // Makes sure a cookie exists to be removed; otherwise the empty harvest after logout would
        // prove nothing.
        ASSERT_TRUE(waitUntil([] { return sorted(harvestNow()).contains("dom=1"); }, 20000));
        // A second page of the same profile sees what the first one stored.
        page.reload();
        // A report of had=v shows that storage does outlive a page in this profile, so had=none
        // after logout can be put down to the logout.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const FakeLogin::Request &r : fake.requests())
                    if (r.path == "/report" && r.query == "?had=v")
                        return true;
                return false;
            },
            30000));
    }
    // Logout happens outside the login tab: no page exists then.
    login.reset();
    // Holds on to the data object so that its folder and mirror can still be inspected after the
    // clear.
    std::shared_ptr<QWebData> data = LoginWeb::data();
    finish(QBrowser::store()->clear(), 30000);
    EXPECT_FALSE(QFileInfo::exists(data->profileFolder()));
    EXPECT_EQ(harvestNow(), QString());
    EXPECT_FALSE(readFile(data->mirror().file()).contains("dom"));
    QWebData nextRun(QFileInfo(data->mirror().file()).absolutePath());
    EXPECT_TRUE(nextRun.mirror().all().isEmpty()) << "the next start harvests nothing";

    // A page after logout sends no cookie and finds no local storage.
    const size_t before = fake.requests().size();
    QLogin &page = show();
    // The script sends "/report" once "/list" has been served, so when it appears both requests
    // are there to check. The search starts at the count taken before the page was shown, which
    // skips requests from before logout.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<FakeLogin::Request> all = fake.requests();
            return std::any_of(all.begin() + before, all.end(), [](const FakeLogin::Request &r) { return r.path == "/report"; });
        },
        30000));
    const std::vector<FakeLogin::Request> all = fake.requests();
    const std::vector<FakeLogin::Request> after(all.begin() + before, all.end());
    for (const FakeLogin::Request &r : after) {
        if (r.path == "/list") {
            EXPECT_EQ(r.cookie, "") << "no cookie survives logout";
        }
        if (r.path == "/report") {
            EXPECT_EQ(r.query, "?had=none") << "no local storage survives logout";
        }
    }
    EXPECT_TRUE(page.hasPage());
}

TEST_F(LoginPage, AsRootWithTheSandboxOnTheMessageStandsInForThePage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root meets the sandbox's refusal";
    // Chromium refuses to run as root with its sandbox on. The variable must be gone before
    // show(), which is where the page would be created.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    QLogin &page = show();
    // No load takes place here, so there is no signal to wait for and a fixed pause stands in.
    settle(200);
    EXPECT_FALSE(page.hasPage());
    auto *message = page.findChild<QLabel *>(QStringLiteral("loginMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_TRUE(message->text().contains(QStringLiteral("root")));
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(LoginWeb::engine(), nullptr) << "nothing of the engine was loaded";
}
