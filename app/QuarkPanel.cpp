/*
 * Shows the drive's share, browsing, download and login screens in one page and passes the user's
 * input to a QDrive controller. The controller holds the state: handlers call it, its changed
 * signal runs refresh(), and refresh() sets the header, share bar, notice and body from it.
 * refresh() ends in refreshLogin(), which chooses between the login placeholder and the web page
 * and makes or deletes the QLogin. Before a part is hidden, release() takes the keyboard focus off
 * it. Logout and removal each ask in a window-modal box first.
 */
#include "app/QuarkPanel.h"

#include "app/DownloadList.h"
#include "widgets/FitLabel.h"
#include "app/DriveCommon.h"
#include "app/FolderBrowser.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/Library.h"

#include "app/QLogin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Gives a box without buttons and not yet shown: the caller adds the buttons, sets the default and
// escape ones and calls open(). `title` becomes the main text, and the window title stays empty.
// The box deletes itself on closing, so a plain pointer to it must not be used after that.
QMessageBox *alert(QWidget *parent, const QString &name, const QString &title, const QString &message)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), title, QMessageBox::NoButton, parent);
    box->setObjectName(name);
    box->setTextFormat(Qt::PlainText);
    // This call creates the informative label, so the search for it has to come after.
    box->setInformativeText(message);
    // The message may carry a file name from a share: never rich text.
    if (auto *detail = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        detail->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace

QuarkPanel::QuarkPanel(Library &library, QWidget *parent) : QuarkPanel(QDrive::shared(), library, parent) {}

// The controller and the library are held by reference and have to outlive the panel.
QuarkPanel::QuarkPanel(QDrive &drive, Library &library, QWidget *parent) : QWidget(parent), q_(drive), lib_(library)
{
    setObjectName(QStringLiteral("QuarkPanel"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(22, 22, 22, 22);
    root->setSpacing(14);

    // Header.
    auto *header = new QHBoxLayout;
    back_ = new QPushButton(this);
    back_->setObjectName(QStringLiteral("back"));
    back_->setIcon(Style::symbol(QStringLiteral("chevron.left")));
    back_->setFlat(true);
    back_->setCursor(Qt::PointingHandCursor);
    back_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; }"));
    Style::makeSecondary(back_);
    {
        QPalette pal = back_->palette();
        // A push button draws its text in the ButtonText colour, so that role is what has to
        // change.
        pal.setColor(QPalette::ButtonText, Style::secondary(pal));
        back_->setPalette(pal);
    }
    header->addWidget(back_);
    auto *chevron = new QLabel(this);
    chevron->setPixmap(Style::symbol(QStringLiteral("chevron.right")).pixmap(10, 10));
    header->addWidget(chevron);
    title_ = DriveUi::plain(QString(), this);
    title_->setObjectName(QStringLiteral("title"));
    QFont titleFont = Style::font(Style::Text::title2);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    header->addWidget(title_);
    header->addStretch(1);
    spinner_ = DriveUi::spinner(this);
    header->addWidget(spinner_);
    account_ = new QToolButton(this);
    account_->setObjectName(QStringLiteral("account"));
    account_->setAccessibleName(QStringLiteral("夸克账号"));
    account_->setIcon(Style::symbol(QStringLiteral("person.crop.circle")));
    account_->setIconSize(QSize(20, 20));
    account_->setAutoRaise(true);
    account_->setPopupMode(QToolButton::InstantPopup);
    account_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto *accountMenu = new QMenu(account_);
    accountMenu->addAction(QStringLiteral("退出夸克登录…"), this, &QuarkPanel::askLogout);
    account_->setMenu(accountMenu);
    header->addWidget(account_);
    root->addLayout(header);

    // The share bar.
    shareBar_ = new QWidget(this);
    shareBar_->setObjectName(QStringLiteral("shareBar"));
    auto *bar = new QHBoxLayout(shareBar_);
    bar->setContentsMargins(0, 0, 0, 0);
    link_ = new QLineEdit(shareBar_);
    link_->setObjectName(QStringLiteral("link"));
    link_->setPlaceholderText(QStringLiteral("粘贴夸克分享链接，可包含提取码"));
    link_->setAccessibleName(QStringLiteral("分享链接"));
    bar->addWidget(link_, 1);
    password_ = new QLineEdit(shareBar_);
    password_->setObjectName(QStringLiteral("passcode"));
    password_->setPlaceholderText(QStringLiteral("提取码"));
    password_->setAccessibleName(QStringLiteral("提取码"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setFixedWidth(86);
    bar->addWidget(password_);
    parse_ = new QPushButton(QStringLiteral("解析"), shareBar_);
    parse_->setObjectName(QStringLiteral("parse"));
    parse_->setAutoDefault(false);
    bar->addWidget(parse_);
    root->addWidget(shareBar_);

    // The message line: selectable, at most three lines.
    message_ = new FitLabel(Qt::ElideRight, 3, this);
    message_->setObjectName(QStringLiteral("notice"));
    message_->setFont(Style::font(Style::Text::callout));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Style::makeSecondary(message_);
    root->addWidget(message_);

    // The bodies.
    body_ = new QStackedWidget(this);
    browser_ = new FolderBrowser(q_, lib_, body_);
    body_->addWidget(browser_);
    downloads_ = new DownloadList(q_, lib_, body_);
    body_->addWidget(downloads_);
    connect(downloads_, &DownloadList::removeRequested, this, &QuarkPanel::askRemove);

    loginTab_ = new QWidget(body_);
    loginTab_->setObjectName(QStringLiteral("loginTab"));
    auto *loginStack = new QVBoxLayout(loginTab_);
    loginStack->setContentsMargins(0, 0, 0, 0);
    loginPlaceholder_ = new QWidget(loginTab_);
    loginPlaceholder_->setObjectName(QStringLiteral("loginPlaceholder"));
    {
        auto *ph = new QVBoxLayout(loginPlaceholder_);
        ph->addStretch(1);
        auto *icon = new QLabel(loginPlaceholder_);
        icon->setPixmap(Style::symbol(QStringLiteral("icloud")).pixmap(40, 40));
        icon->setAlignment(Qt::AlignCenter);
        ph->addWidget(icon);
        QLabel *t = DriveUi::plain(QStringLiteral("登录夸克网盘"), loginPlaceholder_);
        t->setFont(Style::font(Style::Text::title2));
        t->setAlignment(Qt::AlignCenter);
        ph->addWidget(t);
        QLabel *d = DriveUi::plain(QStringLiteral("登录后可在晴屿里浏览网盘、导入影片和剧集。"), loginPlaceholder_);
        d->setAlignment(Qt::AlignCenter);
        Style::makeSecondary(d);
        ph->addWidget(d);
        start_ = new QPushButton(QStringLiteral("扫码或手机号登录"), loginPlaceholder_);
        QPushButton *start = start_;
        start->setObjectName(QStringLiteral("startLogin"));
        start->setMinimumHeight(34);
        start->setAutoDefault(false);
        ph->addWidget(start, 0, Qt::AlignHCenter);
        ph->addStretch(1);
        connect(start, &QPushButton::clicked, this, [this] {
            // The click sets a flag instead of making the page itself: refreshLogin() runs on
            // later changes of the controller too and would otherwise go back to the placeholder.
            loginRequested_ = true;
            refreshLogin();
        });
    }
    loginStack->addWidget(loginPlaceholder_);
    webPage_ = new QWidget(loginTab_);
    webPage_->setObjectName(QStringLiteral("webPage"));
    webLayout_ = new QVBoxLayout(webPage_);
    webLayout_->setContentsMargins(0, 0, 0, 0);
    {
        // The row's controls lead nowhere where no page can show (as root): the
        // page's own message then stands alone.
        pageBar_ = new QWidget(webPage_);
        pageBar_->setObjectName(QStringLiteral("pageBar"));
        auto *row = new QHBoxLayout(pageBar_);
        row->setContentsMargins(0, 0, 0, 0);
        QLabel *hint = DriveUi::plain(QStringLiteral("请在夸克官网扫码或使用手机号登录。"), pageBar_);
        hint->setObjectName(QStringLiteral("loginHint"));
        Style::makeSecondary(hint);
        row->addWidget(hint);
        row->addStretch(1);
        auto *reload = new QPushButton(QStringLiteral("刷新"), pageBar_);
        reload->setObjectName(QStringLiteral("reload"));
        reload->setAutoDefault(false);
        row->addWidget(reload);
        confirm_ = new QPushButton(pageBar_);
        confirm_->setObjectName(QStringLiteral("confirm"));
        confirm_->setAutoDefault(false);
        row->addWidget(confirm_);
        webLayout_->addWidget(pageBar_);
        // "刷新" gives the page a new web view, which loads the login page from the start.
        connect(reload, &QPushButton::clicked, this, [this] {
            // The page about to be deleted may hold the keyboard, so the panel takes it first.
            // Both calls below are needed, since showWebPage(true) does nothing while a QLogin
            // exists.
            release(webPage_);
            showWebPage(false);
            showWebPage(true);
        });
        connect(confirm_, &QPushButton::clicked, this, [this] { q_.verifyLogin(); });
    }
    loginStack->addWidget(webPage_, 1);
    body_->addWidget(loginTab_);
    root->addWidget(body_, 1);

    // Controls.
    connect(back_, &QPushButton::clicked, this, [this] {
        // The mode is read at the click, and the targets have to agree with the button's text,
        // which refresh() sets: the library from downloads, the connections page from the other
        // modes.
        lib_.navigate(q_.mode() == QMode::downloads ? Library::Destination::library : Library::Destination::connections);
    });
    // textEdited comes for the user's edits and not for setText(), so refresh() can fill both
    // fields without calling back into the controller.
    connect(link_, &QLineEdit::textEdited, this, [this](const QString &t) { q_.setText(t); });
    connect(password_, &QLineEdit::textEdited, this, [this](const QString &t) { q_.setPassword(t); });
    // Return parses whatever the field holds, even while busy or empty: the
    // controller's parse supersedes a running operation and reports a bad link.
    connect(link_, &QLineEdit::returnPressed, this, [this] { q_.parse(); });
    connect(parse_, &QPushButton::clicked, this, [this] { q_.parse(); });

    connect(&q_, &QDrive::changed, this, &QuarkPanel::refresh);
    refresh();
}

QuarkPanel::~QuarkPanel() = default; // the confirmations are children: they go with the panel

// Reads the controller afresh on each run. Parts about to hide are released before their
// setVisible() or the change of body, because once they are hidden Qt has already moved the focus
// on.
void QuarkPanel::refresh()
{
    const QMode mode = q_.mode();
    // Each change of tab starts the login tab at its placeholder again.
    if (shownMode_ && *shownMode_ != int(mode))
        loginRequested_ = false;
    // Empty until the first refresh, so that run does not count as a change of tab. Repeated
    // refreshes within the login tab find the same mode and keep the request.
    shownMode_ = int(mode);

    back_->setText(mode == QMode::downloads ? QStringLiteral("返回片库") : QStringLiteral("连接服务器"));
    back_->setAccessibleName(back_->text());
    title_->setText(mode == QMode::login ? QStringLiteral("登录夸克网盘") : modeText(mode));
    spinner_->setVisible(q_.busy());
    // Being logged in is not enough: in the downloads and login modes the button stays hidden.
    const bool account = q_.loggedIn() && (mode == QMode::share || mode == QMode::drive);
    if (!account)
        release(account_);
    account_->setVisible(account);

    if (mode != QMode::share)
        release(shareBar_);
    shareBar_->setVisible(mode == QMode::share);
    // Set only when the text differs, as setText() moves the cursor to the end and clears the undo
    // history, which would disturb typing whenever a refresh arrives.
    if (link_->text() != q_.text()) {
        const QSignalBlocker block(link_);
        link_->setText(q_.text());
    }
    if (password_->text() != q_.password()) {
        const QSignalBlocker block(password_);
        password_->setText(q_.password());
    }
    parse_->setEnabled(!q_.busy() && !q_.text().isEmpty());

    message_->setFullText(q_.notice());
    // The notice can be selected with the mouse and so may hold the focus when it empties.
    if (q_.notice().isEmpty())
        release(message_);
    message_->setVisible(!q_.notice().isEmpty());

    QWidget *body = nullptr;
    switch (mode) {
    case QMode::share:
    case QMode::drive: body = browser_; break;
    case QMode::downloads: body = downloads_; break;
    case QMode::login: body = loginTab_; break;
    }
    if (body_->currentWidget() != body)
        release(body_->currentWidget());
    body_->setCurrentWidget(body);
    // Share and drive show the same browser. In the other modes it is not refreshed from here and
    // catches up when one of these two returns.
    if (body == browser_)
        browser_->refresh();
    // Runs in the other modes as well: this is what deletes the login page once its tab is left.
    refreshLogin();
}

void QuarkPanel::release(QWidget *leaving)
{
    // A control that leaves the screen with the keyboard on it hands it on along
    // the window's chain, often to the sidebar, whose list then marks its first
    // row (首页) as current: the page takes it first.
    QWidget *focused = window()->focusWidget();
    // isAncestorOf() is false for the widget itself, hence the separate comparison. With a null
    // `leaving`, or no focus widget in the window, nothing happens.
    if (leaving && focused && (focused == leaving || leaving->isAncestorOf(focused)))
        setFocus(Qt::OtherFocusReason);
}

void QuarkPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The page starts with the keyboard: left to itself, the focus falls to the
    // window's sidebar, whose list then marks its first row (首页) as current,
    // a box that reads as a selection on a page of none of its rows.
    QWidget *focused = window()->focusWidget();
    // The panel itself does not count as its own ancestor, so when it holds the focus in share
    // mode, the link field still gets it.
    if (focused && isAncestorOf(focused))
        return;
    if (q_.mode() == QMode::share)
        link_->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void QuarkPanel::refreshLogin()
{
    const bool pending = q_.pending().has_value();
    // While logout removes the website data, no page is made on it: the
    // placeholder waits with its button off.
    const bool signingOut = q_.signingOut();
    // On the login tab with no request and nothing pending the placeholder shows; a click on its
    // button or a pending entry brings the web page; signing out overrides both and takes the page
    // away.
    const bool web = q_.mode() == QMode::login && (loginRequested_ || pending) && !signingOut;
    release(web ? loginPlaceholder_ : webPage_);
    loginPlaceholder_->setVisible(!web);
    start_->setEnabled(!signingOut);
    webPage_->setVisible(web);
    confirm_->setText(pending ? QStringLiteral("已登录，继续") : QStringLiteral("已登录，打开网盘"));
    confirm_->setEnabled(!q_.busy());
    showWebPage(web);
    // Without a QLogin the row counts as visible, but its parent webPage_ is hidden then. With
    // one, a reason in unavailable() hides the row. The pageChanged handler repeats the check,
    // since QLogin makes its page on its first show, which may come after this line.
    pageBar_->setVisible(!login_ || login_->unavailable().isEmpty());
}

void QuarkPanel::showWebPage(bool shown)
{
    // login_ itself is the state: asking for what is already there changes nothing, so repeated
    // refreshes keep the loaded page instead of starting the login over.
    if (shown == (login_ != nullptr))
        return;
    if (!shown) {
        // Gone at once: a new page never overlaps the old one. (Nothing the page
        // emits leads here, so it is never deleted under its own signal.)
        delete login_;
        login_ = nullptr;
        return;
    }
    login_ = new QLogin(webPage_);
    login_->setObjectName(QStringLiteral("QLogin"));
    login_->setStyleSheet(QStringLiteral("border-radius: 12px;"));
    connect(login_, &QLogin::failed, this, [this](const QString &text) { q_.setNotice(text); });
    // Connected before show() below, because the first show makes the page and emits pageChanged
    // from within it.
    connect(login_, &QLogin::pageChanged, this, [this] {
        pageBar_->setVisible(!login_ || login_->unavailable().isEmpty());
    });
    webLayout_->addWidget(login_, 1);
    login_->show();
}

void QuarkPanel::askLogout()
{
    if (logoutAlert_)
        logoutAlert_->close();
    QMessageBox *box = alert(this, QStringLiteral("logoutAlert"), QStringLiteral("退出夸克登录？"),
                             QStringLiteral("暂停当前下载并清除晴屿内的夸克登录状态。本机片库与缓存会保留。"));
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton *out = box->addButton(QStringLiteral("退出登录"), QMessageBox::AcceptRole);
    // Cancel is both the default and the escape button, so Return on the freshly opened box and
    // Esc leave the login as it is.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(out, &QPushButton::clicked, this, [this] { q_.logout(); });
    logoutAlert_ = box;
    box->open();
}

void QuarkPanel::askRemove(const QMedia &media)
{
    if (removalAlert_)
        removalAlert_->close();
    // Set after the earlier box is closed, because closing it emits finished, whose handler clears
    // removing_.
    removing_ = media;
    QMessageBox *box = alert(this, QStringLiteral("removalAlert"), QStringLiteral("移除本机下载？"),
                             QStringLiteral("只移除「") + media.name +
                                 QStringLiteral("」的本机分片或已下载文件，保留片库记录与网盘原件。"));
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton *trash = box->addButton(QStringLiteral("移至回收站"), QMessageBox::DestructiveRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The handler keeps its own copy of the media: open() returns at once, and the caller's
    // reference may be gone when the user answers.
    connect(trash, &QPushButton::clicked, this, [this, media] { q_.forget(media); });
    connect(box, &QMessageBox::finished, this, [this, box] {
        // A box that has been replaced must not clear what belongs to its successor, so the two
        // members are reset only by the box still on record.
        if (removalAlert_ == box) {
            removing_.reset();
            removalAlert_ = nullptr;
        }
    });
    removalAlert_ = box;
    box->open();
}
