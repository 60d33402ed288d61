#pragma once
// Open panels for the library: QFileDialog, modal over the active window.
#include "library/Services.h"

#include <optional>

class DialogPicker final : public Picker {
public:
    QVector<Url> pick(const PickRequest &request) override;
    // One folder, the panel starting in `start` with the confirm button `prompt`;
    // none when cancelled.
    static std::optional<QString> folder(const QString &start, const QString &prompt);
};
