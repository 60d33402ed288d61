// The drive client's envelope and login bookkeeping against the loopback fake.
#include "cloud/QService.h"

#include "cloud/CloudFakes.h"
#include "fakes/FakeProxy.h"
#include "fakes/FakeQuark.h"
#include "platform/Json.h"
#include "support/TestSupport.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>


#include <atomic>
#include <thread>

class QServiceProbe {
public:
    // The body decides the method: nullptr makes a GET and a value makes a POST. It blocks until
    // the answer has been judged, which is why the fixture runs it on a worker.
    static JsonValue api(QService &s, const QString &path, const QMap<QString, QString> &query, const JsonValue *body,
                         bool login)
    {
        return s.api(path, query, body, login, QString::fromLatin1(FakeQuark::api), {});
    }
    // Runs `f` at the named points of every logged-in call (see QService).
    static void onStage(QService &s, std::function<void(const char *)> f) { s.stageForTesting_ = std::move(f); }
};

namespace {

using Answer = FakeQuark::Answer;

// Each test starts logged in, with an empty secret store and a fake login page behind QBrowser.
// The page's store is set for the whole process, so TearDown has to take it away again.
class Envelope : public testing::Test {
protected:
    void SetUp() override
    {
        QBrowser::setStore(web);
        // This puts the cookie in memory only. It reaches the secret store after the first call
        // that succeeds with it, which is why tests can expect an empty store until then.
        await(service.authorize("a=1; __puus=old"));
    }
    void TearDown() override
    {
        release = true; // a held answer never outlives the test
        QBrowser::setStore(nullptr);
    }

    // Runs a logged-in (or not) GET of "file/sort" on a worker, as the client does.
    JsonValue call(bool login = true, QMap<QString, QString> query = {})
    {
        auto f = QtConcurrent::run([&] { return QServiceProbe::api(service, "file/sort", query, nullptr, login); });
        // The lambda captures nothing, because its closure is gone at the end of this statement
        // while the coroutine may still be suspended. The future comes in as a parameter, which
        // lives in the coroutine's own frame. result() throws again what the worker threw, so call
        // fails just as the blocking call did.
        QCoro::Task<JsonValue> t = [](QFuture<JsonValue> f) -> QCoro::Task<JsonValue> {
            co_await f;
            co_return f.result();
        }(f);
        return await(std::move(t));
    }
    // The message of the error the call ends with ("" for QLoginRequired).
    std::string failure(bool login = true)
    {
        try {
            call(login);
        } catch (const QLoginRequired &) {
            // A lost login is given back as its type name, so a test can tell it from an error
            // with a message.
            return "QLoginRequired";
        } catch (const OnlineError &e) {
            return e.message().toStdString();
        }
        return "no error";
    }
    void answer(Answer a)
    {
        // Only file/sort gets the given answer; nullopt leaves other paths to the fake itself. The
        // answer is copied into the hook because the hook is still used after this function
        // returns.
        quark.setHook([a](const FakeQuark::Call &c) -> std::optional<Answer> {
            if (c.path == "file/sort")
                return a;
            return std::nullopt;
        });
    }

    // Declared before quark and so destroyed after it: a hook on one of the server's threads may
    // still be reading this flag while the server shuts down.
    std::atomic<bool> release{false};
    FakeQuark quark;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<FakeWebStore> web = std::make_shared<FakeWebStore>();
    // Last, so that it is made from a filled secrets pointer and destroyed first, while the server
    // and the stores it works with still exist.
    QService service{QSessionStore{"test.session", secrets}};
};

struct JudgeCase {
    int status;
    const char *body;
    const char *result;
};

const std::string longMessage(130, 'x');

} // namespace

