// Listing, shares, saving and download requests against the loopback fake.
#include "cloud/QService.h"

#include "cloud/CloudFakes.h"
#include "fakes/FakeQuark.h"
#include "platform/Json.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Answer = FakeQuark::Answer;
using Entry = FakeQuark::Entry;

// Fixture joining a QService to the loopback fake. Members are built in declaration order and
// destroyed in reverse, so the fake exists before the service and outlives it. Keep quark first
// when adding members.
class Drive : public testing::Test {
protected:
    void SetUp() override
    {
        // The store is set through a static function and so outlasts the test object; TearDown
        // puts null back so that the next test does not inherit this one's web store.
        QBrowser::setStore(web);
        // A short interval keeps the saves that poll twenty times quick.
        // CancellingASaveStopsItsPolling raises it again for its own needs.
        service.setPollInterval(10);
        // Logging in sends nothing to the fake: ListsAFolderPageByPage counts exactly three calls
        // for its three pages without clearing the log first.
        await(service.authorize("a=1; __puus=p"));
    }
    void TearDown() override { QBrowser::setStore(nullptr); }

    // Entry i gets the fid prefix + i and the size 10 + i, so i = 3 gives "f3", "file 3.mkv", 13
    // bytes. The fids repeat between parents, which is harmless while each test lists one parent
    // at a time.
    void fill(const std::string &parent, int n, const std::string &prefix = "f")
    {
        for (int i = 0; i < n; ++i)
            quark.addOwn(parent, {prefix + std::to_string(i), "file " + std::to_string(i) + ".mkv", 10 + i, false, {}});
    }
    // Entry 1 is "s1", "ep 1.mkv", 101 bytes, token "tok1". The save tests repeat these values as
    // literals, so a change to the formula here must be carried over to them.
    void fillShare(const std::string &parent, int n)
    {
        for (int i = 0; i < n; ++i)
            quark.addShared(parent, {"s" + std::to_string(i), "ep " + std::to_string(i) + ".mkv", 100 + i, false, "tok" + std::to_string(i)});
    }
    // Runs a task to its end and turns the outcome into text that a single EXPECT_EQ can compare.
    // A returned value is dropped and reads as "no error". The more specific types are caught
    // ahead of OnlineError, so they would keep their own names even if derived from it. An
    // exception of a type not listed passes through and fails the test.
    template <typename T> std::string failure(QCoro::Task<T> task, int ms = 30000)
    {
        try {
            await(std::move(task), ms);
        } catch (const QLoginRequired &) {
            return "QLoginRequired";
        } catch (const QCancelled &) {
            return "QCancelled";
        } catch (const OnlineError &e) {
            return e.message().toStdString();
        } catch (const JsonError &) {
            return "JsonError";
        }
        return "no error";
    }

    // A share listing: its entries, and its message when it ended with only a part.
    struct Listed {
        QVector<QItem> items;
        std::string cut;
    };
    // A listing cut short arrives as an exception that carries the entries read so far. This turns
    // it into a plain value, so a test can check the entries and the message together; cut stays
    // empty for a whole listing. Other exceptions are passed on.
    Listed shareListing(const std::string &folder, int ms = 30000)
    {
        try {
            return {await(service.share(link, QString::fromStdString(folder)), ms), {}};
        } catch (const QPartialListing &partial) {
            return {partial.items(), partial.message().toStdString()};
        }
    }

    FakeQuark quark;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<FakeWebStore> web = std::make_shared<FakeWebStore>();
    // The session is kept in the in-memory secrets, so no test of this fixture reaches a desktop
    // keyring.
    QService service{QSessionStore{"test.session", secrets}};
    const QLink link = QLink::of("Share01", "pw12");
};

} // namespace

TEST_F(Drive, ListsAFolderPageByPage)
{
    fill("0", 250);
    // 250 entries at 100 a page make 100 + 100 + 50, hence the three calls expected below.
    const QVector<QItem> items = await(service.list("0"));
    ASSERT_EQ(items.size(), 250);
    EXPECT_EQ(items[0].fid, "f0");
    EXPECT_EQ(items[249].fid, "f249");
    const auto calls = quark.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Pages are numbered from 1, while the call log is indexed from 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].param("_page"), std::to_string(i + 1));
        EXPECT_EQ(calls[i].param("pdir_fid"), "0");
        EXPECT_EQ(calls[i].param("_size"), "100");
        EXPECT_EQ(calls[i].param("_fetch_total"), "1");
        EXPECT_EQ(calls[i].param("_sort"), "file_type:asc,file_name:asc");
        EXPECT_EQ(calls[i].header("Cookie"), "a=1; __puus=p");
    }
}

