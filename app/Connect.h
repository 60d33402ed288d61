#pragma once
// The connections page: the two entries of the cloud drive, and a small form that
// takes the address of a network share (handed to the desktop, which mounts it
// and asks for credentials) or of a direct video link (played at once).
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include <functional>

class Library;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

// One kind of address: its name in the picker, the scheme put in front of an
// address without one, and the schemes the final URL may have.
struct ConnectKind {
    QString name;
    QString scheme;
    QStringList accepted;
};
const QVector<ConnectKind> &connectKinds();

// What the form does with an address (the address exactly as typed).
struct ConnectPlan {
    enum class Action { drive, play, mount, fail };
    Action action = Action::fail;
    QString url; // drive: the address; play: the link; mount: the URL for the desktop
};
ConnectPlan planConnect(const QString &kind, const QString &address);

class Connect final : public QWidget {
    Q_OBJECT
public:
    explicit Connect(Library &library, QWidget *parent = nullptr);

    // How a URL reaches the desktop's handler for its scheme (Desktop::openUrl
    // unless replaced): the future says false when there is none or it could not
    // start. The form does not wait for it; it shows the answer when it comes, if
    // the form still holds the address it was for.
    void setOpener(std::function<QFuture<bool>(const QString &)> openUrl) { openUrl_ = std::move(openUrl); }

    const QString &kind() const { return kind_; }
    void setKind(const QString &kind);
    const QString &address() const { return address_; }
    void setAddress(const QString &address);
    const QString &error() const { return error_; }

    // Checks the address and acts on it.
    void connect();

private:
    QWidget *source(const QString &icon, const QString &title, const QString &detail, std::function<void()> action);
    void refresh();
    void setError(const QString &error);

    Library &l_;
    std::function<QFuture<bool>(const QString &)> openUrl_;
    // Counts changes of the form: an answer for an older state is dropped.
    quint64 state_ = 0;
    QString kind_ = QStringLiteral("SMB");
    QString address_;
    QString error_;

    QButtonGroup *kinds_ = nullptr;
    QLineEdit *field_ = nullptr;
    QLabel *errorLabel_ = nullptr;
    QLabel *footer_ = nullptr;
    QPushButton *mounted_ = nullptr;
    QPushButton *main_ = nullptr;
};
