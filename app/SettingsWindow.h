#pragma once
// The settings window: two tabs (playback and online services; media sources),
// fixed at 520 × 500, titled after the tab that shows.
#include <QWidget>

class Library;
class QTabWidget;

class SettingsWindow final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(Library &library, QWidget *parent = nullptr);
    QTabWidget *tabs() const { return tabs_; }

private:
    QTabWidget *tabs_ = nullptr;
};