TEST_F(Drive, AFullPageEndsByTheTotalOrByAnEmptyPage)
{
    fill("0", 100);
    EXPECT_EQ(await(service.list("0")).size(), 100);
    EXPECT_EQ(quark.count("file/sort"), 1) << "with _total 100, one request";
    quark.clearCalls();
    // The first flag governs totals for the own drive and the second for shares. With no total, a
    // full page cannot tell whether more follows, so the listing has to ask again.
    quark.setTotals(false, true);
    EXPECT_EQ(await(service.list("0")).size(), 100);
    EXPECT_EQ(quark.count("file/sort"), 2) << "without it, a second request that comes back empty";
    quark.clearCalls();
    // Totals are still off here: 99 entries are fewer than the 100 asked for, and the short page
    // alone ends the listing.
    fill("small", 99);
    EXPECT_EQ(await(service.list("small")).size(), 99);
    EXPECT_EQ(quark.count("file/sort"), 1);
}

TEST_F(Drive, RefusesARepeatedFirstPageAndEndlessFolders)
{
    // The drive ignoring "_page": the same entries every time.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        // A hook that returns nullopt leaves the request to the fake's own handling; a returned
        // Answer replaces it.
        if (c.path != "file/sort")
            return std::nullopt;
        std::string list;
        // The page has to be full, 100 entries and no total, or the listing would stop after one
        // request and not meet the repetition.
        for (int i = 0; i < 100; ++i)
            list += std::string(i ? "," : "") + R"({"fid":"x)" + std::to_string(i) + R"(","file_name":"a","size":1,"dir":false})";
        return Answer{200, R"({"code":0,"data":{"list":[)" + list + "]}}", {}};
    });
    EXPECT_EQ(failure(service.list("0")), "目录分页异常，请刷新。");
    // The second request is the one that shows the repetition: its entries equal those of page 1,
    // and the listing fails instead of collecting them twice.
    EXPECT_EQ(quark.count("file/sort"), 2);

    quark.clearCalls();
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path != "file/sort")
            return std::nullopt;
        // The page number goes into each fid ("p1-0", "p2-0"), so no page repeats another and only
        // the page limit can end this listing.
        const std::string p = c.param("_page");
        std::string list;
        for (int i = 0; i < 100; ++i)
            list += std::string(i ? "," : "") + R"({"fid":"p)" + p + "-" + std::to_string(i) + R"(","file_name":"a","size":1,"dir":false})";
        return Answer{200, R"({"code":0,"data":{"list":[)" + list + R"(]},"metadata":{"_total":1000000}})", {}};
    });
    // The claimed total of 1,000,000 keeps the listing going until 1000 pages of 100, that is
    // 100,000 entries, have been read. So many requests need a longer wait than the default.
    EXPECT_EQ(failure(service.list("0"), 200000), "目录过大，请选择子目录。");
    EXPECT_EQ(quark.count("file/sort"), 1000);
}

TEST_F(Drive, AnAnswerWithoutAListFallsBackToTheLister)
{
    fill("0", 150);
    quark.setTotals(false, true);
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        // Page 1 is answered normally with 100 entries, so the answer without "list" comes when
        // part of the folder has already been read.
        if (c.path == "file/sort" && c.param("_page") == "2")
            return Answer{200, R"({"code":0,"data":{"items":[]}})", {}};
        return std::nullopt;
    });
    // Without the component beside the program.
    EXPECT_EQ(failure(service.list("0")), "安装包缺少夸克组件");

    // The lister is a fixture program that reports one entry, "cli-0", which tells its answer
    // apart from the fake's "f0" and following.
    service.setLister({QStringLiteral(QUARK_FIXTURE), 45000});
    const QVector<QItem> items = await(service.list("0"));
    ASSERT_EQ(items.size(), 1) << "the pages already fetched are dropped";
    EXPECT_EQ(items[0].fid, "cli-0");
    // The fixture records what it read, which shows that the lister receives the login cookie
    // through its standard input.
    EXPECT_EQ(readFile(testRoot() + "/lister/stdin"), QByteArray("a=1; __puus=p"));

    // A list holding something other than entry objects also goes to the lister.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "file/sort")
            return Answer{200, R"({"code":0,"data":{"list":[1]}})", {}};
        return std::nullopt;
    });
    EXPECT_EQ(await(service.list("0")).size(), 1);
    // An entry that does not decode fails the listing.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        // The object lacks the "dir" key that the other answers carry. A list of objects is still
        // taken as a list, so the decoding error reaches the caller and the lister is not asked,
        // although one is set.
        if (c.path == "file/sort")
            return Answer{200, R"({"code":0,"data":{"list":[{"fid":"a","file_name":"b","size":1}]}})", {}};
        return std::nullopt;
    });
    EXPECT_EQ(failure(service.list("0")), "JsonError");
}

