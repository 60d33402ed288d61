#pragma once
// The application: the library window over the shared library, the reactions to
// activation, files handed over by the desktop, and quitting (the window's close,
// Ctrl+Q, SIGTERM, SIGINT), which always stops playback with its position kept.
#include "platform/Url.h"

#include <QObject>
#include <QVector>

#include <optional>

class Library;
class LibraryWindow;
#include "app/Welcome.h"


class Tarv final : public QObject {
    Q_OBJECT
public:
    explicit Tarv(Library &library, QObject *parent = nullptr);
    ~Tarv() override;

    LibraryWindow &window() const { return *window_; }

    // Shows the library window: activates it, refreshes the media sources (at most
    // every 15 s) and starts the update controller; a key kept from the splash
    // follows once the window is active.
    void show(const std::optional<KeptKey> &key = std::nullopt);
    // Files and URLs from the desktop (arguments, a second start): to the library, unchanged.
    void open(const QVector<Url> &urls);
    // Stops playback (position kept, not watched) and ends the event loop.
    void quit();
    bool quitting() const { return quitting_; }

private:
    Library &lib_;
    LibraryWindow *window_ = nullptr;
    bool shown_ = false;
    bool quitting_ = false;
};
