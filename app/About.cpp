/*
 * Builds the About dialog once, top to bottom, in its constructor, then keeps two widgets live:
 * the update status line and the check button. Their text and enabled state come from refresh(),
 * which runs at the end of construction and again whenever the library's player or the updater's
 * status or availability changes. Both widgets must exist before the first refresh(). The library
 * and the updater are held by reference, so they have to outlive the dialog.
 */
#include "app/About.h"

#include "app/Brand.h"
#include "app/Desktop.h"
#include "widgets/Style.h"
#include "app/Updates.h"
#include "library/Library.h"
#include "platform/Http.h"
#include "platform/Resources.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QLabel *line(const QString &s, QFont font, QWidget *parent)
{
    auto *l = new QLabel(s, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// The product picture, or the application's icon when it is missing or unreadable.
QPixmap artwork(qreal dpr)
{
    const int side = 112;
    QImageReader reader(QDir(resourcesDir()).filePath(QStringLiteral("Pellu-Ridge.png")));
    // The decoder is picked from the file's bytes, so a picture in another format than its .png
    // name suggests still loads.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    QPixmap pm;
    if (!image.isNull()) {
        // Scaled to device pixels, not logical ones: at a ratio of 1.5 the side is 112 * 1.5 = 168
        // pixels, and setting that ratio on the pixmap below makes it lay out as 112 again.
        pm = QPixmap::fromImage(image.scaled(QSize(side, side) * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("video-x-generic"), Style::symbol(QStringLiteral("film")));
        pm = icon.pixmap(QSize(side, side), dpr);
        // An icon may have no picture this large and hand back a smaller one, so it is stretched
        // to the device size the file's picture would have.
        if (pm.size() != QSize(side, side) * dpr)
            pm = pm.scaled(QSize(side, side) * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    pm.setDevicePixelRatio(dpr);
    return pm;
}

} // namespace

About::About(Library &library, QWidget *parent) : About(library, Updates::shared(), parent) {}

About::About(Library &library, Updates &updates, QWidget *parent)
    : QDialog(parent), library_(library), updates_(updates)
{
    setObjectName(QStringLiteral("About"));
    setWindowTitle(QStringLiteral("关于 ") + Brand::name());
    setWindowModality(Qt::WindowModal);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(10);
    // The dialog follows its layout's size hint, so its height changes when a new status text
    // wraps to a different number of lines.
    v->setSizeConstraint(QLayout::SetFixedSize);

    auto *picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("artwork"));
    picture->setFixedSize(112, 112);
    picture->setPixmap(artwork(devicePixelRatioF()));
    v->addWidget(picture, 0, Qt::AlignHCenter);

    QFont title = Style::font(Style::Text::title);
    title.setBold(true);
    v->addWidget(line(Brand::name(), title, this));
    QLabel *tagline = line(Brand::tagline, Style::font(Style::Text::body), this);
    Style::makeSecondary(tagline);
    v->addWidget(tagline);
    const AppInfo info = appInfo();
    QLabel *version = line(QStringLiteral("版本 ") + info.version + QStringLiteral(" (") + info.build + QStringLiteral(")"),
                           Style::font(Style::Text::callout), this);
    version->setObjectName(QStringLiteral("version"));
    v->addWidget(version);

    // The web site's root page over https, titled by its host.
    const QString host = Http::httpsHost(info.website.toUtf8());
    const QString siteHost = host.isEmpty() ? Http::httpsHost(QByteArray("https://") + info.website.toUtf8()) : host;
    if (!siteHost.isEmpty()) {
        auto *site = new QPushButton(siteHost, this);
        site->setObjectName(QStringLiteral("website"));
        site->setFlat(true);
        // In a dialog a focused auto-default button takes over the Enter key; with this off, Enter
        // stays with the default button below.
        site->setAutoDefault(false);
        site->setCursor(Qt::PointingHandCursor);
        QPalette pal = site->palette();
        pal.setColor(QPalette::ButtonText, pal.color(QPalette::Link));
        site->setPalette(pal);
        connect(site, &QPushButton::clicked, this, [siteHost] { Desktop::openUrl(QStringLiteral("https://") + siteHost + u'/'); });
        v->addWidget(site, 0, Qt::AlignHCenter);
    }

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    v->addSpacing(6);
    v->addWidget(divider);
    v->addSpacing(6);

    status_ = line(QString(), Style::font(Style::Text::caption), this);
    status_->setObjectName(QStringLiteral("updateStatus"));
    status_->setWordWrap(true);
    Style::makeSecondary(status_);
    v->addWidget(status_);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->addStretch(1);
    check_ = new QPushButton(QStringLiteral("检查更新…"), this);
    check_->setAutoDefault(false);
    auto *done = new QPushButton(QStringLiteral("完成"), this);
    done->setDefault(true);
    buttons->addWidget(check_);
    buttons->addWidget(done);
    buttons->addStretch(1);
    v->addLayout(buttons);

    // 370 wide in all, the padding included.
    for (QWidget *w : {static_cast<QWidget *>(status_), static_cast<QWidget *>(divider)})
        w->setFixedWidth(370 - 48);

    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(check_, &QPushButton::clicked, this, [this] {
        // Close first; the check runs on a later turn, as the menu's would.
        QPointer<Updates> updates(&updates_);
        accept();
        // The updater is the timer's context and this lambda does not refer to the dialog, so the
        // check still runs if the dialog is deleted after closing, and is skipped if the updater
        // is gone.
        QTimer::singleShot(0, updates, [updates] {
            if (updates)
                updates->check();
        });
    });
    connect(&updates_, &Updates::statusChanged, this, &About::refresh);
    connect(&updates_, &Updates::availableChanged, this, &About::refresh);
    connect(&library_, &Library::playerChanged, this, &About::refresh);
    refresh();
}

void About::refresh()
{
    // Playback overrides the updater: its status text is replaced and the button stays off while
    // there is a player, even if updates are available.
    const bool playing = library_.player() != nullptr;
    status_->setText(playing ? QStringLiteral("返回片库后即可检查更新。") : updates_.status());
    check_->setEnabled(updates_.available() && !playing);
}
