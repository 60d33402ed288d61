#pragma once
// The login page's website data and its web engine, one of each per process.
// `install()` puts the real store behind `QBrowser::store()` at start-up: it reads
// the cookie mirror and nothing else. The engine module is loaded, and its profile
// made, only when a login page first needs them.
#include "app/LoginEngine.h"
#include "cloud/QWebData.h"

#include <QString>

#include <memory>
#include <optional>

namespace LoginWeb {

// Idempotent. The folders lie in the data folder's "WebData".
void install();
std::shared_ptr<QWebData> data();

// Why no page can be shown here, in words for the user; empty when one can.
QString unavailable();
// The engine, loading its module on first use; null when it cannot run.
LoginEngine::Engine *engine();

// A view on the profile; null when the engine cannot run.
std::unique_ptr<LoginEngine::View> makeView(LoginEngine::Events events);

// Deletes every page and then the profile. The program calls it after its windows
// are gone and before the application object ends.
void shutdown();

// Test mode only: where the module is, and the fingerprint of the one test
// server certificate to accept.
void setModuleForTesting(const QString &path);
void setPinForTesting(const QByteArray &sha256);
// Test mode only: the engine counts as unable to run for this reason ("" for
// none, where a page is wanted but no engine is loaded); none restores the real
// answer.
void setUnavailableForTesting(std::optional<QString> why);

} // namespace LoginWeb