TEST_F(Envelope, JudgesAnswers)
{
    // The message has 100 + 1 + 29 = 130 characters, of which 100 + 1 + 19 = 120 are kept. The one
    // Chinese character takes three bytes in UTF-8, so a cut by bytes would leave 17 letters b
    // instead of 19.
    const std::string longBody = R"({"code":7,"message":")" + std::string(100, 'a') + "名" + std::string(29, 'b') + R"("})";
    const std::string longResult = "夸克（7）" + std::string(100, 'a') + "名" + std::string(19, 'b');
    // Success needs both a good status and the number 0 as code. The bracketed number is the code
    // if it is a number, otherwise the HTTP status: the text "0" gives 200. A message ends before
    // its first "[" and keeps the blank in front of it. A missing message, or one that isn't text,
    // is replaced by a general hint, while an empty one stays empty. Anything but a JSON object
    // counts as no answer from the drive.
    const JudgeCase cases[] = {
        {200, R"({"code":0,"data":{}})", "ok"},
        {500, R"({"code":0,"message":"m"})", "夸克（0）m"},
        {200, R"({"data":{"list":[]}})", "夸克（200）请检查账号、分享权限和网络"},
        {200, R"({"code":"0","message":"m"})", "夸克（200）m"},
        {200, R"({})", "夸克（200）请检查账号、分享权限和网络"},
        {400, R"({"code":123,"message":"文件不存在[detail] more"})", "夸克（123）文件不存在"},
        {400, R"({"code":123,"message":"abc [x]"})", "夸克（123）abc "},
        {400, R"({"code":123,"message":""})", "夸克（123）"},
        {400, R"({"code":123})", "夸克（123）请检查账号、分享权限和网络"},
        {400, R"({"code":123,"message":5})", "夸克（123）请检查账号、分享权限和网络"},
        {403, R"({"message":"forbidden"})", "夸克（403）forbidden"},
        {200, R"({"code":41020,"message":"x"})", "分享授权已失效，请重新解析。"},
        {200, "not json", "夸克暂时无法响应，请稍后重试。"},
        {200, "[1,2]", "夸克暂时无法响应，请稍后重试。"},
        {200, "", "夸克暂时无法响应，请稍后重试。"},
        {302, "<html>moved</html>", "夸克暂时无法响应，请稍后重试。"},
    };
    for (const JudgeCase &c : cases) {
        // The Location names the same call again, so a client that followed it would raise the
        // count checked below.
        answer({c.status, c.body, c.status == 302 ? std::vector<std::pair<std::string, std::string>>{{"Location", "https://drive.quark.test/1/clouddrive/file/sort"}} : std::vector<std::pair<std::string, std::string>>{}});
        std::string got;
        try {
            call();
            got = "ok";
        } catch (const OnlineError &e) {
            got = e.message().toStdString();
        }
        EXPECT_EQ(got, c.result) << c.status << " " << c.body;
    }
    answer({400, longBody, {}});
    EXPECT_EQ(failure(), longResult) << "cut to 120 characters";
    // A redirect is never followed: only the one call reached the fake.
    EXPECT_EQ(quark.count("file/sort"), int(std::size(cases)) + 1);
    EXPECT_EQ(service.cookieForTesting(), "a=1; __puus=old") << "no answer above was a login failure";
}

TEST_F(Envelope, LoginFailuresDropTheCookieAndItsSecretItem)
{
    // Status 401 ends the login whatever the body is, even when it isn't JSON, and so does code
    // 401 under status 200. A message that says the login is missing or expired is enough by
    // itself, with an unrelated code such as 9 and even under status 500. Cutting at "[" does not
    // hide it.
    const JudgeCase cases[] = {
        {401, "{}", ""},
        {401, "gateway says no", ""},
        {200, R"({"code":401,"message":"x"})", ""},
        {200, R"({"code":31001,"message":"用户未登录"})", ""},
        {200, R"({"code":9,"message":"登录已失效，请重试"})", ""},
        {200, R"({"code":9,"message":"登录已过期"})", ""},
        {500, R"({"code":9,"message":"请重新登录"})", ""},
        {200, R"({"code":9,"message":"请先登录[x]"})", ""},
    };
    for (const JudgeCase &c : cases) {
        // The row before dropped the login, so each one logs in again. The stored item is planted
        // after authorize has finished, so its removal can only come from the refused call.
        await(service.authorize("a=1"));
        secrets->items[{"test.session", "current"}] = "stored";
        answer({c.status, c.body, {}});
        EXPECT_EQ(failure(), "QLoginRequired") << c.status << " " << c.body;
        EXPECT_EQ(service.cookieForTesting(), "");
        EXPECT_FALSE(secrets->item("test.session", "current")) << c.body;
    }
}

