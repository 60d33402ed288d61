#pragma once
// Open panels for the library: QFileDialog, modal over the active window.
#include "library/Services.h"

class DialogPicker final : public Picker {
public:
    QVector<Url> pick(const PickRequest &request) override;
};