TEST_F(Drive, OpensAShareWithItsPassCodeAndPagesItsFolder)
{
    // 60 entries at 50 a page need two detail requests; with the token request before them that
    // makes the three calls below.
    fillShare("0", 60);
    const QVector<QItem> items = await(service.share(link));
    ASSERT_EQ(items.size(), 60);
    // The token of each entry has to survive the listing, because a save sends it back in
    // "fid_token_list".
    EXPECT_EQ(items[59].share_fid_token, QStringLiteral("tok59"));
    const auto calls = quark.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].path, "share/sharepage/token");
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(parseJson(QByteArray::fromStdString(calls[0].body)),
              JsonValue(std::vector<JsonMember>{{"pwd_id", "Share01"}, {"passcode", "pw12"}}));
    for (const auto &c : calls)
        EXPECT_EQ(c.header("Cookie"), "") << "a share is opened without the login";
    EXPECT_EQ(calls[1].param("stoken"), "st+ok/=") << "the token's \"+\" arrives as itself";
    // The raw query is checked as well as the decoded value. An unescaped "+" in a query is
    // commonly read as a space, which would hand back a different token.
    EXPECT_NE(calls[1].query.find("st%2Bok"), std::string::npos);
    EXPECT_EQ(calls[1].param("_size"), "50");
    EXPECT_EQ(calls[1].param("force"), "0");
    EXPECT_EQ(calls[1].param("_fetch_share"), "1");
    EXPECT_EQ(calls[2].param("_page"), "2");

    // The text shows how a refusal by the drive is reported: its code in brackets, then its own
    // message.
    EXPECT_EQ(failure(service.share(QLink::of("Share01", "nope"))), "夸克（41008）提取码错误");
}

TEST_F(Drive, ShareListingLimits)
{
    quark.setTotals(true, false);
    fillShare("fifty", 50);
    // A share page holds 50 entries, so this folder exactly fills one and only an empty second
    // page can show that it is complete.
    EXPECT_EQ(await(service.share(link, "fifty")).size(), 50);
    EXPECT_EQ(quark.count("share/sharepage/detail"), 2) << "50 without a total asks again";
    quark.clearCalls();
    fillShare("fortynine", 49);
    EXPECT_EQ(await(service.share(link, "fortynine")).size(), 49);
    EXPECT_EQ(quark.count("share/sharepage/detail"), 1);
    quark.clearCalls();
    // 5050 entries would take 101 pages. The listing stops after page 100 with 50 entries unread,
    // and as no total is sent, the full last page is its only sign that more may follow.
    fillShare("huge", 5050);
    const Listed huge = shareListing("huge", 120000);
    EXPECT_EQ(huge.items.size(), 5000) << "100 pages at most";
    EXPECT_EQ(huge.cut, "目录过大，请选择子目录。") << "and the listing says it is not all";
    EXPECT_EQ(quark.count("share/sharepage/detail"), 100);
}

