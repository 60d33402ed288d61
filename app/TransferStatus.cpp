/*
 * Shows the drive controller's transfer state as one row in a rounded box. The constructor makes
 * the widgets for both the progress and the error form once; refresh() reads the controller again
 * and hides what the current form does not use. It runs at the end of the constructor and whenever
 * the drive or the library's destination signals a change. The buttons only call the controller
 * and leave the row itself to refresh().
 */
#include "app/TransferStatus.h"

#include "app/DriveCommon.h"
#include "widgets/FitLabel.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/Library.h"
#include "widgets/ReturnPress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

TransferStatus::TransferStatus(Library &library, QWidget *parent) : TransferStatus(QDrive::shared(), library, parent) {}

TransferStatus::TransferStatus(QDrive &drive, Library &library, QWidget *parent)
    : QWidget(parent), q_(drive), lib_(library)
{
    returnPressesButtons();
    setObjectName(QStringLiteral("TransferStatus"));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    // 8 outside the rounded background, 12 inside it.
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(10);
    spinner_ = DriveUi::spinner(this);
    row->addWidget(spinner_);
    status_ = DriveUi::plain(QString(), this);
    status_->setObjectName(QStringLiteral("status"));
    row->addWidget(status_);
    title_ = new FitLabel(Qt::ElideRight, 1, this);
    title_->setObjectName(QStringLiteral("filmTitle"));
    Style::makeSecondary(title_);
    title_->setMaximumWidth(360);
    row->addWidget(title_);
    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("errorSymbol"));
    {
        // The warning symbol tinted orange.
        QPixmap pm = Style::symbol(QStringLiteral("exclamationmark.circle")).pixmap(18, 18);
        QPainter p(&pm);
        // SourceIn keeps the symbol's alpha and replaces its colour, so the fill tints the drawn
        // shape alone; with the default mode the whole square would turn orange.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pm.rect(), QColor(255, 149, 0));
        p.end();
        symbol_->setPixmap(pm);
    }
    row->addWidget(symbol_);
    // At most two lines of the message, the second elided.
    error_ = new FitLabel(Qt::ElideRight, 2, this);
    error_->setObjectName(QStringLiteral("error"));
    error_->setMaximumWidth(420);
    row->addWidget(error_);
    login_ = new QPushButton(QStringLiteral("登录夸克"), this);
    login_->setObjectName(QStringLiteral("login"));
    row->addWidget(login_);
    retry_ = new QPushButton(QStringLiteral("重试"), this);
    retry_->setObjectName(QStringLiteral("retry"));
    row->addWidget(retry_);
    row->addStretch(1);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("close"));
    close_->setIcon(Style::symbol(QStringLiteral("xmark.circle.fill")));
    close_->setAutoRaise(true);
    close_->setToolTip(QStringLiteral("关闭并停止等待"));
    close_->setAccessibleName(QStringLiteral("关闭并停止等待"));
    row->addWidget(close_);


    connect(login_, &QPushButton::clicked, this, [this] { q_.loginForPending(); });
    connect(retry_, &QPushButton::clicked, this, [this] { q_.retry(); });
    connect(close_, &QToolButton::clicked, this, [this] { q_.stopWaiting(); });
    connect(&q_, &QDrive::changed, this, &TransferStatus::refresh);
    connect(&lib_, &Library::destinationChanged, this, &TransferStatus::refresh);
    refresh();
}

void TransferStatus::refresh()
{
    const bool preparing = q_.preparing();
    const QString failure = q_.transferError();
    // Preparing wins over an error: with both set, the row shows the spinner and hides the
    // message. With neither set the whole row is hidden, so the error widgets switched on below do
    // not appear.
    setVisible(preparing || !failure.isEmpty());
    spinner_->setVisible(preparing);
    status_->setVisible(preparing);
    title_->setVisible(preparing);
    symbol_->setVisible(!preparing);
    error_->setVisible(!preparing);
    retry_->setVisible(!preparing);
    const std::optional<Film> pending = q_.pending();
    // There may be no pending film, or one without a cloud record; the chain stops before either
    // is dereferenced, and the status falls back to the connecting text.
    const bool shared = pending && pending->cloud && pending->cloud->share.has_value();
    status_->setText(shared ? QStringLiteral("正在准备分享影片…") : QStringLiteral("正在连接网盘…"));
    const QString title = pending ? pending->title() : QString();
    title_->setFullText(title);
    // The tool tip is markup; screen readers, which fall back on it, get the title itself.
    title_->setToolTip(title.toHtmlEscaped());
    title_->setAccessibleDescription(title);
    // With the limit of 420, a message 200 pixels wide gets a minimum of 204, while one of 600
    // gets 420 and has to wrap.
    const QFontMetrics fm = error_->fontMetrics();
    error_->setFullText(failure);
    // A wrapped label takes its narrowest form in a row: give it its one-line
    // width up to the limit, so it breaks only when it must.
    error_->setMinimumWidth(std::min(fm.horizontalAdvance(failure) + 4, error_->maximumWidth()));
    // The login button is pointless while the drive page already shows its login tab.
    const bool loginShown = q_.mode() == QMode::login && lib_.destination() == Library::Destination::cloud;
    // This depends on the library's destination as well as the drive, which is why
    // destinationChanged is connected too: leaving the cloud page can bring the button back
    // although the drive has not changed.
    login_->setVisible(!preparing && q_.needsLogin() && !loginShown);
}

QSize TransferStatus::sizeHint() const
{
    QSize s = QWidget::sizeHint();
    // The height of wrapped text depends on the width it gets, so the layout is asked for its
    // height at the hinted width and the larger value wins: a base height of 58 and a need of 74
    // give 74.
    if (layout() && layout()->hasHeightForWidth())
        s.setHeight(std::max(s.height(), layout()->totalHeightForWidth(s.width())));
    return s;
}

void TransferStatus::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by the outer 8 of the layout's margin on each side: a widget of 400 × 60 paints a box
    // of 384 × 44. The outline is centred on this path, so it is not cut off at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(8, 8, -8, -8), 12, 12);
    QColor fill = palette().color(QPalette::Window).lighter(104);
    fill.setAlphaF(0.96);
    p.fillPath(path, fill);
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlphaF(0.5);
    p.setPen(QPen(edge, 1));
    p.drawPath(path);
}
