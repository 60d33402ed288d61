#include "app/DialogPicker.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QListView>
#include <QStandardPaths>
#include <QTreeView>

QVector<Url> DialogPicker::pick(const PickRequest &request)
{
    QFileDialog dialog(QApplication::activeWindow());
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
    if (dialog.exec() != QDialog::Accepted)
        return {};
    QVector<Url> out;
    for (const QString &file : dialog.selectedFiles()) {
        const QFileInfo info(file);
        out.append(Url::fromPath(info.absoluteFilePath(), info.isDir()));
    }
    return out;
}

std::optional<QString> DialogPicker::folder(const QString &start, const QString &prompt)
{
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(prompt);
    if (!start.isEmpty())
        dialog.setDirectory(start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    dialog.resize(dialog.sizeHint().expandedTo(QSize(760, 480)));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFileInfo(dialog.selectedFiles().first()).absoluteFilePath();
}