TEST_F(Drive, AShareListingThatIsNotWholeSaysSo)
{
    // The first size is for the own drive and the second for shares. Five a page puts the limit at
    // 500 entries, which keeps the rows below small.
    service.setPageSizes(100, 5); // 100 pages of 5 at most
    // "exact" reaches its total of 500 on the last permitted page and is whole. "over" has one
    // entry more, which the total reveals. "overUntold" has no total, so its full hundredth page
    // counts as cut. "widePages" is sent 8 entries where 5 were asked for: the first 5 are kept
    // and the listing ends after one request.
    struct Case {
        const char *folder;
        int entries;
        int served; // entries a page holds whatever is asked (0: as asked)
        bool totals;
        int listed;
        bool cut;
        int requests;
    } cases[] = {
        {"exact", 500, 0, true, 500, false, 100},
        {"over", 501, 0, true, 500, true, 100},
        {"overUntold", 520, 0, false, 500, true, 100},
        {"widePages", 40, 8, true, 5, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        fillShare(c.folder, c.entries);
        quark.setServedPage(0, c.served);
        quark.setTotals(true, c.totals);
        // The log is emptied for each row, so that c.requests counts this row's pages alone.
        quark.clearCalls();
        const Listed l = shareListing(c.folder);
        ASSERT_EQ(l.items.size(), c.listed);
        EXPECT_EQ(l.items.first().fid, "s0");
        // With 500 listed, the last fid has to be "s499": entries are dropped from the end, not
        // from the middle or the front.
        EXPECT_EQ(l.items.last().fid, QStringLiteral("s%1").arg(c.listed - 1)) << "the first entries, in order";
        EXPECT_EQ(l.cut, c.cut ? "目录过大，请选择子目录。" : "");
        EXPECT_EQ(quark.count("share/sharepage/detail"), c.requests);
        if (c.requests > 0)
            EXPECT_EQ(quark.calls().back().param("_size"), "5");
    }
}

TEST_F(Drive, APageHoldingMoreThanAskedIsNeverKept)
{
    // A drive that ignores "_size": 30,000 entries in pages of 1,500, where the
    // listing asks for 10 a page and so takes at most 10 x 1000.
    service.setPageSizes(10, 5);
    quark.generateOwn("big", 30000, 8);
    quark.generateShared("big", 30000, 8);
    quark.setServedPage(1500, 1500);
    // The first page already brings 1,500 entries where 10 were asked for. A listing of the own
    // drive then fails outright, without handing over a part.
    EXPECT_EQ(failure(service.list("big")), "目录过大，请选择子目录。");
    EXPECT_EQ(quark.count("file/sort"), 1) << "no further page is asked for";
    // A share listing treats the same situation differently: it keeps as many entries as it asked
    // for, "g0" to "g4", and reports itself as cut.
    const Listed shared = shareListing("big");
    ASSERT_EQ(shared.items.size(), 5);
    EXPECT_EQ(shared.items.last().fid, "g4");
    EXPECT_EQ(shared.cut, "目录过大，请选择子目录。");
    EXPECT_EQ(quark.count("share/sharepage/detail"), 1);

    // Pages as asked: the same folder is listed whole, up to its limit.
    quark.setServedPage(0, 0);
    quark.generateOwn("fits", 234, 8);
    const QVector<QItem> fits = await(service.list("fits"));
    ASSERT_EQ(fits.size(), 234);
    EXPECT_EQ(fits.last().fid, "g233");
    // 234 entries at 10 a page are 23 full pages and one of 4, so 24 requests. The log was not
    // cleared, hence the one from the refused listing above.
    EXPECT_EQ(quark.count("file/sort"), 1 + 24);
}

TEST_F(Drive, EntriesWithNamesNoDriveGivesAreLeftOut)
{
    const QString emoji = QStringLiteral("\U0001F600");
    // The limit is 1,024 characters, counted as code points. The emoji takes two UTF-16 units but
    // counts once, so 1023 letters and one emoji still fit while 1,025 emoji do not.
    struct Name {
        QString name;
        bool kept;
    } names[] = {
        {QString(1024, u'a'), true},
        {QString(1025, u'a'), false},
        {QString(1023, u'a') + emoji, true}, // 1,025 UTF-16 units, 1,024 characters
        {emoji.repeated(1025), false},
        {QString(100000, u'b'), false},
        {QStringLiteral("短.mkv"), true},
    };
    // 150 entries, every fifteenth with one of the names, over two pages.
    for (int i = 0; i < 150; ++i) {
        // The slots are i = 0, 15, ... 135, ten in all, so the six names are gone through once and
        // the first four again; i = 90 gives 6 % 6 = 0 and uses the first name a second time.
        const QString name = i % 15 == 0 ? names[(i / 15) % 6].name : QStringLiteral("file %1.mkv").arg(i);
        quark.addOwn("0", {"f" + std::to_string(i), name.toStdString(), 10 + i, false, {}});
        quark.addShared("0", {"s" + std::to_string(i), name.toStdString(), 10 + i, false, "tok"});
    }
    // Over the ten slots five names are kept (entries 0, 30, 75, 90 and 120), so 150 - 10 + 5 =
    // 145 entries are expected.
    int kept = 0;
    for (int i = 0; i < 150; i += 15)
        kept += names[(i / 15) % 6].kept;
    const int expected = 150 - 10 + kept;
    // Walks the original order and steps over the dropped entries, which proves that the survivors
    // keep their order and that no neighbour of a dropped one is lost. A failed ASSERT leaves only
    // this lambda, not the test.
    auto check = [&](const QVector<QItem> &items, const char *prefix) {
        ASSERT_EQ(items.size(), expected);
        int at = 0;
        for (int i = 0; i < 150; ++i) {
            if (i % 15 == 0 && !names[(i / 15) % 6].kept)
                continue;
            ASSERT_EQ(items[at++].fid, QString::fromLatin1(prefix) + QString::number(i));
        }
    };
    check(await(service.list("0")), "f");
    EXPECT_EQ(quark.count("file/sort"), 2) << "the total counts what the drive listed, left out or not";
    const Listed shared = shareListing("0");
    check(shared.items, "s");
    EXPECT_EQ(shared.cut, "");
    EXPECT_EQ(quark.count("share/sharepage/detail"), 3);
}

TEST_F(Drive, ShareFailures)
{
    // The token request succeeds by its code but brings no "stoken", without which the share's
    // folder cannot be listed.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "share/sharepage/token")
            return Answer{200, R"({"code":0,"data":{"other":1}})", {}};
        return std::nullopt;
    });
    EXPECT_EQ(failure(service.share(link)), "分享无效或需要提取码");
    // Setting a hook replaces the previous one, so the token request is answered by the fake again
    // and only the detail request is changed.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "share/sharepage/detail")
            return Answer{200, R"({"code":0,"data":{}})", {}};
        return std::nullopt;
    });
    // A share answer without a list ends with a message of its own, where the own drive would turn
    // to the lister.
    EXPECT_EQ(failure(service.share(link)), "未找到分享文件");
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path != "share/sharepage/detail")
            return std::nullopt;
        std::string list;
        // Fifty entries fill a share page and no total is given, so a second page is asked for; it
        // repeats the first and ends the listing.
        for (int i = 0; i < 50; ++i)
            list += std::string(i ? "," : "") + R"({"fid":"x)" + std::to_string(i) + R"(","file_name":"a","size":1,"dir":false})";
        return Answer{200, R"({"code":0,"data":{"list":[)" + list + "]}}", {}};
    });
    EXPECT_EQ(failure(service.share(link)), "分享目录分页异常");
}