TEST_F(Envelope, CallsWithoutLoginNeverInvalidate)
{
    // The status, code and message would each end a login in a logged-in call. Here they are
    // passed on as an ordinary error.
    answer({401, R"({"code":401,"message":"未登录"})", {}});
    EXPECT_EQ(failure(false), "夸克（401）未登录");
    answer({200, R"({"code":5,"message":"请先登录"})", {}});
    EXPECT_EQ(failure(false), "夸克（5）请先登录");
    EXPECT_EQ(service.cookieForTesting(), "a=1; __puus=old");
    EXPECT_EQ(quark.calls().back().header("Cookie"), "") << "no cookie travels without login";
}

TEST_F(Envelope, BuildsTheRequest)
{
    answer({200, R"({"code":0,"data":{}})", {}});
    call(true, {{"fr", "android"}, {"v", "a+b c&d=e/é"}});
    const FakeQuark::Call c = quark.calls().back();
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.param("pr"), "ucpro");
    EXPECT_EQ(c.param("fr"), "android") << "the caller's value wins";
    EXPECT_EQ(c.param("v"), "a+b c&d=e/é");
    // Form decoding turns a plain plus into a blank. The plus in the value must therefore travel
    // as %2B and the blank as something other than a plus, which only the raw query can show.
    EXPECT_NE(c.query.find("%2B"), std::string::npos) << c.query;
    EXPECT_EQ(c.query.find('+'), std::string::npos) << c.query;
    EXPECT_EQ(c.header("Origin"), "https://pan.quark.test");
    EXPECT_EQ(c.header("Referer"), "https://pan.quark.test/");
    EXPECT_EQ(c.header("User-Agent"), QService::ua.toStdString());
    EXPECT_EQ(QService::ua.size(), 192);
    EXPECT_EQ(c.header("Content-Type"), "application/json");
    EXPECT_EQ(c.header("Cookie"), "a=1; __puus=old");
    EXPECT_EQ(c.header("Accept"), "");
    EXPECT_EQ(c.header("Accept-Encoding"), "");

    // Answers every path, since the POST goes to "file", which the hook set by answer would leave
    // to the fake.
    quark.setHook([](const FakeQuark::Call &) { return std::optional<Answer>({200, R"({"code":0,"data":{"x":1}})", {}}); });
    const JsonValue body(std::vector<JsonMember>{{"pdir_fid", "0"}, {"dir_init_lock", false}});
    // The body is passed by pointer and has to live until the worker is done with it; the result
    // is awaited further down in the same scope.
    auto f = QtConcurrent::run([&] { return QServiceProbe::api(service, "file", {}, &body, true); });
    QCoro::Task<JsonValue> t = [](QFuture<JsonValue> f) -> QCoro::Task<JsonValue> {
        co_await f;
        co_return f.result();
    }(f);
    const JsonValue result = await(std::move(t));
    EXPECT_EQ(result.find(u"data")->find(u"x")->toInteger(), 1);
    const FakeQuark::Call post = quark.calls().back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "file");
    EXPECT_EQ(parseJson(QByteArray::fromStdString(post.body)), body);
    // Without a value from the caller fr is "pc"; the GET above replaced it with "android".
    EXPECT_EQ(post.param("fr"), "pc");
}

