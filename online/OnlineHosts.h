#pragma once
#include <QString>

// The hosts of the catalog services are settings: the catalog and the subtitle
// add-on (both under one shared domain, which itself is never a valid host), the
// title-suggestion service and the poster images. Test mode alone lets the
// environment replace them; tests may also build an Online with hosts of their own.
struct OnlineHosts {
    QString catalog;     // v3-cinemeta.strem.io
    QString subtitles;   // opensubtitles-v3.strem.io
    QString domain;      // strem.io
    QString posters;     // images.metahub.space
    QString suggestions; // v3.sg.media-imdb.com

    // The defaults, or in test mode TARV_TEST_CATALOG_HOST, TARV_TEST_SUBTITLE_HOST,
    // TARV_TEST_CATALOG_DOMAIN, TARV_TEST_POSTER_HOST, TARV_TEST_SUGGESTION_HOST.
    static OnlineHosts current();

    // Whether a request may go to `host` (lower case): a name under the shared
    // domain (not the domain itself), the poster host or the suggestion host.
    bool allows(const QString &host) const;
};
