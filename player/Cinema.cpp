/*
 * Builds the playback screen, where a VideoView fills the whole area and the title bar, transport
 * bar and buffering notice are ordinary widgets lying beneath it. Whatever changes their look
 * calls scheduleOverlay(), and paintOverlay() then renders them to images for the view to draw
 * over the film. The mouse reaches the view, so its events come back through surfaceInput(), which
 * passes them to the covered widget at that spot or treats them as clicks on the picture. Signals
 * of Playback and Library drive the refresh methods, while visibleBars() and
 * visibilityMayHaveChanged() turn several conditions into one fade of both bars. Library commands
 * run through later(), after the current event has been handled.
 */
#include "player/Cinema.h"

#include "library/Library.h"
#include "online/ui/SubPanel.h"
#include "player/CinemaParts.h"
#include "player/Playback.h"
#include "player/PlayerKeys.h"
#include "player/VideoView.h"
#include "widgets/Spinner.h"
#include "widgets/Style.h"

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <sys/stat.h>

namespace {

QColor white(double alpha) { return QColor::fromRgbF(1, 1, 1, float(alpha)); }

// White text on dark, whatever the desktop's palette.
QPalette darkPalette()
{
    QPalette p;
    const QColor text(Qt::white), base(0x2a, 0x2a, 0x2e), window(0x1e, 0x1e, 0x20);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window);
        p.setColor(group, QPalette::Button, base);
        p.setColor(group, QPalette::ToolTipBase, window);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, white(0.4));
    }
    // Disabled stays out of the loop because its text is fainter, 0.35 instead of 1. Its
    // backgrounds equal those of the other groups, so a disabled control differs by its text
    // alone.
    p.setColor(QPalette::Disabled, QPalette::WindowText, white(0.35));
    p.setColor(QPalette::Disabled, QPalette::Text, white(0.35));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, white(0.35));
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, base);
    return p;
}

QLabel *label(const QString &text, const QFont &f, double alpha, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Titles and status texts come from outside. Without this, QLabel guesses the format, and a
    // film named "<b>x</b>" would lose its brackets.
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    // The colour goes into the label's own palette, which wins over the parent's, so each label
    // keeps its alpha on any backdrop.
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, white(alpha));
    l->setPalette(p);
    return l;
}

// The top bar's backdrop: black at 0.8 fading to clear downwards.
class TopBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.8f));
        g.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0));
        p.fillRect(rect(), g);
    }
};

// The transport bar's backdrop: a dark translucent rounded rectangle (radius 24)
// outlined in white at 0.15, with a soft shadow below.
class Material : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The outline is centred on the path, so a 0.7 wide pen reaches 0.35 outwards. Half a
        // pixel of inset keeps it inside the widget, where it is not clipped.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(0.11f, 0.11f, 0.12f, 0.62f));
        p.drawRoundedRect(shape, 24, 24);
        p.setPen(QPen(white(0.15), 0.7));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(shape, 24, 24);
    }
};

// Room around the material for its shadow (black at 0.24, radius 14, 3 down).
class TransportLayer : public QWidget {
public:
    using QWidget::QWidget;
    // Set by buildTransport() and read at each paint for its geometry, so the shadow follows the
    // layout. While it is null nothing is drawn.
    QWidget *material = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!material)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF shape = QRectF(material->geometry()).translated(0, 3);
        // Seven rounded rectangles, the largest first, imitate a blur. They grow by 14 down to 2,
        // and their alphas rise from 0.24/28 (about 0.009) to 0.06. The factors (8 - i) / 4 add up
        // to 7, so the alphas sum to 0.24 where all of them overlap. The corner radius grows along
        // with the rectangle to keep the corners concentric.
        for (int i = 7; i >= 1; --i) {
            const double grow = i * 2.0;
            p.setBrush(QColor::fromRgbF(0, 0, 0, float(0.24 / 7 * (8 - i) / 4)));
            p.drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), 24 + grow, 24 + grow);
        }
    }
};

} // namespace

QString Cinema::clock(double seconds) { return Film::timeLabel(seconds); }