TEST_F(Envelope, AnswersOverTheLimitCountAsNotJson)
{
    // The JSON around the filling adds 20 characters, so this answer is 20 over the limit. It is
    // well formed, so its size alone makes it unreadable. The second one is 80 under the limit and
    // passes.
    std::string huge = R"({"code":0,"data":")" + std::string(size_t(QService::answerLimit), 'x') + R"("})";
    answer({200, huge, {}});
    EXPECT_EQ(failure(), "夸克暂时无法响应，请稍后重试。");
    std::string fits = R"({"code":0,"data":")" + std::string(size_t(QService::answerLimit) - 100, 'x') + R"("})";
    answer({200, fits, {}});
    EXPECT_NO_THROW(call());
}

TEST_F(Envelope, PuusIsRefreshedFromAnyAnswerAndStoredAfterTheNextSuccess)
{
    // The blanks and the tab around the pairs are uneven on purpose of the test: by the first
    // refresh the pairs are joined by "; " and the new __puus has moved from the middle to the
    // end.
    await(service.authorize("a=1;b=2 ;\t__puus=old;c=3"));
    // Of the three cookies only the first applies: the second belongs to another domain and the
    // third has another name. It is taken although the answer itself is an error.
    answer({400,
            R"({"code":5,"message":"busy"})",
            {{"Set-Cookie", "__puus=fresh1; Domain=.quark.test; Path=/; HttpOnly"},
             {"Set-Cookie", "__puus=evil; Domain=other.test; Path=/"},
             {"Set-Cookie", "other=1; Path=/"}}});
    EXPECT_EQ(failure(), "夸克（5）busy");
    EXPECT_EQ(service.cookieForTesting(), "a=1; b=2; c=3; __puus=fresh1");
    EXPECT_TRUE(secrets->items.empty()) << "an error answer stores nothing";

    answer({200, R"({"code":0,"data":{}})", {}});
    call();
    EXPECT_EQ(quark.calls().back().header("Cookie"), "a=1; b=2; c=3; __puus=fresh1");
    EXPECT_EQ(secrets->item("test.session", "current"), QByteArray("a=1; b=2; c=3; __puus=fresh1"));
    EXPECT_EQ(service.persistedForTesting(), "a=1; b=2; c=3; __puus=fresh1");
    // Counts the writes so far, so that a second success with the same cookie can be shown to add
    // none.
    const int writes = int(secrets->log().count(QStringLiteral("write a=1; b=2; c=3; __puus=fresh1")));
    call();
    EXPECT_EQ(int(secrets->log().count(QStringLiteral("write a=1; b=2; c=3; __puus=fresh1"))), writes) << "a confirmed cookie is written once";

    // A host-only cookie set by the API host itself applies too; an empty value does not.
    answer({200, R"({"code":0,"data":{}})", {{"Set-Cookie", "__puus=; Path=/"}, {"Set-Cookie", "__puus=fresh2"}}});
    call();
    EXPECT_EQ(service.cookieForTesting(), "a=1; b=2; c=3; __puus=fresh2");
}

TEST_F(Envelope, BehindAProxyFromTheEnvironmentTheAnswerAndItsCookiesAreTheServers)
{
    // The proxy's "200 Connection established" and its headers come first.
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    ProxyEnvironment env({}, proxy.url());
    answer({200, R"({"code":0,"data":{"n":7}})", {{"Set-Cookie", "__puus=fresh; Domain=.quark.test; Path=/"}}});
    const JsonValue v = call();
    const JsonValue *data = v.find(u"data");
    ASSERT_TRUE(data && data->find(u"n"));
    EXPECT_EQ(data->find(u"n")->toInteger(), 7);
    EXPECT_EQ(service.cookieForTesting(), "a=1; __puus=fresh");
    // A refusal is still judged by the server's status.
    answer({401, R"({"code":31001,"message":"require login"})", {}});
    EXPECT_EQ(failure(), "QLoginRequired");
    // Without this check the loop below would pass on an empty list, that is, with the proxy left
    // out altogether.
    EXPECT_FALSE(proxy.connects().empty());
    for (const QByteArray &target : proxy.connects())
        EXPECT_TRUE(target.startsWith("127.0.0.1:")) << target.constData() << ": the test's route holds";
}

