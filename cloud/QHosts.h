#pragma once
#include <QString>

// The drive's hosts are settings: the web site, the drive API, the download API,
// the parent domain that download addresses must lie under, and the second
// domain whose sub-domains the login page may visit (the drive's accounts sign
// in there). Tests replace them through the environment (only in test mode).
struct QHosts {
    QString web;      // pan.quark.cn
    QString api;      // drive-pc.quark.cn
    QString download; // drive-pc.quark.cn
    QString domain;   // quark.cn
    QString login;    // uc.cn

    static QHosts current();
};
