#pragma once
// The accessible children of a painted widget (cards, rows, a row's controls),
// made when a reader first asks and kept by key, so a reader sees one object
// per item however often it asks. Qt's registry owns them; forget() or the
// owner's end unregisters them.
#include <QAccessible>
#include <QHash>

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

// For QAccessible::installFactory: `Interface` for every widget of the class
// `Widget` (a QObject class of its own, so its name tells it).
template <typename Widget, typename Interface>
QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && className == QLatin1String(Widget::staticMetaObject.className()))
        return new Interface(static_cast<Widget *>(object));
    return nullptr;
}