TEST_F(Envelope, AHarvestedOrInstalledCookieNeverSplitsAHeader)
{
    // Pairs are separated at the semicolons, so "b=2", the line break and the text after it form
    // one pair. That pair is dropped as a whole, and the ones on both sides stay.
    await(service.authorize("a=1; b=2\r\nX-Evil: 1; c=3"));
    answer({200, R"({"code":0,"data":{}})", {}});
    call();
    const FakeQuark::Call c = quark.calls().back();
    EXPECT_EQ(c.header("Cookie"), "a=1; c=3");
    EXPECT_EQ(c.header("X-Evil"), "");
}

TEST_F(Envelope, LoginSourcesInOrderAndSignedOut)
{
    answer({200, R"({"code":0,"data":{}})", {}});
    // Nothing in memory: the secret item comes first.
    QService fresh{QSessionStore{"test.session", secrets}};
    // The two sources hold different values, so the header that arrives shows which one was used.
    secrets->items[{"test.session", "current"}] = "from=vault";
    web->jar = {{"from", "web", ".quark.test", std::nullopt}};
    {
        auto f = QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); });
        // Blocking the main thread works here because the stored item answers and no harvest has
        // to run on it.
        f.waitForFinished();
    }
    EXPECT_EQ(quark.calls().back().header("Cookie"), "from=vault");
    EXPECT_EQ(fresh.persistedForTesting(), "from=vault");
    EXPECT_EQ(web->reads, 0);

    // A 401 clears cookie and item; the next call harvests the login page again.
    answer({401, "{}", {}});
    try {
        // No harvest is needed for this call either, as the cookie is still in memory.
        // waitForFinished throws the worker's QLoginRequired again, which is expected and
        // swallowed.
        QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); }).waitForFinished();
    } catch (const QLoginRequired &) {
    }
    EXPECT_FALSE(secrets->item("test.session", "current"));
    answer({200, R"({"code":0,"data":{}})", {}});
    auto f = QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); });
    // The main thread must go on handling events while it waits. Blocking it in waitForFinished
    // would leave the worker waiting for a harvest that can't start.
    ASSERT_TRUE(waitUntil([&] { return f.isFinished(); }, 10000)) << "the harvest runs on the main thread";
    EXPECT_EQ(quark.calls().back().header("Cookie"), "from=web");
    EXPECT_EQ(web->reads, 1);
    EXPECT_EQ(secrets->item("test.session", "current"), QByteArray("from=web")) << "stored after its first success";

    // Logged out: every logged-in call fails at once, touching neither store.
    await(fresh.authorize(""));
    EXPECT_FALSE(secrets->item("test.session", "current"));
    const int calls = int(quark.calls().size());
    // The log records reads as well as writes, so an unchanged log means that the secret store was
    // not even asked.
    const QStringList before = secrets->log();
    // Two rounds, because a failed call must not use up the signed-out state. The login page still
    // holds a cookie at this point, so a harvest would succeed and log the user in again.
    for (int i = 0; i < 2; ++i) {
        auto g = QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); });
        EXPECT_THROW(g.waitForFinished(), QLoginRequired);
    }
    EXPECT_EQ(int(quark.calls().size()), calls);
    EXPECT_EQ(secrets->log(), before);
    EXPECT_EQ(web->reads, 1);

    // No cookie anywhere: a login is needed.
    web->jar.clear();
    // A new cookie ends the signed-out state, and the 401 then drops it. This leaves memory, the
    // secret store and the login page all empty, so the last call has to look everywhere and still
    // find nothing.
    await(fresh.authorize("x=1"));
    answer({401, "{}", {}});
    auto h = QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); });
    EXPECT_THROW(h.waitForFinished(), QLoginRequired);
    answer({200, R"({"code":0,"data":{}})", {}});
    auto k = QtConcurrent::run([&] { return QServiceProbe::api(fresh, "file/sort", {}, nullptr, true); });
    ASSERT_TRUE(waitUntil([&] { return k.isFinished(); }, 10000));
    EXPECT_THROW(k.waitForFinished(), QLoginRequired);
}

