/*
 * Builds the host set anew on each call, pairing each field with its environment name and built-in
 * host; the entries are positional, so they must follow the field order of QHosts.
 */
#include "cloud/QHosts.h"

#include "platform/Http.h"

QHosts QHosts::current()
{
    return {
        Http::hostSetting("TARV_TEST_QUARK_WEB", QStringLiteral("pan.quark.cn")),
        Http::hostSetting("TARV_TEST_QUARK_API", QStringLiteral("drive-pc.quark.cn")),
        Http::hostSetting("TARV_TEST_QUARK_DOWNLOAD", QStringLiteral("drive-pc.quark.cn")),
        Http::hostSetting("TARV_TEST_QUARK_DOMAIN", QStringLiteral("quark.cn")),
        Http::hostSetting("TARV_TEST_QUARK_LOGIN", QStringLiteral("uc.cn")),
    };
}
