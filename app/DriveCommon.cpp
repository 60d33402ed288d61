/*
 * Builds the drive screens' label and spinner under a given parent, and escapes titles for buttons
 * and menus.
 */
#include "app/DriveCommon.h"

#include "widgets/Style.h"

#include <QKeyEvent>
#include <QPainter>


QLabel *DriveUi::plain(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// "A&B" becomes "A&&B", which Qt shows as "A&B" instead of underlining B.
QString DriveUi::buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

Spinner *DriveUi::spinner(QWidget *parent)
{
    auto *s = new Spinner({.margin = 3, .stepMs = 50}, parent);
    s->setObjectName(QStringLiteral("spinner"));
    s->setAccessibleName(QStringLiteral("正在处理"));
    return s;
}
