#pragma once
// The three import commands (local films, an auto-scanned folder, a series
// folder), as menu actions, and the sidebar's and empty library's menu button
// "导入影片" that offers them without shortcuts.
#include <QList>
#include <QToolButton>

class Library;
class QAction;
class QObject;

// "导入本地影片…", "导入影片文件夹（自动扫描）…", "导入剧集文件夹…", in this order;
// with Ctrl+I and Ctrl+Shift+O on the first two when `shortcuts`.
QList<QAction *> ImportActions(Library &library, bool shortcuts, QObject *parent);

class ImportMenu final : public QToolButton {
    Q_OBJECT
public:
    explicit ImportMenu(Library &library, QWidget *parent = nullptr);
};