TEST_F(Drive, SavesASharedFileIntoTheProgramFolder)
{
    // An unrelated file occupies the root first, so the folder that the save creates is expected
    // at root[1].
    quark.addOwn("0", {"r1", "other.mkv", 5, false, {}});
    fillShare("sub", 3);
    // The entry carries no share token. The "tok1" in the save request below therefore comes from
    // the share listing that the save makes itself, not from the caller.
    const QItem entry{"s1", "ep 1.mkv", 101, false, {}};
    const QItem saved = await(service.save(entry, link, "sub"));
    // The result describes the copy in the own drive: it has a new fid and an empty share token.
    EXPECT_EQ(saved, (QItem{"own-s1", "ep 1.mkv", 101, false, {}}));

    const auto root = quark.own("0");
    ASSERT_EQ(root.size(), 2u);
    EXPECT_TRUE(root[1].dir);
    EXPECT_EQ(root[1].name, "Pellu 晴屿");
    std::string folder = root[1].fid;
    JsonValue createBody, saveBody;
    for (const auto &c : quark.calls()) {
        EXPECT_EQ(c.header("Cookie"), "a=1; __puus=p") << c.path << ": every call of a save is logged in";
        if (c.path == "file")
            createBody = parseJson(QByteArray::fromStdString(c.body));
        if (c.path == "share/sharepage/save")
            saveBody = parseJson(QByteArray::fromStdString(c.body));
    }
    EXPECT_EQ(createBody, JsonValue(std::vector<JsonMember>{
                              {"pdir_fid", "0"}, {"file_name", "Pellu 晴屿"}, {"dir_path", ""}, {"dir_init_lock", false}}));
    // "to_pdir_fid" is the target folder in the own drive and "pdir_fid" the folder inside the
    // share; swapping them would save from and to the wrong places. In a JSON body the token goes
    // unescaped, unlike in the query of a listing.
    EXPECT_EQ(saveBody, JsonValue(std::vector<JsonMember>{{"fid_list", std::vector<JsonValue>{"s1"}},
                                                          {"fid_token_list", std::vector<JsonValue>{"tok1"}},
                                                          {"to_pdir_fid", QString::fromStdString(folder)},
                                                          {"pwd_id", "Share01"},
                                                          {"stoken", "st+ok/="},
                                                          {"pdir_fid", "sub"},
                                                          {"scene", "link"}}));
    EXPECT_EQ(quark.count("task"), 1);

    // Saved already: found in the program folder, nothing is saved again.
    quark.clearCalls();
    EXPECT_EQ(await(service.save(entry, link, "sub")).fid, "own-s1");
    EXPECT_EQ(quark.count("share/sharepage/token"), 0);
    EXPECT_EQ(quark.count("share/sharepage/save"), 0);
    EXPECT_EQ(quark.count("file"), 0);
}

