/*
 * Supplies the service host names, lower-cased, and decides which hosts a request may reach.
 */
#include "online/OnlineHosts.h"

#include "platform/Http.h"

OnlineHosts OnlineHosts::current()
{
    // The values fill the struct by position, so their order must follow its members.
    return {
        Http::hostSetting("TARV_TEST_CATALOG_HOST", QStringLiteral("v3-cinemeta.strem.io")).toLower(),
        Http::hostSetting("TARV_TEST_SUBTITLE_HOST", QStringLiteral("opensubtitles-v3.strem.io")).toLower(),
        Http::hostSetting("TARV_TEST_CATALOG_DOMAIN", QStringLiteral("strem.io")).toLower(),
        Http::hostSetting("TARV_TEST_POSTER_HOST", QStringLiteral("images.metahub.space")).toLower(),
        Http::hostSetting("TARV_TEST_SUGGESTION_HOST", QStringLiteral("v3.sg.media-imdb.com")).toLower(),
    };
}

bool OnlineHosts::allows(const QString &host) const
{
    const QString h = host.toLower();
    if (h.isEmpty())
        return false;
    // An empty domain skips this rule, leaving just the two exact hosts below.
    if (!domain.isEmpty() && h != domain.toLower() && Http::hostUnder(h, domain))
        return true;
    return h == posters.toLower() || h == suggestions.toLower();
}