TEST_F(Envelope, ALoginChangeDuringACallCancelsItWithoutTouchingTheCookie)
{
    std::atomic<bool> arrived{false};
    // A fresh value on the fake's side, which must not turn up in the new login's cookie.
    quark.setPuus("late");
    quark.setHook([&](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path != "file/sort")
            return std::nullopt;
        arrived = true;
        // Holds the answer on the server's thread until the test has changed the login twice.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Answer{200, R"({"code":0,"data":{"list":[]}})", {}};
    });
    QCoro::Task<QVector<QItem>> listing = service.list("0");
    ASSERT_TRUE(waitUntil([&] { return arrived.load(); }, 30000));
    await(service.authorize("")); // logout while the listing waits
    // Logged in again before the answer is let out. A check that merely asked whether there is a
    // login would pass here, so the call has to notice that its own login has ended.
    await(service.authorize("new=1"));
    release = true;
    EXPECT_THROW(await(std::move(listing)), QCancelled);
    EXPECT_EQ(service.cookieForTesting(), "new=1") << "the late answer refreshed nothing";
    EXPECT_EQ(service.persistedForTesting(), "");
    EXPECT_TRUE(secrets->items.empty()) << "and stored nothing";
}

TEST_F(Envelope, ACallThatSentTheOldCookieNeverEndsTheNewLogin)
{
    // The login changes right after the call took its cookie: the call belongs
    // to the old login, so its refusal leaves the new one alone.
    std::atomic<bool> changed{false};
    QServiceProbe::onStage(service, [&](const char *stage) {
        // The login changes once, however often the stage is passed. A QCoro task starts running
        // when it is called, so the new cookie is in place when authorize returns, although nobody
        // awaits the task.
        if (std::string_view(stage) == "cookie" && !changed.exchange(true))
            service.authorize("b=2");
    });
    answer({401, "{}", {}});
    EXPECT_THROW(call(), QCancelled);
    EXPECT_EQ(quark.calls().back().header("Cookie"), "a=1; __puus=old");
    EXPECT_EQ(service.cookieForTesting(), "b=2");
    // Had the refusal been charged to the new login, the stored item would have been deleted and
    // the log would show it.
    EXPECT_FALSE(secrets->log().contains("removeAll") || secrets->log().contains("remove"));
}