// A null player is allowed: the widgets are still built and show empty values, and only its
// connections are left out. Widgets must all exist before refreshAll(), whose methods use them
// without checking.
Cinema::Cinema(Library &library, Playback *player, QWidget *parent)
    : QWidget(parent), library_(&library), player_(player)
{
    setObjectName(QStringLiteral("Cinema"));
    setPalette(darkPalette());
    setAutoFillBackground(true);
    // The palette's dark grey window colour suits the panel, but this widget's own ground has to
    // be black like the edge of a film. The text roles stay as set.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAcceptDrops(true);

    // The layers first, the picture last: its native window then covers them.
    buildTopBar();
    buildTransport();
    buildBuffering();
    view_ = new VideoView(player, this);
    view_->input = [this](QEvent *event) { return surfaceInput(event); };
    buildPanel();

    fade_.setDuration(180);
    fade_.setEasingCurve(QEasingCurve::InOutQuad);
    // opacity_ follows each step rather than being read from the animation, so that a fade
    // interrupted midway can be continued from where it stands.
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        opacity_ = v.toDouble();
        scheduleOverlay();
    });
    // Qt emits finished when the animation reaches its end, not when stop() cuts it short. A
    // fade-out that is reversed midway therefore does not hide the bars that are coming back.
    connect(&fade_, &QVariantAnimation::finished, this, [this] {
        // Hidden bars are not laid out or drawn at all.
        const bool shown = opacity_ > 0;
        top_->setVisible(shown);
        transport_->setVisible(shown);
        scheduleOverlay();
    });

    // Started by a press on the picture in surfaceInput() and stopped there by a double click, so
    // toggle() runs for a click that stayed single.
    singleClick_.setSingleShot(true);
    connect(&singleClick_, &QTimer::timeout, this, [this] {
        if (Playback *p = player_.data())
            p->toggle();
    });
    tooltip_.setSingleShot(true);
    tooltip_.setInterval(600);
    // The widgets lie under the view and get no tooltip events of their own, so hoverTo() starts
    // this timer instead. The bars are checked again because they may have gone during the 600 ms
    // wait.
    connect(&tooltip_, &QTimer::timeout, this, [this] {
        if (under_ && !under_->toolTip().isEmpty() && visibleBars())
            QToolTip::showText(lastGlobal_, under_->toolTip(), this);
    });
    // Download progress is polled once a second. The clock is started below only when the film has
    // a job.
    jobClock_.setInterval(1000);
    connect(&jobClock_, &QTimer::timeout, this, &Cinema::refreshJob);

    if (player) {
        connect(player, &Playback::positionChanged, this, &Cinema::refreshTimes);
        connect(player, &Playback::durationChanged, this, &Cinema::refreshTimes);
        connect(player, &Playback::pausedChanged, this, &Cinema::refreshPlayState);
        connect(player, &Playback::deviceChanged, this, &Cinema::refreshVolume);
        connect(player, &Playback::tracksChanged, this, &Cinema::refreshPanel);
        connect(player, &Playback::audioChanged, this, &Cinema::refreshPanel);
        connect(player, &Playback::subtitleChanged, this, &Cinema::refreshPanel);
        connect(player, &Playback::subAdjustChanged, this, &Cinema::refreshPanel);
        connect(player, &Playback::controlsChanged, this, &Cinema::visibilityMayHaveChanged);
        connect(player, &Playback::loadedChanged, this, [this] {
            buffering_->setVisible(player_ && !player_->loaded());
            jobClock_.setInterval(1000);
            scheduleOverlay();
        });
        if (player->job())
            jobClock_.start();
    }
    connect(&library, &Library::outputChanged, this, &Cinema::refreshOutput);
    connect(&library, &Library::queueChanged, this, &Cinema::refreshNext);
    connect(&library, &Library::nextEpisodeChanged, this, &Cinema::refreshNext);

    // The starting state is taken over without a fade. It has to precede refreshAll(), because
    // refreshPlayState() calls visibilityMayHaveChanged(), which could otherwise take the first
    // state for a change and animate it.
    lastVisible_ = visibleBars();
    opacity_ = lastVisible_ ? 1 : 0;
    refreshAll();
    resize(960, 540);
}

Cinema::~Cinema()
{
    // The window can outlive this screen. If the film is left in full screen, the menu bar hidden
    // by showMenuBar() has to come back, or the window would stay without it.
    if (watchedWindow_) {
        watchedWindow_->removeEventFilter(this);
        showMenuBar(true);
    }
    // The view is a child and is destroyed by the QWidget base, after this class's members are
    // gone. Clearing the callback stops an event in between from reaching them.
    if (view_)
        view_->input = nullptr;
    // The panel is created without a parent, so no widget deletes it for us.
    delete panel_;
}

Playback *Cinema::player() const { return player_.data(); }

// Any one of four reasons keeps the bars: the player's controls, the pointer over the transport
// bar, a drag on the time slider, or the open panel. This is the wanted state; how far the fade
// has come is in opacity_. Code that changes one of the inputs must call
// visibilityMayHaveChanged() afterwards.
bool Cinema::visibleBars() const
{
    const Playback *p = player_.data();
    return (p && p->controls()) || hovering_ || dragging_.has_value() || expanded_;
}

void Cinema::buildTopBar()
{
    top_ = new TopBar(this);
    top_->setObjectName(QStringLiteral("topBar"));
    // Only the spacing is fixed here. The margins depend on full screen and are set by
    // layoutLayers().
    topLayout_ = new QHBoxLayout(top_);
    topLayout_->setSpacing(8);
    back_ = new IconButton(QStringLiteral("chevron.left"), QStringLiteral("返回片库"), 17, top_);
    connect(back_, &QAbstractButton::clicked, this, [this] {
        later([](Library &library) { library.stop(false); });
    });
    title_ = label(QString(), Style::font(13, QFont::Medium), 1, top_);
    title_->setObjectName(QStringLiteral("filmTitle"));
    if (player_)
        title_->setText(player_->film().title());
    jobStatus_ = new QWidget(top_);
    auto *job = new QHBoxLayout(jobStatus_);
    job->setContentsMargins(0, 0, 0, 0);
    job->setSpacing(4);
    auto *cloud = new QLabel(jobStatus_);
    cloud->setPixmap(symbolPixmap(QStringLiteral("icloud"), 12, devicePixelRatioF()));
    cloud->setAccessibleName(QStringLiteral("下载状态"));
    jobText_ = label(QString(), Style::font(10), 1, jobStatus_);
    job->addWidget(cloud);
    job->addWidget(jobText_);
    auto *speaker = new QLabel(top_);
    speaker->setPixmap(symbolPixmap(QStringLiteral("speaker.wave.2.fill"), 11, devicePixelRatioF()));
    speaker->setAccessibleName(QStringLiteral("输出设备"));
    outputName_ = label(QString(), Style::font(12), 1, top_);
    outputName_->setObjectName(QStringLiteral("outputName"));
    topLayout_->addWidget(back_);
    topLayout_->addWidget(title_);
    topLayout_->addStretch(1);
    topLayout_->addWidget(jobStatus_);
    topLayout_->addWidget(speaker);
    topLayout_->addWidget(outputName_);
}

