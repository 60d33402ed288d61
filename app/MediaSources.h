#pragma once
// The settings window's "媒体来源" tab: the auto-scanned folders with their
// scanning and offline marks, adding, rescanning, showing a folder's films,
// revealing it in the file manager and removing it after a confirmation.
#include "platform/Url.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class Library;
#include <QMessageBox>
#include <QPushButton>
class QStackedWidget;
class QVBoxLayout;

class MediaSourceRow;

class MediaSources final : public QWidget {
    Q_OBJECT
public:
    explicit MediaSources(Library &library, QWidget *parent = nullptr);
    ~MediaSources() override;

    // How a folder is shown in the file manager (Desktop::reveal unless replaced).
    void setRevealer(std::function<void(const Url &root)> reveal) { reveal_ = std::move(reveal); }

    // The folder whose removal is being confirmed, and its alert.
    const std::optional<Url> &removing() const { return removing_; }
    QMessageBox *removalAlert() const { return alert_; }

    void confirmRemoval(const Url &root);
    void reveal(const Url &root);
    void view(const Url &root);

private:
    void rebuild();
    void refresh();

    Library &l_;
    std::function<void(const Url &)> reveal_;
    std::optional<Url> removing_;
    QPointer<QMessageBox> alert_;
    QPointer<QPushButton> remove_;

    QStackedWidget *body_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *rows_ = nullptr;
    QVector<Url> shown_;
    QHash<Url, MediaSourceRow *> byUrl_;
};
