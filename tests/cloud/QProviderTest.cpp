/*
 * Checks which addresses usableDownload accepts, by a table of URLs, and what the default provider
 * does before and after setDefaultProvider.
 */
#include "cloud/QProvider.h"

#include "library/Catalog.h"

#include <gtest/gtest.h>

TEST(QProvider, DownloadAddressRule)
{
    struct Case {
        const char *url;
        bool usable;
    };
    // Accepted rows are https with the host quark.cn or a name ending in .quark.cn, in either
    // letter case and with a port allowed. A user part, an IP address or an escaped dot in the
    // host is refused.
    const Case cases[] = {
        {"https://dl-pc.quark.cn/file?x=1", true},
        {"https://DL.Quark.CN/file", true},
        {"https://quark.cn/file", true},
        {"https://a.b.quark.cn:8443/f", true},
        {"http://dl.quark.cn/file", false},
        {"ftp://dl.quark.cn/file", false},
        {"https://dl.quark.cn.evil.com/file", false},
        {"https://evilquark.cn/file", false},
        {"https://user:pw@dl.quark.cn/file", false},
        {"https://dl.quark.cn@evil.com/file", false},
        {"https://1.2.3.4/file", false},
        {"https://[::1]/file", false},
        {"https://dl%2equark.cn/file", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(usableDownload(c.url), c.usable) << c.url;
}

TEST(QProvider, TheDefaultFailsUntilTheDriveSetsOne)
{
    const QMedia m{QStringLiteral("f"), 10, QStringLiteral("n"), std::nullopt, QStringLiteral("p"), {}, {}};
    try {
        defaultProvider()(m);
        FAIL() << "no error";
    } catch (const OnlineError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("无法取得下载地址，请检查登录或网络。"));
    }
    // The order matters: the failing call has to come before a provider is set, and nothing here
    // puts the failing one back.
    setDefaultProvider([](const QMedia &media) {
        return DownloadRequest{"https://dl.quark.cn/" + media.fid.toUtf8(), {"Cookie: c"}};
    });
    EXPECT_EQ(defaultProvider()(m).url, QByteArray("https://dl.quark.cn/f"));
}