TEST_F(Drive, SaveShortcutsAndRefusals)
{
    quark.addOwn("0", {"dirP", "Pellu 晴屿", 0, true, {}});
    quark.addOwn("0", {"rootCopy", "ep 0.mkv", 100, false, {}});
    quark.addOwn("dirP", {"clash", "ep 2.mkv", 7, false, {}});
    quark.addOwn("dirP", {"clashDir", "ep 3.mkv", 0, true, {}});
    fillShare("0", 5);

    // The same name and size at the root is taken as already saved.
    EXPECT_EQ(await(service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0")).fid, "rootCopy");
    // The same name with another size, or a folder of that name, stops before any share call.
    EXPECT_EQ(failure(service.save({"s2", "ep 2.mkv", 102, false, {}}, link, "0")),
              "网盘的「Pellu 晴屿」内已有同名不同大小的文件，请先改名。");
    EXPECT_EQ(failure(service.save({"s3", "ep 3.mkv", 103, false, {}}, link, "0")),
              "网盘的「Pellu 晴屿」内已有同名不同大小的文件，请先改名。");
    // These three cases were settled from the own drive's listings alone, before the share was
    // opened.
    EXPECT_EQ(quark.count("share/sharepage/token"), 0);
    // The file changed in the share (another size), or is gone.
    EXPECT_EQ(failure(service.save({"s4", "ep 4.mkv", 999, false, {}}, link, "0")), "分享文件已变更，请重新解析。");
    EXPECT_EQ(failure(service.save({"gone", "x.mkv", 1, false, {}}, link, "0")), "分享文件已变更，请重新解析。");
    EXPECT_EQ(quark.count("share/sharepage/save"), 0);
    EXPECT_EQ(quark.count("file"), 0) << "the folder existed";
}

TEST_F(Drive, ASavedCopyListedAfterSameNamedEntriesIsFound)
{
    // A folder and a file of another size with the file's name come first in
    // the program folder's listing; the saved copy comes after them.
    quark.addOwn("0", {"dirP", "Pellu 晴屿", 0, true, {}});
    quark.addOwn("dirP", {"sameNamedDir", "ep 1.mkv", 0, true, {}});
    quark.addOwn("dirP", {"otherSize", "ep 1.mkv", 7, false, {}});
    // The search has to look at name, size and kind together and go on past the two near matches.
    // Stopping at the first equal name would report a clash, as in SaveShortcutsAndRefusals,
    // although the copy is there.
    quark.addOwn("dirP", {"copy", "ep 1.mkv", 101, false, {}});
    fillShare("0", 3);
    const QItem saved = await(service.save({"s1", "ep 1.mkv", 101, false, {}}, link, "0"));
    EXPECT_EQ(saved, (QItem{"copy", "ep 1.mkv", 101, false, {}}));
    EXPECT_EQ(quark.count("share/sharepage/token"), 0);
    EXPECT_EQ(quark.count("share/sharepage/save"), 0);
}

TEST_F(Drive, SaveTaskOutcomes)
{
    fillShare("0", 3);
    // A negative value makes the task report failure, which ends the save with a message different
    // from that of an undecided one.
    quark.setTaskFinishesAfter(-1);
    EXPECT_EQ(failure(service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0")), "转存失败，请检查网盘空间或分享权限。");

    quark.clearCalls();
    quark.setTaskFinishesAfter(0); // never finishes
    // After the last poll the program folder is listed once more. The copy is not there, so the
    // save reports itself as unconfirmed, not as failed.
    EXPECT_EQ(failure(service.save({"s1", "ep 1.mkv", 101, false, {}}, link, "0")),
              "转存尚未确认，请稍后查看网盘中的「Pellu 晴屿」。");
    std::vector<std::string> indexes;
    for (const auto &c : quark.calls())
        if (c.path == "task")
            indexes.push_back(c.param("retry_index"));
    ASSERT_EQ(indexes.size(), 20u) << "20 polls, then the final listing decides";
    // "retry_index" starts at 0 and grows by one with each poll, so the last of the twenty carries
    // 19.
    for (int n = 0; n < 20; ++n)
        EXPECT_EQ(indexes[size_t(n)], std::to_string(n));

    // A task that never reports but whose copy appears is confirmed by the listing.
    quark.setHook([&](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "task") {
            return Answer{200, R"({"code":0,"data":{}})", {}};
        }
        return std::nullopt;
    });
    // The root was empty at the start, so its last entry is the program folder created by the
    // first save above.
    const auto folder = quark.own("0").back().fid;
    quark.addOwn(folder, {"copy2", "ep 2.mkv", 102, false, {}});
    EXPECT_EQ(await(service.save({"s2", "ep 2.mkv", 102, false, {}}, link, "0")).fid, "copy2");

    // Without a task identifier there is nothing to poll.
    quark.clearCalls();
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "share/sharepage/save")
            return Answer{200, R"({"code":0,"data":{}})", {}};
        return std::nullopt;
    });
    EXPECT_EQ(failure(service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0")),
              "转存尚未确认，请稍后查看网盘中的「Pellu 晴屿」。");
    EXPECT_EQ(quark.count("task"), 0);
    // A poll that fails ends the save with its error.
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        if (c.path == "task")
            return Answer{500, R"({"code":77,"message":"task lost"})", {}};
        return std::nullopt;
    });
    // The code and message come from the JSON body even though the HTTP status is 500.
    EXPECT_EQ(failure(service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0")), "夸克（77）task lost");
}

TEST_F(Drive, SaveFailsWithoutAFolderIdentifier)
{
    fillShare("0", 1);
    quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        // The identifier arrives as a number, not a string. The save does not convert it and
        // stops, since it would have no target folder to name.
        if (c.path == "file")
            return Answer{200, R"({"code":0,"data":{"fid":5}})", {}};
        return std::nullopt;
    });
    EXPECT_EQ(failure(service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0")), "无法准备转存，请重新打开分享");
}

TEST_F(Drive, CancellingASaveStopsItsPolling)
{
    fillShare("0", 1);
    quark.setTaskFinishesAfter(0);
    // With a long interval the cancel falls into the wait between two polls, which has to end
    // early for this test to pass.
    service.setPollInterval(1000);
    QStop stop;
    QCoro::Task<QItem> saving = service.save({"s0", "ep 0.mkv", 100, false, {}}, link, "0", stop);
    // The task runs while this thread waits, without having been awaited yet. Cancelling only
    // after the first poll makes sure that the polling itself is interrupted and not a step before
    // it.
    ASSERT_TRUE(waitUntil([&] { return quark.count("task") >= 1; }, 15000));
    stop.cancel();
    EXPECT_EQ(failure(std::move(saving)), "QCancelled");
    // Two are allowed because another poll may have gone out by the time the cancel takes effect.
    EXPECT_LE(quark.count("task"), 2);
}

TEST_F(Drive, DownloadRequests)
{
    // The fake hands out a new "__puus" with its answer. The download headers have to carry that
    // value, not the one given at login, while "a=1" stays as it was.
    quark.setPuus("refreshed");
    const DownloadRequest r = await(service.request("f1"));
    EXPECT_EQ(r.url, QByteArray("https://cdn.quark.test/file/f1?sig=s3cret"));
    EXPECT_EQ(r.headers, (QList<QByteArray>{"Cookie: a=1; __puus=refreshed", "Origin: https://pan.quark.test",
                                             "Referer: https://pan.quark.test/", "User-Agent: " + QService::ua.toUtf8(),
                                             "Accept-Encoding: identity"}));
    const FakeQuark::Call c = quark.calls().back();
    EXPECT_EQ(c.path, "file/download");
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(parseJson(QByteArray::fromStdString(c.body)), JsonValue(std::vector<JsonMember>{{"fids", std::vector<JsonValue>{"f1"}}}));
    EXPECT_EQ(c.header("Host"), "dl.quark.test") << "asked of the download host";

    // A host deeper below the drive's domain is accepted, and its letter case does not matter; the
    // address itself is passed on unchanged.
    const char *accepted[] = {"https://a.cdn.quark.test/x", "https://CDN.Quark.Test/x"};
    for (const char *url : accepted) {
        quark.setDownloadUrl(url);
        EXPECT_EQ(await(service.request("f1")).url, QByteArray(url));
    }
    // The request carries the login cookie, so the host decides who receives it. Only "https" in
    // lower case with a host below "quark.test" passes: "evilquark.test" ends in the same letters
    // but has no dot before them, and the bare domain is refused too. User names, numeric hosts,
    // an escaped dot and an empty host are also turned away.
    const char *refused[] = {
        "http://cdn.quark.test/x",          "HTTPS://cdn.quark.test/x",       "https://cdn.evil.test/x",
        "https://quark.test/x",             "https://cdn.quark.test.evil/x",  "https://evilquark.test/x",
        "https://user:pw@cdn.quark.test/x", "https://user@cdn.quark.test/x",  "https://127.0.0.1/x",
        "https://[::1]/x",                  "https://cdn%2equark.test/x",     "not a url",
        "https:///x",
    };
    for (const char *url : refused) {
        quark.setDownloadUrl(url);
        EXPECT_EQ(failure(service.request("f1")), "未取得可用的夸克下载地址") << url;
    }
    // The four answers are an empty list, an object in place of the list, an address that is a
    // number and an entry without an address. All of them succeed by their code, so the content
    // has to be checked.
    for (const char *body : {R"({"code":0,"data":[]})", R"({"code":0,"data":{"download_url":"https://cdn.quark.test/x"}})",
                             R"({"code":0,"data":[{"download_url":5}]})", R"({"code":0,"data":[{}]})"}) {
        // The pointer is captured by value because the hook stays installed after this turn of the
        // loop, when the loop variable is gone.
        quark.setHook([body](const FakeQuark::Call &call) -> std::optional<Answer> {
            if (call.path == "file/download")
                return Answer{200, body, {}};
            return std::nullopt;
        });
        EXPECT_EQ(failure(service.request("f1")), "未取得可用的夸克下载地址") << body;
    }
}

TEST_F(Drive, LoggedOutOperationsNeedALogin)
{
    // An empty cookie logs the service out.
    await(service.authorize(""));
    EXPECT_EQ(failure(service.list("0")), "QLoginRequired");
    EXPECT_EQ(failure(service.request("f")), "QLoginRequired");
    EXPECT_EQ(failure(service.save({"s0", "a", 1, false, {}}, link, "0")), "QLoginRequired");
    // The check comes before the first request, so nothing is sent without a login.
    EXPECT_TRUE(quark.calls().empty());
}

TEST(DriveProvider, TheSharedClientBecomesTheDefaultProvider)
{
    FakeQuark quark;
    QMedia media;
    media.fid = "f9";
    // The provider hands back its result directly, so it is called on a pool thread while this
    // thread waits in waitUntil and the client's work can go on.
    auto ask = [&] {
        auto f = QtConcurrent::run([&] { return defaultProvider()(media); });
        EXPECT_TRUE(waitUntil([&] { return f.isFinished(); }, 20000));
        return f;
    };
    try {
        // result() rethrows here what the provider threw on the pool thread. This step needs a
        // process in which QService::shared() has not been used yet, because that call makes the
        // client the default provider.
        ask().result();
        FAIL() << "a provider before the client exists";
    } catch (const OnlineError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("无法取得下载地址，请检查登录或网络。"));
    }
    await(QService::shared().authorize("a=1"));
    const DownloadRequest r = ask().result();
    EXPECT_EQ(r.url, QByteArray("https://cdn.quark.test/file/f9?sig=s3cret"));
    // The login held no "__puus" and the fake was not told to send one, so the cookie goes out as
    // it was given.
    EXPECT_EQ(r.headers.value(0), QByteArray("Cookie: a=1"));
}
