/*
 * Shows one film as texts and two buttons laid over a wide picture. The constructor makes the
 * picture once; build() makes everything above it, and setMovie() calls build() again when the
 * film differs, leaving the picture alone. The static functions turn a film's playback state into
 * the caption, status text and progress fraction that build() shows. Callers that keep the button
 * pointers from keyParts() must fetch them again after such a rebuild.
 */
#include "app/Banner.h"

#include "app/Art.h"
#include "widgets/Style.h"
#include "library/Library.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *text(const QString &s, const QFont &font, QWidget *parent, double alpha = 1.0)
{
    auto *l = new QLabel(s, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette pal = l->palette();
    QColor white(255, 255, 255);
    white.setAlphaF(alpha);
    pal.setColor(QPalette::WindowText, white);
    l->setPalette(pal);
    return l;
}

} // namespace

QString Banner::caption(const Film &film)
{
    // distantPast serves as the empty value of `recent`, so such a film is captioned as recently
    // added instead of last played.
    return film.recent == distantPast ? QStringLiteral("最近添加") : QStringLiteral("上次播放");
}

QString Banner::status(const Film &film)
{
    // Watched wins over a resume position. Otherwise a known duration adds the total after the
    // position, a duration of 0 leaves the position alone, and a film that cannot be resumed gives
    // an empty string, for which build() leaves out the whole row.
    if (film.watched)
        return QStringLiteral("已看完");
    if (film.canResume()) {
        if (film.duration > 0)
            return Film::timeLabel(film.position) + QStringLiteral(" / ") + film.length();
        return QStringLiteral("已播放 ") + Film::timeLabel(film.position);
    }
    return {};
}

std::optional<double> Banner::progress(const Film &film)
{
    // The duration test also prevents a division by zero. Position 1350 of 5400 gives 0.25; a
    // position past the end is capped at 1.
    if (!film.watched && film.canResume() && film.duration > 0)
        return std::min(film.position / film.duration, 1.0);
    return std::nullopt;
}

Banner::Banner(Library &library, Film movie, QWidget *parent) : QWidget(parent), lib_(library), movie_(std::move(movie))
{
    setObjectName(QStringLiteral("Banner"));
    setFixedHeight(245);
    // Made before the content, so it lies below it: later siblings are stacked on top.
    art_ = new Art(lib_, movie_, true, this);
    art_->setRadius(19);
    art_->setVeil(true);
    build();
}

void Banner::setMovie(Film movie)
{
    if (movie == movie_)
        return;
    movie_ = std::move(movie);
    build();
}

