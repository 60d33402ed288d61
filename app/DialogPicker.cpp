#include "app/DialogPicker.h"

#include "app/LibraryWindow.h"
#include "app/Wall.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QListView>
#include <QPointer>
#include <QStandardPaths>
#include <QTreeView>

namespace {
QPointer<QFileDialog> g_current;
}

QFileDialog *DialogPicker::current() { return g_current; }

QWidget *DialogPicker::owner()
{
    QWidget *window = QApplication::activeWindow();
    // A sheet over the active window blocks it: the request came from the sheet.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        if (!window || (modal->parentWidget() && modal->parentWidget()->window() == window))
            window = modal;
    }
    // Over the library window the panel belongs to the screen it was asked from:
    // the wall's go when a film starts, the player's when the film ends, and
    // their choice, made for a screen that is gone, never arrives.
    if (auto *library = qobject_cast<LibraryWindow *>(window)) {
        if (QWidget *screen = library->playerScreen())
            return screen;
        if (QWidget *wall = library->wall())
            return wall;
    }
    return window;
}

void DialogPicker::pick(const PickRequest &request, std::function<void(QVector<Url>)> done)
{
    auto *panel = new QFileDialog(owner());
    QFileDialog &dialog = *panel;
    dialog.setOption(QFileDialog::DontUseNativeDialog, request.folders && request.multiple);
    dialog.setWindowTitle(request.message.isEmpty() ? request.prompt : request.message);
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation));
    // Qt's own dialog opens small and cuts its date column short.
    dialog.resize(dialog.sizeHint().expandedTo(QSize(760, 480)));
    for (auto *tree : dialog.findChildren<QTreeView *>()) {
        QHeaderView *header = tree->header();
        if (header->count() < 2)
            continue;
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int i = 1; i < header->count(); ++i)
            header->setSectionResizeMode(i, QHeaderView::ResizeToContents);
    }
    if (!request.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (request.folders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        if (request.multiple) {
            // Qt's own dialog picks one folder; its views can take several.
            for (auto *view : dialog.findChildren<QAbstractItemView *>())
                if (qobject_cast<QListView *>(view) || qobject_cast<QTreeView *>(view))
                    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
    } else {
        dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!request.extensions.isEmpty()) {
            QStringList patterns;
            for (const QString &e : request.extensions)
                patterns << QStringLiteral("*.") + e << QStringLiteral("*.") + e.toUpper();
            dialog.setNameFilters({QStringLiteral("支持的文件 (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'),
                                   QStringLiteral("所有文件 (*)")});
        }
    }
    // The choice is read while the panel is whole (its accept), never from a
    // panel being destroyed with its window.
    QObject::connect(panel, &QDialog::accepted, panel, [panel, done = std::move(done)] {
        QVector<Url> out;
        for (const QString &file : panel->selectedFiles()) {
            const QFileInfo info(file);
            out.append(Url::fromPath(info.absoluteFilePath(), info.isDir()));
        }
        if (!out.isEmpty())
            done(std::move(out));
    });
    QObject::connect(panel, &QDialog::finished, panel, &QObject::deleteLater);
    g_current = panel;
    panel->setWindowModality(Qt::WindowModal);
    panel->open();
}

void DialogPicker::folder(const QString &start, const QString &prompt, std::function<void(std::optional<QString>)> done)
{
    auto *panel = new QFileDialog(owner());
    panel->setWindowTitle(prompt);
    // A folder that does not exist would open the panel in the working folder.
    panel->setDirectory(!start.isEmpty() && QFileInfo(start).isDir() ? start : QDir::homePath());
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setLabelText(QFileDialog::Accept, prompt);
    panel->resize(panel->sizeHint().expandedTo(QSize(760, 480)));
    // Whoever waits for the answer gets exactly one: the folder on accept, none
    // when the panel closes otherwise or is destroyed with its owner.
    auto answer = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    const auto reply = [answer](std::optional<QString> folder) {
        if (auto f = std::exchange(*answer, nullptr))
            f(std::move(folder));
    };
    QObject::connect(panel, &QDialog::finished, panel, [panel, reply](int result) {
        const QStringList files = panel->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            reply(QFileInfo(files.first()).absoluteFilePath());
        else
            reply(std::nullopt);
        panel->deleteLater();
    });
    QObject::connect(panel, &QObject::destroyed, [reply] { reply(std::nullopt); });
    g_current = panel;
    panel->setWindowModality(Qt::WindowModal);
    panel->open();
}
