#pragma once
// Stand-in for the drive's login web page until app/QLogin.h lands: the same
// class name and interface, a blank page. Delete this file when the real one is
// merged (app/QuarkPanel.cpp includes whichever exists).
#include <QWidget>

class QLogin : public QWidget {
    Q_OBJECT
public:
    explicit QLogin(QWidget *parent = nullptr) : QWidget(parent) { setObjectName(QStringLiteral("QLogin")); }
    void reload() { ++reloads; }
    int reloads = 0;

signals:
    void failed(const QString &text);
};