void Cinema::buildTransport()
{
    auto *layer = new TransportLayer(this);
    transport_ = layer;
    transport_->setObjectName(QStringLiteral("transportBar"));
    auto *outer = new QHBoxLayout(transport_);
    // The shadow reaches 14 beyond the material and is moved 3 down, so it needs 17 below; 18
    // leaves it unclipped.
    outer->setContentsMargins(30, 18, 30, 18); // room for the shadow above too
    material_ = new Material(transport_);
    layer->material = material_;
    outer->addWidget(material_);
    auto *stack = new QVBoxLayout(material_);
    stack->setContentsMargins(22, 11, 22, 11);
    stack->setSpacing(5);

    auto *timeRow = new QHBoxLayout;
    timeRow->setSpacing(12);
    const QFont digits = Style::font(12, QFont::Medium);
    elapsed_ = label(QString(), digits, 0.9, material_);
    elapsed_->setObjectName(QStringLiteral("elapsed"));
    total_ = label(QString(), digits, 0.9, material_);
    total_->setObjectName(QStringLiteral("total"));
    // Both labels reserve the width of a full clock, so the slider between them does not shift as
    // the digits change.
    const int clockWidth = QFontMetrics(digits).horizontalAdvance(QStringLiteral("00:00:00"));
    elapsed_->setMinimumWidth(clockWidth);
    elapsed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    total_->setMinimumWidth(clockWidth);
    time_ = new JumpSlider(material_);
    time_->setAccessibleName(QStringLiteral("播放进度"));
    timeRow->addWidget(elapsed_);
    timeRow->addWidget(time_, 1);
    timeRow->addWidget(total_);
    // While the handle is dragged only the elapsed label follows it. The film seeks once, on
    // release.
    connect(time_, &QSlider::sliderMoved, this, [this](int value) {
        // Read before dragging_ is set, since a drag itself counts in visibleBars(); afterwards
        // the comparison below could not see the change.
        const bool was = visibleBars();
        dragging_ = time_->secondsAt(value);
        elapsed_->setText(clock(*dragging_));
        if (was != visibleBars())
            visibilityMayHaveChanged();
        scheduleOverlay();
    });
    // A release without a preceding move has no target and does nothing.
    connect(time_, &QSlider::sliderReleased, this, [this] {
        if (!dragging_)
            return;
        // Taking the value also ends the drag, and this has to happen before seek() and
        // refreshTimes(): while dragging_ is set, the elapsed label shows the drag's time instead
        // of the player's.
        const double target = *std::exchange(dragging_, std::nullopt);
        if (Playback *p = player_.data())
            p->seek(target);
        refreshTimes();
        visibilityMayHaveChanged();
    });

    auto *buttons = new QGridLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    auto *side = new QHBoxLayout;
    side->setSpacing(4);
    mute_ = new IconButton(QStringLiteral("speaker.wave.2.fill"), QStringLiteral("设备静音"), 15, material_);
    connect(mute_, &QAbstractButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->mute();
    });
    volume_ = new JumpSlider(material_);
    volume_->setFixedWidth(82);
    volume_->setRange(0, 100);
    volume_->setAccessibleName(QStringLiteral("设备音量"));
    // sliderMoved belongs to a slider that is being held, unlike valueChanged. A level reported by
    // the device and set in refreshVolume() is therefore not sent back to the device.
    connect(volume_, &QSlider::sliderMoved, this, [this](int value) {
        if (Playback *p = player_.data())
            p->setVolume(value);
    });
    volumeText_ = label(QString(), Style::font(10), 1, material_);
    volumeText_->setObjectName(QStringLiteral("volumeText"));
    volumeText_->setMinimumWidth(QFontMetrics(Style::font(10)).horizontalAdvance(QStringLiteral("100%")) + 2);
    deviceOnly_ = label(QStringLiteral("设备端调音"), Style::font(10), 1, material_);
    deviceOnly_->setObjectName(QStringLiteral("deviceVolume"));
    deviceOnly_->setToolTip(QStringLiteral("当前输出没有提供系统音量控制"));
    tracks_ = new IconButton(QStringLiteral("captions.bubble"), QStringLiteral("音轨与字幕"), 17, material_);
    connect(tracks_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
    full_ = new IconButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("切换全屏"), 17, material_);
    connect(full_, &QAbstractButton::clicked, this, &Cinema::toggleFullScreen);
    side->addWidget(mute_);
    side->addWidget(volume_);
    side->addWidget(volumeText_);
    side->addWidget(deviceOnly_);
    side->addStretch(1);
    side->addWidget(tracks_);
    side->addWidget(full_);

    auto *centre = new QHBoxLayout;
    centre->setSpacing(18);
    skipBack_ = new IconButton(QStringLiteral("gobackward.30"), QStringLiteral("后退 30 秒"), 21, material_);
    play_ = new IconButton(QStringLiteral("pause.fill"), QStringLiteral("暂停"), 25, material_);
    skipForward_ = new IconButton(QStringLiteral("goforward.30"), QStringLiteral("前进 30 秒"), 21, material_);
    next_ = new IconButton(QStringLiteral("forward.end.fill"), QStringLiteral("下一集"), 17, material_);
    connect(skipBack_, &QAbstractButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->skip(-30);
    });
    connect(play_, &QAbstractButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->toggle();
    });
    connect(skipForward_, &QAbstractButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->skip(30);
    });
    connect(next_, &QAbstractButton::clicked, this, [this] {
        later([](Library &library) { library.advance(); });
    });
    centre->addStretch(1);
    centre->addWidget(skipBack_);
    centre->addWidget(play_);
    centre->addWidget(skipForward_);
    centre->addWidget(next_);
    centre->addStretch(1);
    // Both groups share one grid cell. The play buttons thus stay centred on the whole bar however
    // wide the volume and track controls are; side by side they would be pushed off centre.
    buttons->addLayout(side, 0, 0);
    buttons->addLayout(centre, 0, 0);

    stack->addLayout(timeRow);
    stack->addLayout(buttons);
}