void Banner::build()
{
    // The texts and buttons are made again; the picture below them stays. The old
    // ones go on a later turn: this may run from a click on one of them. A button
    // that had the keys hands them to its new self.
    QString focused;
    // Only the object name is kept, as the button itself is about to go; the names set below must
    // therefore stay the same from one build to the next.
    if (QWidget *now = QApplication::focusWidget(); now && content_ && content_->isAncestorOf(now))
        focused = now->objectName();
    if (content_) {
        // Hidden now because deletion waits for the event loop; otherwise old and new texts would
        // show together.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    content_->setAttribute(Qt::WA_TranslucentBackground);
    auto *box = new QVBoxLayout(content_);
    box->setContentsMargins(28, 28, 28, 28);
    box->setSpacing(12);
    box->addStretch();
    QFont callout = Style::font(Style::Text::callout);
    QFont bold = callout;
    bold.setBold(true);
    auto *cap = text(caption(movie_), bold, content_, 0.8);
    cap->setObjectName(QStringLiteral("bannerCaption"));
    box->addWidget(cap);
    auto *title = text(movie_.catalogTitle(), Style::font(36, QFont::Bold), content_);
    title->setObjectName(QStringLiteral("bannerTitle"));
    title->setWordWrap(true);
    // At most two lines.
    title->setMaximumHeight(QFontMetrics(title->font()).lineSpacing() * 2 + 2);
    box->addWidget(title);
    if (const auto part = movie_.part()) {
        auto *episode = text(part->label(), callout, content_);
        episode->setObjectName(QStringLiteral("bannerEpisode"));
        box->addWidget(episode);
    }
    const QString line = status(movie_);
    if (!line.isEmpty()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        if (movie_.watched) {
            auto *check = new QLabel(content_);
            QPixmap glyph = Style::symbol(QStringLiteral("checkmark.circle")).pixmap(14, 14);
            check->setPixmap(glyph);
            row->addWidget(check);
        }
        if (const auto fraction = progress(movie_)) {
            auto *bar = new QProgressBar(content_);
            bar->setObjectName(QStringLiteral("bannerProgress"));
            bar->setRange(0, 1000);
            // A fraction of 0.25 becomes 250 of 1000; adding 0.5 rounds instead of cutting off.
            bar->setValue(int(*fraction * 1000 + 0.5));
            bar->setTextVisible(false);
            bar->setFixedSize(180, 5);
            bar->setStyleSheet(QStringLiteral("QProgressBar{background:rgba(255,255,255,70);border:none;border-radius:2px}"
                                              "QProgressBar::chunk{background:white;border-radius:2px}"));
            row->addWidget(bar);
        }
        // Digits of equal width, so the time does not jitter.
        QFont mono = callout;
        mono.setStyleHint(QFont::Monospace);
        mono.setFamilies({QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("monospace")});
        auto *label = text(line, mono, content_);
        label->setObjectName(QStringLiteral("bannerStatus"));
        row->addWidget(label);
        row->addStretch();
        box->addLayout(row);
    }
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 5, 0, 0);
    auto *play = new QPushButton(Style::symbol(QStringLiteral("play.fill")), movie_.playLabel(), content_);
    play->setObjectName(QStringLiteral("bannerPlay"));
    play->setAccessibleName(movie_.playLabel());
    play->setCursor(Qt::PointingHandCursor);
    play->setStyleSheet(QStringLiteral("QPushButton{background:white;color:black;border:none;border-radius:16px;"
                                       "padding:7px 15px;font-weight:600}"
                                       "QPushButton:pressed{background:#ddd}"));
    auto *details = new QPushButton(QStringLiteral("影片详情"), content_);
    details->setObjectName(QStringLiteral("bannerDetails"));
    details->setCursor(Qt::PointingHandCursor);
    // A style sheet draws no focus frame: the focused button shows a ring of
    // its own, as thick as the cards' (the padding gives back what the border takes).
    play->setStyleSheet(play->styleSheet() + QStringLiteral("QPushButton:focus{border:3px solid palette(highlight);"
                                                            "padding:4px 12px}"));
    // With focus the border grows from 1 to 3 and the padding shrinks by 2, so 1 + 7 and 3 + 5
    // both make 8 and the button keeps its size.
    details->setStyleSheet(QStringLiteral("QPushButton{background:rgba(255,255,255,40);color:white;"
                                          "border:1px solid rgba(255,255,255,90);border-radius:16px;padding:7px 15px}"
                                          "QPushButton:pressed{background:rgba(255,255,255,70)}"
                                          "QPushButton:focus{background:rgba(255,255,255,70);border:3px solid white;"
                                          "padding:5px 13px}"));
    buttons->addWidget(play);
    buttons->addWidget(details);
    buttons->addStretch();
    box->addLayout(buttons);

    // Play keeps a copy of the url while details reads movie_ when clicked; as build() follows
    // each change of movie_, both mean the film on show.
    const Url url = movie_.url;
    connect(play, &QPushButton::clicked, this, [this, url] { lib_.open({url}); });
    connect(details, &QPushButton::clicked, this, [this] { lib_.setInfo(movie_); });
    // No layout manages content_ and a rebuild brings no resize event, so it is placed here; a
    // child added to a visible parent also stays hidden until shown.
    content_->setGeometry(rect());
    content_->show();
    play_ = play;
    details_ = details;
    // Looked up in the new content_, not in the banner, where the old button of the same name
    // still exists until the event loop deletes it.
    if (!focused.isEmpty())
        if (auto *again = content_->findChild<QWidget *>(focused))
            again->setFocus(Qt::OtherFocusReason);
}

QList<QWidget *> Banner::keyParts() const { return {play_.data(), details_.data()}; }

void Banner::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    art_->setGeometry(rect());
    content_->setGeometry(rect());
}
