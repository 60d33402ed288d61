/*
 * Compares names, or builds sort keys for them, through one collator per thread that is configured
 * on first use, so both routes share the same settings and agree on the order.
 */
#include "platform/NaturalOrder.h"

#include <QCollator>
#include <QLocale>

namespace {

// A collator keeps per-comparison state, so each thread has its own.
QCollator &collator()
{
    thread_local QCollator c = [] {
        QCollator made(QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China));
        made.setNumericMode(true);
        made.setCaseSensitivity(Qt::CaseInsensitive);
        // Otherwise names that differ only in punctuation would compare equal.
        made.setIgnorePunctuation(false);
        return made;
    }();
    return c;
}

} // namespace

int naturalCompare(const QString &a, const QString &b)
{
    return collator().compare(a, b);
}

QCollatorSortKey naturalSortKey(const QString &text)
{
    return collator().sortKey(text);
}