void Cinema::buildBuffering()
{
    buffering_ = new QWidget(this);
    buffering_->setObjectName(QStringLiteral("buffering"));
    auto *stack = new QVBoxLayout(buffering_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    spinner_ = new Spinner({.side = 48, .shape = Spinner::Shape::spokes, .inner = 12, .outer = 20, .pen = 4,
                          .color = Qt::white, .stepMs = 50},
                         buffering_);
    // The spinner is seen only through the overlay image, so each step of its turn needs a new
    // one.
    connect(spinner_, &Spinner::turned, this, &Cinema::scheduleOverlay);
    bufferingText_ = label(QString(), Style::font(13), 0.55, buffering_);
    bufferingText_->setObjectName(QStringLiteral("bufferingText"));
    bufferingText_->setAlignment(Qt::AlignCenter);
    stack->addWidget(spinner_, 0, Qt::AlignHCenter);
    stack->addWidget(bufferingText_, 0, Qt::AlignHCenter);
    // The text explains a download, so it is shown only for a film with a job. The spinner appears
    // for any film until it is loaded, and also when there is no player.
    bufferingText_->setVisible(player_ && player_->job());
    buffering_->setVisible(!player_ || !player_->loaded());
}

void Cinema::buildPanel()
{
    // A popup window of its own, not an overlay layer: it lies above the view's native window and
    // receives its input directly. Without a parent it inherits nothing, so the palette is set
    // here, and the destructor deletes it.
    panel_ = new QFrame(nullptr, Qt::Popup);
    panel_->setObjectName(QStringLiteral("trackPanel"));
    // A window of its own: named as its heading, since it has no title.
    panel_->setAccessibleName(QStringLiteral("音轨与字幕"));
    panel_->setPalette(darkPalette());
    panel_->setAutoFillBackground(true);
    panel_->setFrameShape(QFrame::StyledPanel);
    panel_->setFixedWidth(380);
    panel_->installEventFilter(this); // however it closes, `expanded` follows
    // The click that closes it outside is not replayed: on the tracks button it
    // would open the panel again at once.
    panel_->setAttribute(Qt::WA_NoMouseReplay);
    auto *stack = new QVBoxLayout(panel_);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(12);
    stack->addWidget(label(QStringLiteral("音轨与字幕"), Style::font(13, QFont::DemiBold), 1, panel_));
    panelOutput_ = label(QString(), Style::font(10), 0.55, panel_);
    stack->addWidget(panelOutput_);

    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    audioPicker_ = new QComboBox(panel_);
    audioPicker_->setAccessibleName(QStringLiteral("音轨"));
    subPicker_ = new QComboBox(panel_);
    subPicker_->setAccessibleName(QStringLiteral("字幕"));
    form->addRow(label(QStringLiteral("音轨"), Style::font(13), 1, panel_), audioPicker_);
    form->addRow(label(QStringLiteral("字幕"), Style::font(13), 1, panel_), subPicker_);
    stack->addLayout(form);
    // activated comes from the user's choice and not from setCurrentIndex(), so refilling the list
    // in refreshPanel() does not select a track in the player.
    connect(audioPicker_, &QComboBox::activated, this, [this](int index) {
        if (Playback *p = player_.data())
            p->set(QStringLiteral("aid"), QString::number(audioPicker_->itemData(index).toLongLong()));
    });
    connect(subPicker_, &QComboBox::activated, this, [this](int index) {
        Playback *p = player_.data();
        if (!p)
            return;
        const qint64 id = subPicker_->itemData(index).toLongLong();
        // Marked as manual before the track changes, so whatever reacts to the new track already
        // finds the mark.
        p->subs().setManual(true);
        // Id 0 is the "关闭" entry that refreshPanel() adds, and the player expects the word "no"
        // for it. Id 2 is sent as "2".
        p->set(QStringLiteral("sid"), id == 0 ? QStringLiteral("no") : QString::number(id));
        // Subtitles may have been hidden earlier. Without this, picking a track would show
        // nothing.
        p->set(QStringLiteral("sub-visibility"), QStringLiteral("yes"));
    });

    auto *offset = new QHBoxLayout;
    offset->setSpacing(8);
    offsetText_ = label(QString(), Style::font(13), 1, panel_);
    offsetText_->setObjectName(QStringLiteral("offsetText"));
    auto *down = new QToolButton(panel_);
    down->setObjectName(QStringLiteral("offsetDown"));
    down->setArrowType(Qt::DownArrow);
    auto *up = new QToolButton(panel_);
    up->setObjectName(QStringLiteral("offsetUp"));
    up->setArrowType(Qt::UpArrow);
    down->setAccessibleName(QStringLiteral("字幕偏移 -0.1 秒"));
    up->setAccessibleName(QStringLiteral("字幕偏移 +0.1 秒"));
    for (QToolButton *b : {down, up})
        b->setFixedSize(22, 18);
    connect(up, &QToolButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->offset(0.1);
    });
    connect(down, &QToolButton::clicked, this, [this] {
        if (Playback *p = player_.data())
            p->offset(-0.1);
    });
    offset->addWidget(offsetText_);
    offset->addStretch(1);
    offset->addWidget(down);
    offset->addWidget(up);
    stack->addLayout(offset);

    auto *load = new QPushButton(QStringLiteral("载入外挂字幕…"), panel_);
    load->setAutoDefault(false);
    connect(load, &QPushButton::clicked, this, [this] {
        // The popup takes all input while it is open, so it closes first and the file chooser
        // follows in a later turn of the event loop.
        setExpanded(false);
        later([](Library &library) { library.chooseSub(); });
    });
    stack->addWidget(load, 0, Qt::AlignLeft);
    if (player_)
        stack->addWidget(new SubPanel(player_->subs(), panel_));
    DarkCheckStyle::apply(panel_);
}

