#include "app/Connect.h"

#include "app/Desktop.h"
#include "widgets/Style.h"
#include "library/Library.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

// The order here is the order of the picker's buttons. The table is built once and never changes,
// which is what lets findKind() hand out pointers into it.
const QVector<ConnectKind> &connectKinds()
{
    static const QVector<ConnectKind> kinds{
        {QStringLiteral("SMB"), QStringLiteral("smb"), {QStringLiteral("smb")}},
        {QStringLiteral("NFS"), QStringLiteral("nfs"), {QStringLiteral("nfs")}},
        {QStringLiteral("FTP"), QStringLiteral("ftp"), {QStringLiteral("ftp")}},
        {QStringLiteral("WebDAV"), QStringLiteral("https"), {QStringLiteral("https")}},
        {QStringLiteral("视频网址"), QStringLiteral("https"),
         {QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("ftp")}},
    };
    return kinds;
}

namespace {

const ConnectKind *findKind(const QString &name)
{
    for (const ConnectKind &k : connectKinds())
        if (k.name == name)
            return &k;
    return nullptr;
}

// The scheme exactly as written (case kept), empty when the text has none.
QString writtenScheme(const QString &text)
{
    const int colon = text.indexOf(u':');
    if (colon <= 0 || !text.at(0).isLetter() || text.at(0).unicode() > 0x7f)
        return {};
    for (int i = 1; i < colon; ++i) {
        const QChar c = text.at(i);
        // isLetterOrNumber() also accepts letters of other scripts, hence the separate ASCII test.
        const bool ok = c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
        if (!ok)
            return {};
    }
    return text.left(colon);
}

// The authority of "scheme://authority/...", or none without "//".
std::optional<QString> authority(const QString &text, const QString &scheme)
{
    const int start = scheme.size() + 1;
    if (text.mid(start, 2) != u"//")
        return std::nullopt;
    int end = start + 2;
    while (end < text.size() && text.at(end) != u'/' && text.at(end) != u'?' && text.at(end) != u'#')
        ++end;
    return text.mid(start + 2, end - start - 2);
}

// A host of at least one character and, when a port is given, a port of digits.
bool soundHost(const QString &hostAndPort)
{
    QString host = hostAndPort, port;
    // An IPv6 address has colons of its own, so the closing bracket, not a colon, ends the host:
    // "[::1]:445" splits into "[::1]" and "445".
    if (host.startsWith(u'[')) {
        const int close = host.indexOf(u']');
        if (close < 0)
            return false;
        port = host.mid(close + 1);
        host = host.left(close + 1);
        if (!port.isEmpty() && !port.startsWith(u':'))
            return false;
        port = port.mid(1);
    } else {
        const int colon = host.lastIndexOf(u':');
        if (colon >= 0) {
            port = host.mid(colon + 1);
            host.truncate(colon);
        }
    }
    // An empty port passes, so "nas:" counts as "nas"; ":445" fails below because its host is
    // empty.
    for (QChar c : port)
        if (c < u'0' || c > u'9')
            return false;
    return !host.isEmpty();
}

} // namespace

// Works by elimination: the plan starts as fail, and each early return before the last step leaves
// it so, except the one for a share link.
ConnectPlan planConnect(const QString &kindName, const QString &address)
{
    ConnectPlan plan;
    // Tested before the kind, so a share link is recognised whichever button is selected.
    if (address.contains(shareLinkHost() + QStringLiteral("/s/"))) {
        plan.action = ConnectPlan::Action::drive;
        plan.url = address;
        return plan;
    }
    const ConnectKind *kind = findKind(kindName);
    if (!kind)
        return plan;
    const QString text = address.contains(QStringLiteral("://")) ? address : kind->scheme + QStringLiteral("://") + address;
    const std::optional<Url> url = Url::parse(text);
    if (!url)
        return plan;
    // Taken from the text and not from the parsed URL, so the case counts: "SMB" is not in the
    // accepted list, which holds lower-case names.
    const QString scheme = writtenScheme(text);
    const std::optional<QString> auth = scheme.isEmpty() ? std::nullopt : authority(text, scheme);
    // Refuses a user name or password in front of the host. Only the authority is searched, so an
    // "@" in the path is allowed.
    if (!auth || auth->contains(u'@') || !soundHost(*auth))
        return plan;
    if (!kind->accepted.contains(scheme))
        return plan;
    if (kind->name == u"视频网址") {
        plan.action = ConnectPlan::Action::play;
        plan.url = text;
    } else {
        // For WebDAV the scheme is cut off at its length, 5 for "https", so the rest from the
        // colon on stays as typed.
        plan.action = ConnectPlan::Action::mount;
        // The file manager mounts WebDAV over TLS under its own scheme.
        plan.url = kind->name == u"WebDAV" ? QStringLiteral("davs") + text.mid(scheme.size()) : text;
    }
    return plan;
}

namespace {

QLabel *label(const QString &text, Style::Text style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Style::font(style));
    return l;
}

