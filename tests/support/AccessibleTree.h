#pragma once
// What a screen reader finds under a widget: the accessibility tree walked
// through QAccessibleInterface (not the widget tree), with each node's role,
// name and states, and the nodes a person would reach or meet without being
// told what they are.
#include <QAccessible>
#include <QMetaEnum>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include <functional>
#include <string>

struct AccessibleNode {
    QAccessibleInterface *iface = nullptr;
    QString path; // roles and object names from the root, for messages
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QAccessible::State state;
    int children = 0;
};

inline QString accessibleRoleName(QAccessible::Role role)
{
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    const char *key = roles.valueToKey(role);
    return key ? QString::fromLatin1(key) : QString::number(role);
}

// Every node of the tree under `root`, depth first, in the order of the tree.
// Hidden nodes and what lies under them are left out unless `hidden` is true.
inline QVector<AccessibleNode> accessibleNodes(QObject *root, bool hidden = false)
{
    QVector<AccessibleNode> out;
    std::function<void(QAccessibleInterface *, const QString &, int)> walk = [&](QAccessibleInterface *iface,
                                                                                 const QString &above, int depth) {
        if (!iface || !iface->isValid() || depth > 64)
            return;
        AccessibleNode node;
        node.iface = iface;
        node.role = iface->role();
        node.name = iface->text(QAccessible::Name);
        node.state = iface->state();
        node.children = iface->childCount();
        QString here = accessibleRoleName(node.role);
        if (QObject *o = iface->object(); o && !o->objectName().isEmpty())
            here += QLatin1Char('#') + o->objectName();
        if (!node.name.isEmpty())
            here += QStringLiteral("「") + node.name + QStringLiteral("」");
        node.path = above.isEmpty() ? here : above + QStringLiteral(" > ") + here;
        if (node.state.invisible && !hidden)
            return;
        out.append(node);
        for (int i = 0; i < node.children; ++i)
            walk(iface->child(i), node.path, depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(root), QString(), 0);
    return out;
}

// The shown nodes that say nothing about themselves: a node without a name that
// takes the keyboard focus, or that is a leaf (an image, a divider, a button):
// containers are told by what they hold.
inline QStringList unnamedNodes(QObject *root)
{
    QStringList out;
    for (const AccessibleNode &n : accessibleNodes(root))
        if (n.name.trimmed().isEmpty() && (n.state.focusable || n.children == 0))
            out << n.path;
    return out;
}

// The same, one node a line, for a test's message.
inline std::string unnamedReport(QObject *root) { return unnamedNodes(root).join(QLatin1Char('\n')).toStdString(); }

// The node of a widget.
inline QAccessibleInterface *accessibleOf(QWidget *w) { return QAccessible::queryAccessibleInterface(w); }