TEST_F(Envelope, ALoginChangedAfterTheAnswerWasFoundCurrentIsLeftAlone)
{
    // Between the check that the answer is current and the store it leads to,
    // the login changes: nothing of the old call may store or drop the new one.
    struct Case {
        Answer answer;
        // Tells how the call ends. A refusal meant for the old login becomes QCancelled, while a
        // good answer still reaches the caller and merely stores nothing.
        bool refused;
    } cases[] = {
        {{200, R"({"code":0,"data":{}})", {}}, false},
        {{401, "{}", {}}, true},
        {{200, R"({"code":9,"message":"登录已失效，请重试"})", {}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.body);
        await(service.authorize("a=1"));
        std::atomic<bool> changed{false};
        QServiceProbe::onStage(service, [&](const char *stage) {
            // By this stage the answer has passed as current, so whatever stores or drops the
            // login afterwards has to check once more for itself.
            if (std::string_view(stage) == "current" && !changed.exchange(true))
                service.authorize("b=2");
        });
        answer(c.answer);
        if (c.refused)
            EXPECT_THROW(call(), QCancelled);
        else
            EXPECT_NO_THROW(call());
        // Taken out before the flag it refers to goes out of scope, and before the next row logs
        // in.
        QServiceProbe::onStage(service, {});
        EXPECT_EQ(service.cookieForTesting(), "b=2");
        EXPECT_FALSE(secrets->item("test.session", "current")) << "the new login is not confirmed yet";
        // The log runs on through all three rows, so this also shows that authorize with a cookie
        // deletes nothing.
        EXPECT_FALSE(secrets->log().contains("removeAll") || secrets->log().contains("remove"));
    }
}

TEST_F(Envelope, SecretStoreWritesLandInTheOrderTheyWereDecided)
{
    // A logout decides to delete the stored login; a later login is confirmed and
    // decides to store it before the logout's worker comes to run (every worker
    // of the client is busy). The store must win: it was decided last.
    QService fresh{QSessionStore{"test.session", secrets}};
    std::vector<QCoro::Task<QVector<QItem>>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(fresh.list("0")); // each waits for a cookie harvest on this thread
    // Sixteen reads mean that every held call has looked in the empty store and gone on to the
    // harvest. This wait must not handle the main thread's events, or the harvests would end and
    // free the workers too early.
    ASSERT_TRUE(eventually([&] { return secrets->log().count("read") == 16; }, 20000));
    // Not awaited yet: the deletion is decided now, but its work has to queue behind the held
    // calls.
    QCoro::Task<> logout = fresh.authorize("");
    fresh.authorize("new=1");
    answer({200, R"({"code":0,"data":{}})", {}});
    // A thread of its own, because the client's workers are all taken. Joining it from the main
    // thread does not block for good, since the new cookie is already in memory and no harvest is
    // needed.
    std::thread confirming([&] { EXPECT_NO_THROW(QServiceProbe::api(fresh, "file/sort", {}, nullptr, true)); });
    confirming.join();
    await(std::move(logout)); // the harvests end, the workers come free
    // These calls began before the logout and the new login, so they end as cancelled whatever
    // their harvest found.
    for (auto &t : held)
        EXPECT_THROW(await(std::move(t)), QCancelled);
    EXPECT_EQ(secrets->item("test.session", "current"), QByteArray("new=1"));
    const QStringList log = secrets->log();
    // A deletion logged before this entry does no harm, as the write replaces it. One after it
    // would erase the confirmed login, so only the later entries are searched.
    const qsizetype write = log.indexOf("write new=1");
    ASSERT_GE(write, 0);
    for (qsizetype i = write + 1; i < log.size(); ++i)
        EXPECT_FALSE(log[i].startsWith("remove")) << "a deletion landed after the later store";
}

TEST_F(Envelope, CancellingTheCallerStopsTheTransfer)
{
    std::atomic<bool> arrived{false};
    quark.setHook([&](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path != "file/sort")
            return std::nullopt;
        arrived = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Answer{200, R"({"code":0,"data":{"list":[]}})", {}};
    });
    QStop stop;
    QCoro::Task<QVector<QItem>> listing = service.list("0", stop);
    ASSERT_TRUE(waitUntil([&] { return arrived.load(); }, 30000));
    stop.cancel();
    // The server is still holding its answer here, so the listing can only end through the
    // cancellation. A client that waited for the server would run into the 20 s limit.
    EXPECT_THROW(await(std::move(listing), 20000), QCancelled);
    release = true;
}

TEST_F(Envelope, TransportFailuresKeepTheirOwnError)
{
    // With the server gone there is neither status nor body to judge. The error has to come from
    // the transport, and the cookie stays because nobody refused it.
    quark.server().stop();
    try {
        call();
        FAIL();
    } catch (const QTransportError &e) {
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_EQ(service.cookieForTesting(), "a=1; __puus=old");
}

TEST_F(Envelope, ABlockingCallOnTheMainThreadNeverWaitsForItself)
{
    // The harvest runs on the main thread; a blocking call made there finds no
    // login page cookie instead of waiting for itself.
    QService fresh{std::nullopt};
    // This client has no secret store, so the filled login page is the only place a cookie could
    // come from. No reads together with QLoginRequired show that the harvest was skipped, not that
    // it found nothing.
    web->jar = {{"from", "web", ".quark.test", std::nullopt}};
    answer({200, R"({"code":0,"data":{}})", {}});
    EXPECT_THROW(QServiceProbe::api(fresh, "file/sort", {}, nullptr, true), QLoginRequired);
    EXPECT_EQ(web->reads, 0);
}