// A grouped-form section: a header, a rounded box holding the rows, a footer.
QFrame *box(QWidget *parent)
{
    auto *f = new QFrame(parent);
    f->setObjectName(QStringLiteral("formBox"));
    // The selector names this one object, so the border and background do not spread to the
    // widgets inside the box.
    f->setStyleSheet(QStringLiteral("QFrame#formBox { background: palette(base); border: 1px solid palette(midlight);"
                                    " border-radius: 8px; }"));
    return f;
}

} // namespace

// Builds the page top to bottom and calls refresh() last, because refresh() uses the field, both
// buttons, the footer and the error label, and none of them may be null.
Connect::Connect(Library &library, QWidget *parent) : QWidget(parent), l_(library), openUrl_(&Desktop::openUrl)
{
    setObjectName(QStringLiteral("connect"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(28, 24, 28, 24);
    v->setSpacing(6);

    // The cloud drive.
    v->addWidget(label(QStringLiteral("夸克网盘"), Style::Text::headline, page));
    QFrame *drive = box(page);
    auto *dv = new QVBoxLayout(drive);
    dv->setContentsMargins(10, 4, 10, 4);
    dv->setSpacing(0);
    dv->addWidget(source(QStringLiteral("icloud"), QStringLiteral("我的网盘"), QStringLiteral("浏览文件夹，导入影片或剧集"),
                         [this] {
                             if (l_.services().drive)
                                 l_.services().drive->open(std::nullopt);
                         }));
    auto *line = new QFrame(drive);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(midlight); margin-left: 50px;"));
    dv->addWidget(line);
    // The drive page on its share-link tab with empty fields.
    dv->addWidget(source(QStringLiteral("link"), QStringLiteral("分享链接"), QStringLiteral("粘贴分享链接，播放时自动转存"),
                         [this] {
                             if (l_.services().drive)
                                 l_.services().drive->openShare();
                         }));
    v->addWidget(drive);
    v->addSpacing(18);

    // Network shares and links.
    v->addWidget(label(QStringLiteral("网络共享与网址"), Style::Text::headline, page));
    QFrame *form = box(page);
    auto *fv = new QVBoxLayout(form);
    fv->setContentsMargins(12, 10, 12, 10);
    fv->setSpacing(8);

    auto *picker = new QWidget(form);
    picker->setAccessibleName(QStringLiteral("协议"));
    auto *ph = new QHBoxLayout(picker);
    ph->setContentsMargins(0, 0, 0, 0);
    ph->setSpacing(0);
    kinds_ = new QButtonGroup(this);
    kinds_->setExclusive(true);
    for (const ConnectKind &k : connectKinds()) {
        auto *b = new QToolButton(picker);
        b->setText(k.name);
        b->setAccessibleName(k.name);
        b->setCheckable(true);
        b->setChecked(k.name == kind_);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        kinds_->addButton(b);
        ph->addWidget(b);
    }
    // The button's text doubles as the kind's key. buttonClicked comes from clicks and not from
    // setChecked(), so setKind() can set the buttons without calling itself again.
    QObject::connect(kinds_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *b) { setKind(b->text()); });
    fv->addWidget(picker);

    auto *fieldRow = new QHBoxLayout;
    fieldRow->addWidget(label(QStringLiteral("地址"), Style::Text::body, form));
    field_ = new QLineEdit(form);
    field_->setAccessibleName(QStringLiteral("地址"));
    fieldRow->addWidget(field_, 1);
    fv->addLayout(fieldRow);
    // textEdited reports typing only. setText() and clear() do not raise it, so setKind() and
    // setAddress() update address_ and state_ themselves.
    QObject::connect(field_, &QLineEdit::textEdited, this, [this](const QString &t) {
        ++state_;
        address_ = t;
        refresh();
    });
    // Return works even while the main button is disabled; an empty address then has an empty host
    // and ends in the error text.
    QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { connect(); });

    errorLabel_ = label(QString(), Style::Text::body, form);
    errorLabel_->setObjectName(QStringLiteral("connectError"));
    errorLabel_->setWordWrap(true);
    QPalette red = errorLabel_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    errorLabel_->setPalette(red);
    fv->addWidget(errorLabel_);

    auto *buttons = new QHBoxLayout;
    mounted_ = new QPushButton(QStringLiteral("选择已挂载目录…"), form);
    mounted_->setAutoDefault(false);
    QObject::connect(mounted_, &QPushButton::clicked, this, [this] { l_.select(true, false); });
    buttons->addWidget(mounted_);
    buttons->addStretch(1);
    main_ = new QPushButton(form);
    main_->setObjectName(QStringLiteral("connectMain"));
    main_->setAutoDefault(false);
    main_->setDefault(true);
    QObject::connect(main_, &QPushButton::clicked, this, [this] { connect(); });
    buttons->addWidget(main_);
    fv->addLayout(buttons);
    v->addWidget(form);

    footer_ = label(QString(), Style::Text::callout, page);
    footer_->setWordWrap(true);
    Style::makeSecondary(footer_);
    v->addWidget(footer_);
    v->addStretch(1);

    refresh();
}

