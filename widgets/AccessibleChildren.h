#pragma once
// A painted widget's accessible tree: the widget as a list, the items it
// draws (cards, rows, a row's controls) as children made when a reader first
// asks and kept by key, so a reader sees one object per item however often it
// asks. Qt's registry owns them; forget() or the owner's end unregisters them.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <QWindow>

template <typename Key> class AccessibleChildren {
public:
    AccessibleChildren() = default;
    AccessibleChildren(const AccessibleChildren &) = delete;
    AccessibleChildren &operator=(const AccessibleChildren &) = delete;
    ~AccessibleChildren() { forget(); }

    // The child under `key`, made by `make()` when there is none yet.
    template <typename Make> QAccessibleInterface *get(const Key &key, Make &&make)
    {
        const auto it = ids_.constFind(key);
        if (it != ids_.cend())
            if (QAccessibleInterface *known = QAccessible::accessibleInterface(*it))
                return known;
        QAccessibleInterface *made = make();
        ids_.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    void forget()
    {
        for (QAccessible::Id id : std::as_const(ids_))
            QAccessible::deleteAccessibleInterface(id);
        ids_.clear();
    }

private:
    QHash<Key, QAccessible::Id> ids_;
};

// One thing a painted widget draws (a card, a row, a row's control) as an
// accessible object: no QObject of its own, the widget's window, the widget as
// its parent, a text no reader sets, and no children unless it overrides
// child(), childCount(), indexOfChild() and childAt(). The widget is held
// weakly, so an item a reader still holds turns invalid, never dangles.
template <typename Owner> class AccessibleItem : public QAccessibleInterface {
public:
    explicit AccessibleItem(Owner *owner) : owner_(owner) {}
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return owner_ ? owner_->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(owner_.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override {}

protected:
    Owner *owner() const { return owner_.data(); }
    // A rectangle in `widget`'s coordinates (the owner's or its viewport's), on screen.
    static QRect onScreen(const QWidget *widget, const QRect &r) { return QRect(widget->mapToGlobal(r.topLeft()), r.size()); }

private:
    QPointer<Owner> owner_;
};

// A painted widget as an accessible list of the items it draws, each made when
// a reader first asks and kept by `Key`.
template <typename Widget, typename Key> class AccessibleList : public QAccessibleWidget {
public:
    explicit AccessibleList(Widget *owner) : QAccessibleWidget(owner, QAccessible::List) {}
    // The widget shows other items: the ones made for the last go.
    void forget() { items_.forget(); }

protected:
    Widget *owner() const { return static_cast<Widget *>(widget()); }
    mutable AccessibleChildren<Key> items_;
};

// For QAccessible::installFactory: `Interface` for every widget of the class
// `Widget` (a QObject class of its own, so its name tells it).
template <typename Widget, typename Interface>
QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && className == QLatin1String(Widget::staticMetaObject.className()))
        return new Interface(static_cast<Widget *>(object));
    return nullptr;
}
