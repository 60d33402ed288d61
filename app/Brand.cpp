/*
 * Returns a reference to one static string, so callers may keep the reference.
 */
#include "app/Brand.h"

#include "platform/Resources.h"

const QString &Brand::name()
{
    static const QString value = [] {
        const QString named = appInfo().displayName;
        return named.isEmpty() ? QStringLiteral("Pellu 晴屿") : named;
    }();
    return value;
}
