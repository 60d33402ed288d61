/*
 * Extracts a share code and password from pasted text; a link to the configured web host is
 * required, and a password given separately wins over one in the text.
 */
#include "cloud/QLink.h"

#include "cloud/QHosts.h"
#include "library/Catalog.h"
#include "platform/Regex.h"

#include <QHash>

QLink::QLink(const QString &text, const QString &given)
{
    const QString host = QHosts::current().web;
    // The host is a setting, so the pattern is built per call; it is small.
    QString escaped = host;
    escaped.replace(u'.', QStringLiteral("\\."));
    // The code must be followed by a delimiter or the end, so one of 81 characters is refused, not
    // cut to 80.
    const Regex link(QStringLiteral("(?i)https://") + escaped
                     + QStringLiteral("/s/([a-z0-9_-]{4,80})(?=[#/?\\s\\])，。]|$)"));
    const RegexMatch m = link.match(text);
    if (!m)
        throw OnlineError(QStringLiteral("请粘贴 https://") + host + QStringLiteral("/s/ 开头的分享链接"));
    code = m.captured(1);
    if (!given.isEmpty()) {
        password = given;
        return;
    }
    static const Regex pass(QStringLiteral("(?i)(?:提取码|密码|[?&](?:pwd|passcode))\\s*[:：=]?\\s*([a-z0-9]{4,8})"));
    const RegexMatch p = pass.match(text);
    if (p)
        password = p.captured(1);
}

size_t qHash(const QLink &l, size_t seed)
{
    return qHashMulti(seed, l.code, l.password);
}