void Cinema::setExpanded(bool open)
{
    if (expanded_ == open)
        return;
    // Changed before hide(), because eventFilter() also handles the panel's Hide event. With the
    // flag already false it does nothing, and the change is reported once, below.
    expanded_ = open;
    if (open) {
        // The contents and size must be current before the position is worked out, since the panel
        // stands above the button by its own height. With the button's top centre at (1000, 900)
        // and a panel of 380 x 300, it goes to (810, 594).
        refreshPanel();
        panel_->adjustSize();
        // Above the tracks button, centred on it, kept on the screen.
        const QPoint anchor = tracks_->mapToGlobal(QPoint(tracks_->width() / 2, 0));
        QPoint at(anchor.x() - panel_->width() / 2, anchor.y() - panel_->height() - 6);
        if (QScreen *screen = this->screen()) {
            const QRect area = screen->availableGeometry();
            // std::clamp requires its upper bound to be no less than the lower one. The inner max
            // ensures that even when the panel is larger than the screen; it then starts at the
            // left edge, and likewise at the top.
            at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel_->width())));
            at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel_->height())));
        }
        panel_->move(at);
        panel_->show();
    } else if (panel_->isVisible()) {
        panel_->hide();
    }
    visibilityMayHaveChanged();
}

void Cinema::layoutLayers()
{
    const int w = width(), h = height();
    view_->setGeometry(0, 0, w, h);
    const bool full = isFull_;
    topLayout_->setContentsMargins(full ? 18 : 86, 0, 22, 0);
    top_->setGeometry(0, 0, w, full ? 52 : 32);
    // The material is at most 780 wide, plus the layer's margins of 30 on each side. In a window
    // 1920 wide the layer is 840 wide at x = 540; in one 600 wide it takes all 600 and leaves 540
    // for the material.
    const int layerWidth = std::min(w, 780 + 60);
    const int layerHeight = transport_->sizeHint().height();
    transport_->setGeometry((w - layerWidth) / 2, h - layerHeight, layerWidth, layerHeight);
    // The notice has no fixed size, so it is centred by its size hint. refreshJob() repeats this
    // when the text changes.
    const QSize b = buffering_->sizeHint();
    buffering_->setGeometry((w - b.width()) / 2, (h - b.height()) / 2, b.width(), b.height());
    scheduleOverlay();
}

void Cinema::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutLayers();
}

void Cinema::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    view_->raise();
    // The top-level window is known for certain only once the widget is shown, and it differs
    // after a move to another parent. The filter moves along, because eventFilter() learns of full
    // screen from that window.
    if (QWidget *w = window(); w != watchedWindow_) {
        if (watchedWindow_)
            watchedWindow_->removeEventFilter(this);
        watchedWindow_ = w;
        w->installEventFilter(this);
    }
    // Done at the first show only, as it needs the window. Later changes of full screen arrive
    // through eventFilter(), and those of the bars through visibilityMayHaveChanged().
    if (!shownOnce_) {
        shownOnce_ = true;
        isFull_ = window()->isFullScreen();
        showMenuBar(!isFull_);
        refreshFull();
        lastVisible_ = visibleBars();
        // Sent directly because visibilityMayHaveChanged() sends a position only on a change, and
        // the starting state is none.
        if (Playback *p = player_.data())
            p->set(QStringLiteral("sub-pos"), lastVisible_ ? QStringLiteral("80") : QStringLiteral("96"));
    }
    layoutLayers();
}

