#include "app/ImportActions.h"

#include "widgets/Style.h"
#include "library/Library.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

QList<QAction *> ImportActions(Library &library, bool shortcuts, QObject *parent)
{
    Library *lib = &library;
    auto *films = new QAction(Style::symbol(QStringLiteral("film")), QStringLiteral("导入本地影片…"), parent);
    // The library is the context object, so the connection ends when it is destroyed and the
    // captured pointer is not used afterwards.
    QObject::connect(films, &QAction::triggered, lib, [lib] { lib->select(false, true); });
    auto *folder = new QAction(Style::symbol(QStringLiteral("folder.badge.plus")),
                               QStringLiteral("导入影片文件夹（自动扫描）…"), parent);
    QObject::connect(folder, &QAction::triggered, lib, [lib] { lib->select(true, false); });
    auto *series = new QAction(Style::symbol(QStringLiteral("rectangle.stack")), QStringLiteral("导入剧集文件夹…"), parent);
    QObject::connect(series, &QAction::triggered, lib, [lib] { lib->selectSeries(); });
    if (shortcuts) {
        films->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
        folder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    }
    return {films, folder, series};
}

ImportMenu::ImportMenu(Library &library, QWidget *parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("ImportMenu"));
    setText(QStringLiteral("导入影片"));
    setAccessibleName(text());
    setIcon(Style::symbol(QStringLiteral("film")));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    auto *menu = new QMenu(this);
    menu->addActions(ImportActions(library, false, menu));
    setMenu(menu);
    // The open menu holds the pointer, and the import it starts opens a modal
    // panel: the window never hears the pointer leave this button, which would
    // stay drawn raised after the panel closes, wherever the pointer then is.
    // Whether the pointer is on the button is decided afresh as the menu goes.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        if (underMouse() && !rect().contains(mapFromGlobal(QCursor::pos()))) {
            setAttribute(Qt::WA_UnderMouse, false);
            update();
        }
    });
}
