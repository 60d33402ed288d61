#include "app/Detail.h"

#include "app/Art.h"
#include "app/EpisodeList.h"
#include "app/Sheets.h"
#include "widgets/Style.h"
#include "library/Library.h"
#include "online/ui/MatchPanel.h"
#include "widgets/ReturnPress.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int sheetWidth = 620;
constexpr int inset = 22;

QLabel *text(const QString &s, QWidget *parent)
{
    auto *l = new QLabel(s, parent);
    // File and film names may contain markup characters; plain text shows them as they are.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The film's base name, shortened in the middle to the room the label has.
class MiddleElided final : public QLabel {
public:
    MiddleElided(QString full, QWidget *parent) : QLabel(parent), full_(std::move(full))
    {
        setTextFormat(Qt::PlainText);
        setToolTip(full_);
        // Read out whole, whatever the room shortens on screen.
        setAccessibleName(full_);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(30);
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()}; }
    const QString &full() const { return full_; }

protected:
    // Shortens from full_ each time and not from the shown text, so a wider label gets its
    // characters back.
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

// The favourite heart: a checkable button, so assistive technology hears
// whether the film is a favourite; the symbol alone shows it on screen, without
// the sunken frame a checked tool button would get.
class Heart final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter p(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        option.state &= ~QStyle::State_On;
        p.drawComplexControl(QStyle::CC_ToolButton, option);
        // A raised-on-hover button shows no focus of its own: the keyboard's
        // place is framed.
        if (hasFocus()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        }
    }
};

QPushButton *large(QPushButton *b)
{
    b->setMinimumHeight(30);
    // Buttons in a dialog are auto-default from the start and would take over Return when focused;
    // with that off, the play button stays the default.
    b->setAutoDefault(false);
    return b;
}

} // namespace