bool Cinema::eventFilter(QObject *watched, QEvent *event)
{
    // If expanded_ is still set when the panel hides, it was closed by itself, for instance by a
    // click outside. setExpanded(false) clears the flag first and does not get in here.
    if (watched == panel_ && event->type() == QEvent::Hide && expanded_) {
        expanded_ = false;
        visibilityMayHaveChanged();
    } else if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange) {
        const bool full = watchedWindow_->isFullScreen();
        // The same event comes for minimising and maximising, so only a real change of full screen
        // counts. This is where isFull_ follows the window, whoever switched it.
        if (full != isFull_) {
            isFull_ = full;
            showMenuBar(!full);
            refreshFull();
            layoutLayers();
            if (Playback *p = player_.data())
                p->show();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Cinema::visibilityMayHaveChanged()
{
    const bool now = visibleBars();
    if (now == lastVisible_)
        return;
    // Stored before the calls below, so a nested call caused by one of them finds nothing left to
    // do.
    lastVisible_ = now;
    // The subtitles move up to 80 while the bars are shown, to stay clear of the transport bar,
    // and back down to 96 without them.
    if (Playback *p = player_.data())
        p->set(QStringLiteral("sub-pos"), now ? QStringLiteral("80") : QStringLiteral("96"));
    if (now) {
        // paintOverlay() skips hidden bars, so they must be visible before the fade-in starts. For
        // a fade-out they stay visible until the animation has finished.
        top_->show();
        transport_->show();
        layoutLayers();
    } else {
        QToolTip::hideText();
    }
    fade_.stop();
    // Starting from the present opacity avoids a jump: a fade-out reversed at 0.4 runs from 0.4 to
    // 1.
    fade_.setStartValue(opacity_);
    fade_.setEndValue(now ? 1.0 : 0.0);
    fade_.start();
    emit visibleBarsChanged(now);
}

void Cinema::setHovering(bool hovering)
{
    // surfaceInput() calls this for every mouse event, so only entering or leaving the bar goes
    // further.
    if (hovering == hovering_)
        return;
    hovering_ = hovering;
    // Entering also asks the player to show its controls. When the pointer leaves, hovering no
    // longer holds the bars, and the other conditions of visibleBars() decide.
    if (hovering) {
        if (Playback *p = player_.data())
            p->show();
    }
    visibilityMayHaveChanged();
}

void Cinema::refreshAll()
{
    refreshTimes();
    refreshPlayState();
    refreshVolume();
    refreshNext();
    refreshOutput();
    refreshPanel();
    refreshJob();
    refreshFull();
}

void Cinema::refreshTimes()
{
    const Playback *p = player_.data();
    const double position = p ? p->position() : 0, duration = p ? p->duration() : 0;
    // During a drag the label shows the drag's target, though the film plays on and
    // positionChanged keeps arriving.
    elapsed_->setText(clock(dragging_ ? *dragging_ : position));
    total_->setText(clock(duration));
    time_->setEnabled(duration > 0);
    // A handle held by the user is left alone; otherwise each position update would pull it away
    // from the pointer.
    if (!time_->isSliderDown()) {
        // The position is capped at the duration: 3605.2 of 3605 gives 3605. While the duration is
        // still 0 the slider stays at 0.
        time_->setTimes(std::min(position, std::max(duration, 0.0)), duration);
    }
    scheduleOverlay();
}

void Cinema::refreshPlayState()
{
    const bool paused = player_ && player_->paused();
    play_->setSymbol(paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
    play_->setHelp(paused ? QStringLiteral("播放") : QStringLiteral("暂停"));
    visibilityMayHaveChanged();
    scheduleOverlay();
}

void Cinema::refreshVolume()
{
    const DeviceVolume device = player_ ? player_->device() : DeviceVolume();
    const bool hasLevel = device.level.has_value();
    const double level = device.level.value_or(0);
    // A device with a level but no mute still gets the button, disabled, as the icon beside the
    // slider. With neither, it is hidden and the "设备端调音" note stands alone.
    mute_->setVisible(device.canMute || hasLevel);
    mute_->setEnabled(device.canMute);
    // A missing level reads as 0 through value_or(), so hasLevel is tested too; otherwise a device
    // that reports no level would look silenced.
    mute_->setSymbol(device.muted || (hasLevel && level == 0) ? QStringLiteral("speaker.slash.fill")
                                                              : QStringLiteral("speaker.wave.2.fill"));
    mute_->setHelp(device.muted ? QStringLiteral("取消设备静音") : QStringLiteral("设备静音"));
    volume_->setVisible(hasLevel);
    volumeText_->setVisible(hasLevel);
    deviceOnly_->setVisible(!hasLevel);
    if (hasLevel) {
        // The slider is not moved while it is held, but the percentage beside it still follows the
        // device. Both round alike, so 49.6 gives 50 and "50%".
        if (!volume_->isSliderDown())
            volume_->setValue(int(std::lround(level)));
        volume_->setEnabled(device.writable);
        volumeText_->setText(device.muted ? QStringLiteral("静音") : QString::number(std::lround(level)) + QLatin1Char('%'));
        volumeText_->setToolTip(device.writable ? (library_ ? library_->output().name : QString())
                                                : QStringLiteral("请在输出设备上调节音量"));
    }
    scheduleOverlay();
}

void Cinema::refreshNext()
{
    // A queued film takes precedence over the next episode in the button's text; the button goes
    // away when there is neither.
    const bool queued = library_ && !library_->queue().isEmpty();
    const bool episode = library_ && library_->nextEpisode().has_value();
    next_->setVisible(queued || episode);
    next_->setHelp(queued ? QStringLiteral("下一个") : QStringLiteral("下一集"));
    scheduleOverlay();
}

void Cinema::refreshOutput()
{
    const Output out = library_ ? library_->output() : Output();
    outputName_->setText(out.name);
    outputName_->setToolTip(out.label());
    panelOutput_->setText(out.label());
    // The volume's tooltip carries the output's name, so it has to be renewed along with it.
    refreshVolume();
}

void Cinema::refreshPanel()
{
    const Playback *p = player_.data();
    if (!p)
        return;
    {
        // Clearing and refilling changes the current index several times. The blocker keeps those
        // steps from being announced as selections.
        const QSignalBlocker block(audioPicker_);
        audioPicker_->clear();
        for (const Track &t : p->tracks())
            if (t.type == QLatin1String("audio"))
                audioPicker_->addItem(t.title, QVariant::fromValue<qlonglong>(t.id));
        // The ids are stored and looked up as the same type, so the variants compare equal. An id
        // that is not in the list gives -1, which leaves the box without a selection.
        audioPicker_->setCurrentIndex(audioPicker_->findData(QVariant::fromValue<qlonglong>(p->audio())));
    }
    {
        const QSignalBlocker block(subPicker_);
        subPicker_->clear();
        // Comes first and has id 0, which the picker's handler turns into "no". A current subtitle
        // id of 0 selects this entry.
        subPicker_->addItem(QStringLiteral("关闭"), QVariant::fromValue<qlonglong>(0));
        for (const Track &t : p->tracks())
            if (t.type == QLatin1String("sub"))
                subPicker_->addItem(t.title, QVariant::fromValue<qlonglong>(t.id));
        subPicker_->setCurrentIndex(subPicker_->findData(QVariant::fromValue<qlonglong>(p->subtitle())));
    }
    // Writes only the digits the value needs, 0.5 and not 0.500000, with the locale's decimal
    // sign.
    const QString value = QLocale().toString(p->subAdjust(), 'f', QLocale::FloatingPointShortest);
    offsetText_->setText(QStringLiteral("字幕偏移   ") + value + QStringLiteral(" 秒"));
}

void Cinema::refreshJob()
{
    const Playback *p = player_.data();
    const bool job = p && p->job();
    jobStatus_->setVisible(job);
    bufferingText_->setVisible(job);
    if (job) {
        const std::optional<QProgress> progress = p->progress();
        const QString status = progress ? progress->label() : QString();
        jobText_->setText(status);
        // A problem with the download replaces the buffering text; otherwise the notice and the
        // top bar show the same status.
        if (progress && progress->issue)
            bufferingText_->setText(*progress->issue);
        else
            bufferingText_->setText(QStringLiteral("正在缓冲片头和索引  ·  ") + status);
        // The new text may be wider or narrower, so the notice is centred again. The other layers
        // are not affected and need no new layout.
        const QSize b = buffering_->sizeHint();
        buffering_->setGeometry((width() - b.width()) / 2, (height() - b.height()) / 2, b.width(), b.height());
    }
    scheduleOverlay();
}

void Cinema::refreshFull()
{
    full_->setSymbol(isFull_ ? QStringLiteral("arrow.down.right.and.arrow.up.left")
                             : QStringLiteral("arrow.up.left.and.arrow.down.right"));
}

void Cinema::scheduleOverlay()
{
    // Many changes in one turn of the event loop lead to a single rendering: refreshAll() alone
    // asks for it several times.
    if (overlayPending_)
        return;
    overlayPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before painting, so a change made while the layers are rendered schedules
        // another pass instead of being lost.
        overlayPending_ = false;
        paintOverlay();
    });
}

void Cinema::paintOverlay()
{
    const qreal ratio = devicePixelRatioF();
    const auto image = [ratio](QWidget *w) {
        // Rendered in device pixels to stay sharp: a widget of 100 x 20 at ratio 2 gives an image
        // of 200 x 40, which with its ratio set still measures 100 x 20 in the layout.
        QImage out(w->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        out.setDevicePixelRatio(ratio);
        out.fill(Qt::transparent);
        // DrawChildren without DrawWindowBackground leaves out this screen's black ground, so the
        // image stays clear wherever the layer itself paints nothing.
        w->render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
        return out;
    };
    QVector<VideoView::Layer> layers;
    // Hidden bars are not drawn: while the film plays untouched nothing is rendered here.
    if (buffering_->isVisible())
        layers.append({buffering_->geometry(), image(buffering_), 1.0});
    // Both bars are shown and hidden together, so top_ stands for the two. They are rendered at
    // full strength, and the fade travels along as the layer's opacity.
    if (opacity_ > 0 && top_->isVisible()) {
        layers.append({top_->geometry(), image(top_), opacity_});
        layers.append({transport_->geometry(), image(transport_), opacity_});
    }
    // An empty list is passed on as well; it is what removes the last image after a fade-out.
    view_->setOverlay(std::move(layers));
}

// Gives the button or slider at this spot, else the backdrop that should swallow the press, else
// null for the picture. Callers tell a control from a backdrop by its class.
QWidget *Cinema::controlAt(const QPoint &pos) const
{
    for (QWidget *layer : {transport_, top_}) {
        if (!layer->isVisible() || !layer->geometry().contains(pos))
            continue;
        QWidget *w = layer->childAt(layer->mapFrom(this, pos));
        // Labels and layouts are no controls: their backdrop takes the press.
        for (QWidget *c = w; c && c != layer; c = c->parentWidget())
            if (qobject_cast<QAbstractButton *>(c) || qobject_cast<QAbstractSlider *>(c))
                return c->isVisible() ? c : nullptr;
        // The top bar takes presses over its whole area, but the transport layer only within the
        // material. Its margins, where the shadow is, belong to the picture.
        if (layer == top_)
            return top_;
        if (material_->geometry().contains(transport_->mapFrom(this, pos)))
            return material_;
    }
    return nullptr;
}

QWidget *Cinema::tipAt(const QPoint &pos) const
{
    // Texts with a tooltip of their own (the output's name, the volume's notes).
    for (QWidget *layer : {transport_, top_}) {
        if (!layer->isVisible() || !layer->geometry().contains(pos))
            continue;
        // childAt() gives the innermost widget, so the search climbs from there to the nearest one
        // with a tooltip and stops short of the layer itself.
        for (QWidget *w = layer->childAt(layer->mapFrom(this, pos)); w && w != layer; w = w->parentWidget())
            if (!w->toolTip().isEmpty())
                return w;
    }
    return nullptr;
}

void Cinema::forward(QWidget *target, QMouseEvent *event, QEvent::Type type)
{
    // The view covers this widget from (0, 0), so a position in the view is also one here and can
    // be mapped straight to the target.
    const QPointF local = target->mapFrom(this, event->position().toPoint());
    QMouseEvent copy(type, local, event->globalPosition(), event->button(), event->buttons(), event->modifiers());
    QApplication::sendEvent(target, &copy);
}

void Cinema::hoverTo(QWidget *target, const QPoint &global)
{
    // Kept up to date even when the target is unchanged, so the tooltip appears where the pointer
    // is when the timer fires, not where it entered.
    lastGlobal_ = global;
    if (target == under_)
        return;
    // Covered by the view, the widgets get no Enter or Leave from the system. Sending both here,
    // the old widget's first, keeps at most one of them looking hovered.
    if (under_) {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(under_, &leave);
    }
    under_ = target;
    QToolTip::hideText();
    // The wait starts anew for each widget, so crossing several buttons quickly shows no tooltip.
    tooltip_.stop();
    if (target) {
        const QPointF local = target->mapFromGlobal(global);
        QEnterEvent enter(local, local, QPointF(global));
        QApplication::sendEvent(target, &enter);
        tooltip_.start();
    }
    scheduleOverlay();
}

bool Cinema::surfaceInput(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPoint pos = mouse->position().toPoint();
        const QPoint global = mouse->globalPosition().toPoint();
        // The transport bar, its outer margins included.
        setHovering(transport_->geometry().contains(pos));
        // A pressed control gets all mouse events until the release, even outside its area. This
        // lets a slider be dragged on while the pointer is above the bar.
        if (grab_) {
            QPointer<QWidget> target = grab_;
            forward(target, mouse, event->type());
            // With two buttons held, the first release does not end the grab; it lasts until none
            // is down.
            if (event->type() == QEvent::MouseButtonRelease && !mouse->buttons())
                grab_ = nullptr;
            scheduleOverlay();
            return true;
        }
        // Bars take clicks only while shown: a press that brings hidden bars back
        // (every press shows them) is still the picture's.
        QWidget *control = visibleBars() && opacity_ > 0 ? controlAt(pos) : nullptr;
        const bool button = qobject_cast<QAbstractButton *>(control) || qobject_cast<QAbstractSlider *>(control);
        // A control is entered as itself. Elsewhere a text with a tooltip may take its place, so
        // that its tip can appear although it takes no clicks.
        hoverTo(button ? control : visibleBars() && opacity_ > 0 ? tipAt(pos) : nullptr, global);
        if (event->type() == QEvent::MouseMove) {
            if (button)
                forward(control, mouse, event->type());
            return true;
        }
        if (control) {
            // Hidden bars take no clicks: only shown ones get here.
            if (button && event->type() != QEvent::MouseButtonRelease) {
                // A double click passes as a press too. Two quick clicks arrive as press, release,
                // double click, release, so the second one also reaches the button and is not
                // lost.
                grab_ = control;
                forward(control, mouse, event->type());
                scheduleOverlay();
            }
            // A press on a backdrop ends here, so a near miss beside a button does not pause the
            // film.
            return true;
        }
        if (mouse->button() != Qt::LeftButton)
            return true;
        // The picture: a single click pauses or resumes once the double-click time
        // has passed without a second click; a double click only toggles full screen.
        if (event->type() == QEvent::MouseButtonPress) {
            singleClick_.start(QApplication::doubleClickInterval());
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            singleClick_.stop();
            toggleFullScreen();
        }
        return true;
    }
    case QEvent::Leave:
        setHovering(false);
        // A Leave event carries no position, so the last one is passed on; with no target it is
        // merely stored.
        hoverTo(nullptr, lastGlobal_);
        return true;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return takeDrop(event);
    default:
        return false;
    }
}

