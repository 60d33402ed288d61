#pragma once
// Open panels for the library: a QFileDialog, window-modal over the active window
// and opened with open(), so no event loop of its own runs while it shows. It is a
// child of that window: a sheet that goes away (a film handed over, a player
// starting) takes its panel along, and the choice is never delivered.
#include "library/Services.h"

#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

class DialogPicker final : public Picker {
public:
    void pick(const PickRequest &request, std::function<void(QVector<Url>)> done) override;
    // The panel now open (the latest one), for tests and screenshots.
    static QFileDialog *current();
    // What a panel opened now belongs to: the active window, or over the library
    // window its screen (the wall or the player's).
    static QWidget *owner();
    // One folder, the panel starting in `start` with the confirm button `prompt`,
    // opened like pick(); `done` is called once: with the folder, or with none when
    // the panel is cancelled or goes away with its owner.
    static void folder(const QString &start, const QString &prompt, std::function<void(std::optional<QString>)> done);
};