Detail::Detail(Library &library, const Film &film, QWidget *parent) : QDialog(parent), l_(library), film_(film)
{
    returnPressesButtons();
    setObjectName(QStringLiteral("Detail"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(film_.catalogTitle());
    setFixedWidth(sheetWidth);
    const int content = sheetWidth - 2 * inset;

    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(inset, inset, inset, inset);
    v->setSpacing(17);

    // 1. The wide picture.
    auto *art = new Art(l_, film_, true, this);
    art->setObjectName(QStringLiteral("detailArt"));
    art->setAccessibleName(film_.catalogTitle());
    art->setRadius(14);
    art->setFixedSize(content, film_.episode() ? 166 : 216);
    v->addWidget(art);

    // 2. Title and heart.
    auto *titleRow = new QHBoxLayout;
    QLabel *title = text(film_.catalogTitle(), this);
    title->setObjectName(QStringLiteral("detailTitle"));
    QFont big = Style::font(Style::Text::largeTitle);
    big.setBold(true);
    title->setFont(big);
    title->setWordWrap(true);
    title->setMaximumHeight(QFontMetrics(big).lineSpacing() * 2 + 2);
    titleRow->addWidget(title, 1, Qt::AlignVCenter);
    heart_ = new Heart(this);
    heart_->setObjectName(QStringLiteral("favorite"));
    heart_->setAccessibleName(QStringLiteral("个人收藏"));
    heart_->setCheckable(true);
    heart_->setAutoRaise(true);
    heart_->setIconSize(QSize(24, 24));
    // Toggled, not clicked: assistive technology toggles a checkable button
    // without a click. The catalog's answer sets the state back, which is no
    // change to act on.
    connect(heart_, &QToolButton::toggled, this, [this](bool on) {
        if (on != favorite())
            toggleFavorite();
    });
    titleRow->addWidget(heart_, 0, Qt::AlignVCenter);
    v->addLayout(titleRow);

    // 3. The catalog line.
    catalog_ = text(QString(), this);
    catalog_->setObjectName(QStringLiteral("catalogLine"));
    Style::makeSecondary(catalog_);
    v->addWidget(catalog_);

    // 4. The episode section.
    if (const auto part = film_.part()) {
        auto *row = new QHBoxLayout;
        QLabel *label = text(part->label(), this);
        label->setObjectName(QStringLiteral("episodeLabel"));
        Style::makeSecondary(label);
        row->addWidget(label);
        auto *name = new MiddleElided(film_.name(), this);
        name->setObjectName(QStringLiteral("fileName"));
        name->setFont(Style::font(Style::Text::caption));
        Style::makeSecondary(name);
        row->addWidget(name, 1);
        auto *rename = new QPushButton(QStringLiteral("修改剧集名称…"), this);
        rename->setFlat(true);
        rename->setAutoDefault(false);
        rename->setCursor(Qt::PointingHandCursor);
        QPalette pal = rename->palette();
        pal.setColor(QPalette::ButtonText, pal.color(QPalette::Link));
        rename->setPalette(pal);
        connect(rename, &QPushButton::clicked, this, &Detail::renameSeries);
        row->addWidget(rename);
        v->addLayout(row);
        auto *episodes = new EpisodeList(l_, film_, this);
        episodes->setFixedWidth(content);
        // The grid finds its columns once it has its width, often while the
        // sheet is laid out: the sheet follows its height on the next turn.
        connect(episodes, &EpisodeList::gridHeightChanged, this, [this] {
            layout()->invalidate();
            fitHeight();
        }, Qt::QueuedConnection);
        v->addWidget(episodes);
    }

    // 5. The technical line.
    tech_ = text(QString(), this);
    tech_->setObjectName(QStringLiteral("techLine"));
    Style::makeSecondary(tech_);
    v->addWidget(tech_);

    // 6. The buttons.
    auto *buttons = new QHBoxLayout;
    QPushButton *playButton = large(new QPushButton(Style::symbol(QStringLiteral("play.fill")), film_.playLabel(), this));
    playButton->setObjectName(QStringLiteral("play"));
    playButton->setDefault(true);
    connect(playButton, &QPushButton::clicked, this, &Detail::play);
    buttons->addWidget(playButton);
    if (film_.canResume()) {
        QPushButton *again = large(new QPushButton(QStringLiteral("从头播放"), this));
        connect(again, &QPushButton::clicked, this, &Detail::playFromStart);
        buttons->addWidget(again);
    }
    QPushButton *poster = large(new QPushButton(QStringLiteral("海报"), this));
    poster->setObjectName(QStringLiteral("poster"));
    posterMenu_ = new QMenu(poster);
    posterMenu_->addAction(QStringLiteral("在线匹配…"), this, &Detail::showMatch);
    posterMenu_->addAction(QStringLiteral("选择本地图片…"), this, &Detail::chooseCover);
    cancelMatch_ = posterMenu_->addAction(QStringLiteral("取消在线匹配"), this, &Detail::cancelMatch);
    poster->setMenu(posterMenu_);
    buttons->addWidget(poster);
    buttons->addStretch(1);
    QPushButton *close = large(new QPushButton(QStringLiteral("关闭"), this));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    v->addLayout(buttons);

    connect(&l_, &Library::dbChanged, this, &Detail::refresh);
    connect(&l_, &Library::outputChanged, this, &Detail::refresh);
    refresh();
}

bool Detail::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    // A row changed its height (the episode grid found its columns): follow it.
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void Detail::fitHeight()
{
    // Fixed 620 wide, as high as the content: no scrolling.
    QLayout *v = layout();
    // Forces pending layout changes through, so the measurement below is not of the old rows.
    v->activate();
    // Wrapped labels get taller as they get narrower, so the height is asked for the sheet's
    // actual width.
    const int h = v->hasHeightForWidth() ? v->totalHeightForWidth(sheetWidth) : v->totalSizeHint().height();
    // Setting an unchanged height is skipped, which keeps a layout request from leading to another
    // resize.
    if (h > 0 && h != height())
        setFixedHeight(h);
}

bool Detail::favorite() const
{
    // The catalog's entry of this URL, not the copy.
    const auto i = l_.index(film_.url);
    return i && l_.db().titles.at(*i).favorite;
}

// Looks the match up by catalog key on each call and returns a copy; none when there are no
// matches at all or none for this key.
std::optional<Listing> Detail::listing() const
{
    const auto &matches = l_.db().matches;
    if (!matches)
        return std::nullopt;
    const auto it = matches->constFind(film_.catalogKey());
    if (it == matches->cend())
        return std::nullopt;
    return *it;
}

void Detail::refresh()
{
    const bool filled = favorite();
    heart_->setIcon(Style::symbol(filled ? QStringLiteral("heart.fill") : QStringLiteral("heart")));
    heart_->setProperty("filled", filled);
    heart_->setChecked(filled);

    const std::optional<Listing> match = listing();
    if (match)
        catalog_->setText(match->name + QStringLiteral("  ·  ") + match->year() + QStringLiteral("  ·  Cinemeta"));
    catalog_->setVisible(match.has_value());
    cancelMatch_->setVisible(match.has_value());

    QString where;
    if (film_.cloud)
        where = QStringLiteral("夸克网盘");
    else if (!film_.source)
        where = QStringLiteral("直接打开");
    else
        where = film_.source->lastPathComponent();
    const QString sep = QStringLiteral("   ·   ");
    tech_->setText(film_.url.pathExtension().toUpper() + sep + where + sep + l_.output().label());
    fitHeight();
}

MatchPanel *Detail::matchPanel() const { return qobject_cast<MatchPanel *>(match_.data()); }

void Detail::play() { l_.open({film_.url}); }

// Empties the queue first, which play() above leaves to the library.
void Detail::playFromStart()
{
    l_.setQueue({});
    l_.play(film_.url, true);
}

void Detail::toggleFavorite()
{
    l_.edit(film_.url, [](Film &f) { f.favorite = !f.favorite; });
    // The press flipped the button itself; the catalog says what it is (a film
    // that is not in the catalog stays as it was, with no change to announce).
    refresh();
}

void Detail::showMatch()
{
    if (match_)
        return;
    auto *panel = new MatchPanel(l_, film_, this);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    match_ = panel;
    matching_ = true;
    connect(panel, &QDialog::finished, this, [this] { matching_ = false; });
    // open() returns at once, so match_ and matching_ are set before it, and finished resets the
    // flag later.
    panel->open();
}

void Detail::chooseCover() { l_.localCover(film_); }

void Detail::cancelMatch()
{
    const QString key = film_.catalogKey();
    l_.markAttempted(key);
    // Edits a copy and hands it back whole through setDb(). With no matches at all that part is
    // skipped, but the library is still saved.
    CollectionData db = l_.db();
    if (db.matches) {
        db.matches->remove(key);
        l_.setDb(std::move(db));
    }
    l_.save();
}

void Detail::renameSeries()
{
    // The timer's handler captures the library and a copy of the film instead of this, since the
    // sheet may be deleted before it runs.
    Library *lib = &l_;
    const Film film = film_;
    l_.setInfo(std::nullopt);
    // On a later turn: the sheet has gone before the series form comes.
    QTimer::singleShot(0, lib, [lib, film] {
        lib->setSeriesDraft(SeriesDraft(lib->showEpisodes(film), film.catalogTitle()));
    });
}