bool Cinema::takeDrop(QEvent *event)
{
    // The enter and move events both derive from QDropEvent, so one cast serves all three types.
    auto *drop = static_cast<QDropEvent *>(event);
    if (!drop->mimeData() || !drop->mimeData()->hasUrls())
        return false;
    // Enter and move must be accepted as well, or Qt does not deliver the drop. The URLs are read
    // only at the drop itself.
    drop->acceptProposedAction();
    if (event->type() != QEvent::Drop)
        return true;
    QVector<Url> urls;
    for (const QUrl &u : drop->mimeData()->urls()) {
        if (u.isLocalFile()) {
            // By the path's bytes: QUrl keeps a byte that is not UTF-8 (an old
            // share's GBK or Big5 name) percent-encoded, and toLocalFile() would
            // turn it into U+FFFD, a name no file has.
            const QByteArray path = QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1());
            if (!path.startsWith('/'))
                continue;
            struct stat st;
            // stat() follows links, so a link to a folder counts as a folder and its URL ends in
            // "/". When stat() fails, the path is taken for a file.
            urls.append(Url::fromRawPath(path, ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)));
        } else if (auto parsed = Url::parse(QString::fromUtf8(u.toEncoded()))) {
            // Anything that is not a local file is kept as its encoded string. One that
            // Url::parse() refuses is left out, and the rest of the drop still opens.
            urls.append(*parsed);
        }
    }
    // The list is copied into the call, because the drop event and its data are gone by the time
    // it runs.
    if (!urls.isEmpty())
        later([urls](Library &library) { library.open(urls); });
    return true;
}

// Does nothing when no window is watched yet, when it is not a QMainWindow, or when it has no menu
// bar.
void Cinema::showMenuBar(bool shown)
{
    // In full screen the menu bar hides; its actions stay on the window, so their
    // shortcuts still work.
    if (auto *main = qobject_cast<QMainWindow *>(watchedWindow_.data()))
        if (QWidget *bar = main->menuWidget())
            bar->setVisible(shown);
}

// Only asks for the switch. isFull_, the icon and the layout follow in eventFilter() once the
// window reports its new state, so a switch made elsewhere is handled alike.
void Cinema::toggleFullScreen()
{
    // The picture's window; nothing when it is gone.
    if (Playback *p = player_.data())
        PlayerKeys::toggleFullScreen(PlayerKeys::playerWindow(p));
}

void Cinema::later(std::function<void(Library &)> call)
{
    QPointer<Library> library = library_;
    // The library is the timer's context, not this screen. The call therefore still runs if this
    // screen is deleted in the meantime, and is dropped if the library is. A handler has returned
    // before the library acts, so a command that closes the screen does not delete a button in the
    // middle of its own click.
    QTimer::singleShot(0, library.data(), [library, call = std::move(call)] {
        if (library)
            call(*library);
    });
}
