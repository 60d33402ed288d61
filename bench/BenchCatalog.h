#pragma once
// The loopback catalog a benchmark's automatic matching talks to: it knows none
// of the generated films and answers after a network's delay, so figures never
// depend on whether the public service can be reached, and nothing is sent there.
#include "fakes/FakeCatalogServer.h"
#include "platform/Http.h"

#include <QFile>

// Routes this process to `catalog` and hands the route to the child processes it
// starts (they read it from the environment in test mode).
inline void benchEmptyCatalog(FakeCatalogServer &catalog, int latencyMs)
{
    catalog.route();
    catalog.setLatency(latencyMs);
    catalog.setFallback([](const std::string &, const std::string &target) -> std::optional<FakeReply> {
        if (target.rfind("/catalog/", 0) == 0)
            return jsonReply(R"({"metas":[]})");
        return std::nullopt; // not found
    });
    const Http::TestRoute route = Http::testRoute();
    qputenv("TARV_TEST_CA", QFile::encodeName(route.caFile));
    qputenv("TARV_TEST_CONNECT_TO", route.connectTo.join(QLatin1Char(',')).toUtf8());
    qputenv("TARV_TEST_CATALOG_HOST", FakeHosts::catalog().toUtf8());
    qputenv("TARV_TEST_SUBTITLE_HOST", FakeHosts::subtitles().toUtf8());
    qputenv("TARV_TEST_CATALOG_DOMAIN", FakeHosts::domain().toUtf8());
    qputenv("TARV_TEST_POSTER_HOST", FakeHosts::posters().toUtf8());
    qputenv("TARV_TEST_SUGGESTION_HOST", FakeHosts::suggestions().toUtf8());
}
