#include "app/EpisodeList.h"

#include "widgets/Style.h"
#include "library/AppData.h"
#include "library/Library.h"
#include "platform/PrefStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int minColumn = 67;
constexpr int spacing = 8;
// A cell: the 20-point label inside a 1-pixel border with 3 pixels above and below.
constexpr int cellHeight = 28;

} // namespace

EpisodeList::EpisodeList(Library &library, const Film &film, QWidget *parent)
    : QWidget(parent), l_(library), film_(film)
{
    setObjectName(QStringLiteral("EpisodeList"));
    if (const auto part = film_.part())
        season_ = part->season;

    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("选集"), this);
    header->addWidget(title);
    picker_ = new QComboBox(this);
    picker_->setAccessibleName(QStringLiteral("选集"));
    title->setBuddy(picker_);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    header->addWidget(picker_);
    header->addStretch(1);
    autoNext_ = new QCheckBox(QStringLiteral("自动下一集"), this);
    autoNext_->setAccessibleName(QStringLiteral("自动下一集"));
    autoNext_->setFont(Style::font(Style::Text::callout));
    header->addWidget(autoNext_);
    v->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("episodeGrid"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setMaximumHeight(100);
    // The cells take the focus, not the area around them: Tab goes from the
    // switch straight to the first episode (the area still scrolls to a cell).
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAccessibleName(QStringLiteral("剧集"));
    scroll_->verticalScrollBar()->setAccessibleName(QStringLiteral("剧集"));
    grid_ = new QWidget(scroll_);
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setSpacing(spacing);
    gridLayout_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    scroll_->setWidget(grid_);
    scroll_->viewport()->installEventFilter(this);
    v->addWidget(scroll_);

    connect(picker_, &QComboBox::activated, this, [this](int index) {
        setSeason(picker_->itemData(index).toLongLong());
    });
    autoNext_->setChecked(Preferences::autoNext());
    connect(autoNext_, &QCheckBox::toggled, this,
            [](bool on) { Preferences::store().set(QStringLiteral("autoNext"), on); });
    Preferences::store().subscribe(QStringLiteral("autoNext"), this, [this] {
        const QSignalBlocker block(autoNext_);
        autoNext_->setChecked(Preferences::autoNext());
    });
    connect(&l_, &Library::dbChanged, this, &EpisodeList::reload);
    reload();
}

void EpisodeList::reload()
{
    // episodes_ has to be replaced first, since both rebuilds read it.
    episodes_ = l_.showEpisodes(film_);
    rebuildSeasons();
    rebuildGrid();
}

QVector<int64_t> EpisodeList::seasons() const
{
    QVector<int64_t> out;
    for (const Film &e : episodes_)
        if (const auto part = e.part(); part && !out.contains(part->season))
            out.append(part->season);
    std::sort(out.begin(), out.end());
    return out;
}

void EpisodeList::rebuildSeasons()
{
    const QSignalBlocker block(picker_);
    picker_->clear();
    for (int64_t s : seasons())
        picker_->addItem(QStringLiteral("第 ") + QString::number(s) + QStringLiteral(" 季"), QVariant::fromValue<qlonglong>(s));
    // The season is found again by its value, as its position may have moved. If it is gone,
    // findData() gives -1 and the picker shows no entry, while season_ keeps its value.
    picker_->setCurrentIndex(picker_->findData(QVariant::fromValue<qlonglong>(season_)));
}

void EpisodeList::setSeason(int64_t season)
{
    if (season == season_)
        return;
    season_ = season;
    {
        const QSignalBlocker block(picker_);
        picker_->setCurrentIndex(picker_->findData(QVariant::fromValue<qlonglong>(season_)));
    }
    rebuildGrid();
}

void EpisodeList::rebuildGrid()
{
    // The episode the keyboard is on keeps it in the new cells.
    QString focused;
    for (QToolButton *b : std::as_const(cells_)) {
        if (b->hasFocus() || (window() && window()->focusWidget() == b))
            focused = b->objectName();
        // Out of the focus chain at once; deleted later (a click on it may be
        // what led here).
        b->hide();
        b->deleteLater();
    }
    cells_.clear();
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = Style::secondary(palette());
    for (const Film &e : std::as_const(episodes_)) {
        const auto part = e.part();
        if (!part || part->season != season_)
            continue;
        auto *b = new QToolButton(grid_);
        b->setText(QString::number(part->number));
        b->setToolTip(e.name());
        // Named by what it shows (the number); the file name is its description.
        b->setAccessibleName(b->text());
        b->setAccessibleDescription(e.name());
        b->setObjectName(e.id());
        b->setAutoRaise(false);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setFixedHeight(cellHeight);
        b->setMinimumWidth(minColumn);
        b->setIconSize(QSize(10, 10));
        if (e.watched)
            b->setIcon(Style::symbol(QStringLiteral("checkmark")));
        else if (e.canResume())
            b->setIcon(Style::symbol(QStringLiteral("play.fill")));
        const bool current = e.id() == film_.id();
        b->setProperty("tint", current ? QStringLiteral("accent") : QStringLiteral("secondary"));
        const QColor tint = current ? accent : secondary;
        // The style sheet hides the style's focus frame: the cell the keyboard
        // is on shows it in its border and a faint fill of the accent.
        b->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: 1px solid %2; border-radius: 6px; padding: 3px 6px; }"
                                        "QToolButton:focus { border-color: %3; background: %4; }")
                             .arg(tint.name(QColor::HexArgb), QColor(tint.red(), tint.green(), tint.blue(), 90).name(QColor::HexArgb),
                                  accent.name(QColor::HexArgb), QColor(accent.red(), accent.green(), accent.blue(), 40).name(QColor::HexArgb)));
        const Url url = e.url;
        connect(b, &QToolButton::clicked, this, [this, url] { l_.open({url}); });
        cells_.append(b);
    }
    // New cells would join the focus chain at its end, after the sheet's own
    // buttons: put them back where they are read, after the switch.
    QWidget *before = autoNext_;
    for (QToolButton *b : std::as_const(cells_)) {
        QWidget::setTabOrder(before, b);
        before = b;
    }
    columns_ = 0;
    placeCells();
    for (QToolButton *b : std::as_const(cells_))
        if (!focused.isEmpty() && b->objectName() == focused)
            b->setFocus(Qt::OtherFocusReason);
}

void EpisodeList::placeCells()
{
    const int width = std::max(minColumn, scroll_->viewport()->width());
    const int columns = std::max(1, (width + spacing) / (minColumn + spacing));
    if (columns == columns_)
        return;
    columns_ = columns;
    for (QToolButton *b : std::as_const(cells_))
        gridLayout_->removeWidget(b);
    for (int i = 0; i < cells_.size(); ++i)
        gridLayout_->addWidget(cells_[i], i / columns, i % columns);
    for (int c = 0; c < std::max(columns, gridLayout_->columnCount()); ++c)
        gridLayout_->setColumnStretch(c, c < columns ? 1 : 0);
    // Room for every row up to 100 points; beyond that the grid scrolls.
    const int rows = (int(cells_.size()) + columns - 1) / columns;
    const int height = std::min(100, std::max(cellHeight, rows * cellHeight + (rows - 1) * spacing));
    if (height != scroll_->height() || height != scroll_->minimumHeight()) {
        scroll_->setFixedHeight(height);
        emit gridHeightChanged();
    }
}

bool EpisodeList::eventFilter(QObject *watched, QEvent *event)
{
    // The columns follow the width the grid really gets.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        placeCells();
    return QWidget::eventFilter(watched, event);
}
