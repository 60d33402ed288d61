#pragma once
// A share link of the cloud drive, taken from whatever the user pasted: a bare
// link or a whole share message with the pass code written after it.
#include <QString>

struct QLink {
    QString code;     // the path element after "/s/", case kept
    QString password; // the share's pass code; empty when none was given or found

    QLink() = default;
    // Finds the first share link of the drive's web site in `text`. A non-empty
    // `password` is taken as it is; otherwise the pass code written in the text
    // (after 提取码, 密码, ?pwd= ...) is used. Throws OnlineError without a link.
    QLink(const QString &text, const QString &password);

    static QLink of(QString code, QString password)
    {
        QLink l;
        l.code = std::move(code);
        l.password = std::move(password);
        return l;
    }

    friend bool operator==(const QLink &, const QLink &) = default;
};

size_t qHash(const QLink &l, size_t seed = 0);