// Returns a button without a parent; the caller's layout adopts it.
QWidget *Connect::source(const QString &icon, const QString &title, const QString &detail, std::function<void()> action)
{
    auto *b = new QPushButton;
    b->setFlat(true);
    b->setAccessibleName(title);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; }"));
    auto *h = new QHBoxLayout(b);
    h->setContentsMargins(4, 6, 4, 6);
    h->setSpacing(12);
    auto *image = new QLabel(b);
    // The symbol's shape in the accent colour.
    QPixmap pm = Style::symbol(icon).pixmap(QSize(22, 22), devicePixelRatioF());
    {
        // SourceIn keeps the symbol's transparency and replaces its colour. The inner block ends
        // the painter before the pixmap is handed on.
        QPainter p(&pm);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pm.rect(), palette().color(QPalette::Highlight));
    }
    image->setPixmap(pm);
    image->setFixedWidth(34);
    image->setAlignment(Qt::AlignCenter);
    h->addWidget(image);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(label(title, Style::Text::headline, b));
    QLabel *d = label(detail, Style::Text::callout, b);
    Style::makeSecondary(d);
    texts->addWidget(d);
    h->addLayout(texts, 1);
    auto *chevron = new QLabel(b);
    chevron->setPixmap(Style::symbol(QStringLiteral("chevron.right")).pixmap(14, 14, QIcon::Disabled));
    h->addWidget(chevron);
    for (QLabel *l : b->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button computes its size from its own text and icon, both empty here, so the height
    // has to come from the layout.
    b->setMinimumHeight(h->sizeHint().height());
    QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    return b;
}

// Choosing the current kind again returns early and keeps the address and any error.
void Connect::setKind(const QString &kind)
{
    if (kind == kind_)
        return;
    ++state_;
    kind_ = kind;
    // A new kind starts over: first the error, then the address.
    setError(QString());
    address_.clear();
    field_->clear();
    for (QAbstractButton *b : kinds_->buttons())
        b->setChecked(b->text() == kind_);
    refresh();
}

void Connect::setAddress(const QString &address)
{
    // Setting the same address again must not outdate a pending answer, so only a real change
    // counts.
    if (address != address_)
        ++state_;
    address_ = address;
    // Skipped when equal, since setText() would move the cursor to the end.
    if (field_->text() != address)
        field_->setText(address);
    refresh();
}

void Connect::setError(const QString &error)
{
    error_ = error;
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
}

void Connect::refresh()
{
    const bool link = kind_ == u"视频网址";
    const ConnectKind *k = findKind(kind_);
    field_->setPlaceholderText((k ? k->scheme : QString()) + QStringLiteral("://nas.local/Movies"));
    mounted_->setVisible(!link);
    main_->setText(link ? QStringLiteral("播放") : QStringLiteral("连接"));
    main_->setEnabled(!address_.isEmpty());
    footer_->setText(link ? QStringLiteral("支持 HTTP、HTTPS 和 FTP 视频直链。请勿在地址里填写密码。")
                          : QStringLiteral("连接后点「选择已挂载目录」加入片库。请在系统对话框中输入凭据。"));
    errorLabel_->setVisible(!error_.isEmpty());
}

void Connect::connect()
{
    const ConnectPlan plan = planConnect(kind_, address_);
    switch (plan.action) {
    case ConnectPlan::Action::drive:
        if (l_.services().drive)
            l_.services().drive->open(plan.url);
        return;
    case ConnectPlan::Action::play:
        // Dereferenced without a test: planConnect() returns play only after parsing this same
        // text.
        l_.open({*Url::parse(plan.url)});
        return;
    case ConnectPlan::Action::mount: {
        // The new number also outdates an earlier request still running, so of two presses only
        // the last can report failure.
        const quint64 asked = ++state_;
        // setOpener() accepts an empty function, which counts as having no handler.
        if (!openUrl_) {
            setError(QStringLiteral("系统无法连接，请先用文件管理器挂载。"));
            return;
        }
        // Looking for the handler runs a program: the answer comes later, to this
        // form while it lives (the watcher goes with it) and still shows the same.
        auto *watcher = new QFutureWatcher<bool>(this);
        // Connected before setFuture() so that an answer already there is not missed.
        QObject::connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, asked] {
            watcher->deleteLater();
            const QFuture<bool> answer = watcher->future();
            // result() needs a future that holds a value, so a cancelled or empty one is ruled out
            // first and counts as failure.
            const bool opened = answer.isValid() && !answer.isCanceled() && answer.resultCount() > 0 && answer.result();
            if (asked == state_ && !opened)
                setError(QStringLiteral("系统无法连接，请先用文件管理器挂载。"));
        });
        watcher->setFuture(openUrl_(plan.url));
        return;
    }
    case ConnectPlan::Action::fail:
        setError(QStringLiteral("请检查地址、协议并移除账号密码。"));
        return;
    }
}
